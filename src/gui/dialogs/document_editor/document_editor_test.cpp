/*
 * Covers the editor's logic without drawing it: error positions, parsing on change, and the choice
 * between insertion and replacement. The write tests open a dialog on a parsed document, overwrite
 * its text as a user would, and look at the write or the message that comes back.
 */
#include "gui/dialogs/document_editor/document_editor.hpp"

#include "engine/nosql/mongo/value.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ql::gui::dialogs {
namespace {

namespace mongo = engine::nosql::mongo;

// A text that does not parse fails the test but still yields an empty document, as ASSERT cannot
// be used in a function that returns a value.
mongo::BsonDoc doc(std::string_view text) {
    auto parsed = mongo::parse_shell_document(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(mongo::BsonDoc{});
}

TEST(DocumentEditor, ErrorPositionCountsLinesAndCharacters) {
    // The fifth character of the third line, after a two-byte character on that line.
    EXPECT_EQ(cursor_line_column("{\n a: 1,\n é: x\n}", "inattendu", 14), "inattendu (ligne 3, colonne 5)");
    EXPECT_EQ(cursor_line_column("é", "m", 1), "m (ligne 1, colonne 1)");  // inside a character
    EXPECT_EQ(cursor_line_column("ab", "m", 99), "m (ligne 1, colonne 3)");
}

TEST(DocumentEditor, ParsesOnChangeOnly) {
    auto d = new_document_modal("m", "shop", "users", 4);
    EXPECT_EQ(d.text, "{\n  \n}");
    reparse_document(d);
    EXPECT_FALSE(d.parse_error);
    d.text = "{ a: ";
    reparse_document(d);
    ASSERT_TRUE(d.parse_error);
    // The text that failed is remembered too, which is what stops it from being parsed again.
    EXPECT_EQ(d.parsed_text, "{ a: ");
}

TEST(DocumentEditor, WritesKeepTheEditedId) {
    const auto original = doc(R"({ _id: 7, name: "Ana" })");
    auto d = edit_document_modal("m", "shop", "users", 4, original);
    ASSERT_TRUE(d.edited_id);

    d.text = R"({ _id: 7, name: "Bo" })";
    auto same = document_editor_write(d);
    ASSERT_TRUE(same) << same.error();
    EXPECT_TRUE(std::holds_alternative<mongo::edit::ReplaceDocument>(*same));

    d.text = R"({ name: "Bo" })";  // the _id line deleted
    auto kept = document_editor_write(d);
    ASSERT_TRUE(kept);
    const auto& replaced = std::get<mongo::edit::ReplaceDocument>(*kept).document;
    EXPECT_EQ(replaced, doc(R"({ _id: 7, name: "Bo" })"));

    // One other value, then two other types for the same digits: a string and a 64-bit integer.
    for (const char* changed : {R"({ _id: 8 })", R"({ _id: "7" })", R"({ _id: NumberLong(7) })"}) {
        d.text = changed;
        EXPECT_EQ(document_editor_write(d).error(),
                  "_id ne peut pas changer : dupliquez le document pour en créer un autre")
            << changed;
    }
    d.text = "{ _id: ";
    EXPECT_NE(document_editor_write(d).error().find("(ligne 1, colonne"), std::string::npos);

    // The text matches the original here, and the write is still refused, because NaN equals
    // nothing.
    auto nan = edit_document_modal("m", "shop", "users", 4, doc("{ _id: NaN }"));
    nan.text = "{ _id: NaN }";
    EXPECT_FALSE(document_editor_write(nan));

    // The copied text still contains _id: 7, but with no edited_id it is not compared with
    // anything and the write is an insertion.
    auto fresh = new_document_modal("m", "shop", "users", 4, &original);
    EXPECT_FALSE(fresh.edited_id);
    EXPECT_TRUE(std::holds_alternative<mongo::edit::InsertDocument>(*document_editor_write(fresh)));
}

}  // namespace
}  // namespace ql::gui::dialogs
