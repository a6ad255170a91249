// Grid edits of documents: conversions of edited cells and the operations built from a
// grid's pending changes, without a server.
#include "engine/nosql/mongo/edits.hpp"

#include <gtest/gtest.h>

#include "engine/nosql/mongo/testing.hpp"

#include "base/marks.hpp"
#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"

namespace ql::engine::nosql::mongo {
namespace {

using testing::doc;

// Uses `EXPECT_TRUE`, because a gtest `ASSERT` cannot be used in a function that returns a value.
// After a bad text the test goes on with a default value.
BsonValue val(std::string_view text) {
    auto parsed = parse_shell_value(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : BsonValue{};
}

// The converted value as shell text, "<remove>" or "error: …".
std::string convert(const std::optional<std::string>& stored, std::string_view text) {
    // Kept in a local because the call below receives a pointer into it.
    const std::optional<BsonValue> before = stored ? std::optional(val(*stored)) : std::nullopt;
    auto out = cell_text_to_bson(before ? &before->get() : nullptr, text);
    if (!out) {
        return "error: " + out.error();
    }
    if (!*out) {
        return "<remove>";
    }
    return std::string(bson_type_name((*out)->get())) + " " + format_shell_value((*out)->get(), ShellPrintMode::Compact);
}

// Each case gives the stored value in shell syntax, the typed text and the result with its type
// name. The type matters as much as the value: " 2 " over a double must stay a double, and a long
// must keep digits that a double would lose.
TEST(CellToBson, ReadsAsTheStoredKindThenAsShellSyntax) {
    struct Case {
        std::optional<std::string> stored;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"1", " 12 ", "int 12"},
        {"1", "12.5", "double 12.5"},
        {"1", "twelve", "error: valeur invalide pour un champ int : "},
        {"1", "+", "error: valeur invalide pour un champ int : "},
        {"NumberLong(1)", "-9007199254740993", "long NumberLong(\"-9007199254740993\")"},
        {"1.5", "NaN", "double NaN"},
        {"1.5", " 2 ", "double 2.0"},
        {"'s'", " spaced ", "string \" spaced \""},
        {"true", "false", "bool false"},
        {"null", "plain words", "string \"plain words\""},
        {"ObjectId('0123456789abcdef01234567')", "0123456789ABCDEF01234567",
         "objectId ObjectId(\"0123456789abcdef01234567\")"},
        {"ISODate('2024-01-01T00:00:00Z')", "2024-02-03T04:05:06.007Z", "date ISODate(\"2024-02-03T04:05:06.007Z\")"},
        {"{a: 1}", "7", "int 7"},
        {std::nullopt, "words here", "string \"words here\""},
        {std::nullopt, "[1, 2]", "array [1, 2]"},
        {"1", std::string(base::NULL_MARK), "null null"},
        {"1", std::string(base::ABSENT_MARK), "<remove>"},
    };
    for (const Case& c : cases) {
        const std::string got = convert(c.stored, c.text);
        // An expected text ending in ": " is compared as a prefix, since the parser's own message
        // follows it.
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(c.expected)) << c.text << " -> " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.text;
        }
    }
}

// Both members come from the same list, so row i of the grid shows document i, as
// `build_mongo_edits` requires.
struct Fixture {
    std::vector<BsonDoc> documents;
    records::QueryResult grid;
};

Fixture fixture(std::vector<std::string_view> texts) {
    Fixture f;
    for (const auto text : texts) {
        f.documents.push_back(doc(text));
    }
    f.grid = build_document_grid(f.documents);
    return f;
}

// Copies the cells into owned strings, so a test can change them without touching the grid.
std::vector<std::string> row(const records::QueryResult& grid, std::size_t i) {
    return {grid.rows[i].begin(), grid.rows[i].end()};
}

// Columns are `_id`, n and s, in that order. Row 0 changes one field and drops another, row 1
// changes nothing and is then deleted, and one row is added.
TEST(DocumentEdits, UpdatesInsertsAndDeletesByTheDocumentsId) {
    Fixture f = fixture({"{_id: 1, n: 5, s: 'x'}", "{_id: 2, n: 6}"});
    records::RowChanges changes;
    auto after = row(f.grid, 0);
    after[1] = "12";
    after[2] = std::string(base::ABSENT_MARK);
    changes.updates.emplace_back(row(f.grid, 0), after);
    auto second = row(f.grid, 1);
    second[2] = std::string(base::ABSENT_MARK);  // a field it lacks: nothing to do
    // The second document already shows the absent mark under s, so before and after are equal and
    // no edit results.
    changes.updates.emplace_back(row(f.grid, 1), second);
    // The blanks around the hex digits are trimmed and the id becomes an ObjectId. The unset n is
    // left out, and "hello" is no shell value, so it becomes a string.
    changes.inserts.push_back({" 0123456789abcdef01234567 ", std::nullopt, "hello"});
    changes.deletes.push_back(row(f.grid, 1));
    auto edits = build_mongo_edits(f.grid, f.documents, changes);
    ASSERT_TRUE(edits) << edits.error();
    const std::vector<DocumentEdit> expected = {
        edit::SetField{"n", BsonValue::from_int32(1), BsonValue::from_int32(12)},
        edit::UnsetField{"s", BsonValue::from_int32(1)},
        edit::InsertDocument{doc("{_id: ObjectId('0123456789abcdef01234567'), s: 'hello'}")},
        edit::DeleteDocument{BsonValue::from_int32(2)},
    };
    EXPECT_EQ(*edits, expected);
}

// Each case must be stopped by its own rule, so the fixtures differ in one respect. The rows of
// `f` look alike but differ in type, those of `plain` are distinct, `no_id` has no id column, and
// `some_without_id` has the column but one document without the field.
TEST(DocumentEdits, RefusedChanges) {
    const Fixture f = fixture({"{_id: 1, a: 1}", "{_id: '1', a: '1'}"});
    const Fixture plain = fixture({"{_id: 1, a: 1, 'x.y': 1}", "{_id: 3, a: 2, 'x.y': 1}"});
    const Fixture no_id = fixture({"{a: 1}"});
    const Fixture some_without_id = fixture({"{_id: 1, a: 1}", "{a: 2}"});
    const auto edited = [](const records::QueryResult& grid, std::size_t r, std::size_t c, std::string text) {
        auto after = row(grid, r);
        after[c] = std::move(text);
        records::RowChanges changes;
        changes.updates.emplace_back(row(grid, r), after);
        return changes;
    };
    struct Case {
        const Fixture* fixture;
        records::RowChanges changes;
        std::string expected;
    };
    records::RowChanges short_row;
    // The row as shown is empty, so the id column lies outside it and the check fails before any
    // search.
    short_row.updates.emplace_back(std::vector<std::string>{}, std::vector<std::string>{"x"});
    records::RowChanges delete_without_id;
    delete_without_id.deletes.push_back(row(some_without_id.grid, 1));
    const Case cases[] = {
        {&no_id, edited(no_id.grid, 0, 0, "2"), "pas de colonne _id : modification impossible"},
        {&plain, edited(plain.grid, 0, 0, "2"), "_id n'est pas modifiable"},
        {&plain, edited(plain.grid, 0, 2, "2"),
         "le champ « x.y » ne se modifie pas dans la grille (nom avec « . » ou « $ ») :                      utiliser "
         "l'éditeur JSON"},
        {&plain, edited(plain.grid, 0, 1, "oops"), "a : valeur invalide pour un champ int : "},
        {&f, edited(f.grid, 0, 1, "2"),
         "plusieurs documents s'affichent à l'identique (_id 1) :              modifier par la console ou l'éditeur "
         "JSON"},
        {&plain, short_row, "ligne incomplète"},
        {&some_without_id, edited(some_without_id.grid, 1, 1, "3"), std::string(NO_ID_TEXT)},
        {&some_without_id, delete_without_id, std::string(NO_ID_TEXT)},
    };
    for (const Case& c : cases) {
        auto edits = build_mongo_edits(c.fixture->grid, c.fixture->documents, c.changes);
        // This has to be an `ASSERT`, since reading `error()` from a result that holds a value is
        // undefined.
        ASSERT_FALSE(edits) << c.expected;
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(edits.error().starts_with(c.expected)) << edits.error();
        } else {
            EXPECT_EQ(edits.error(), c.expected);
        }
    }
    // Rows may be added to a grid without _id.
    records::RowChanges insert;
    // The same grid refuses an update in the first case above, because only existing rows must be
    // addressed.
    insert.inserts.push_back({"1"});
    EXPECT_TRUE(build_mongo_edits(no_id.grid, no_id.documents, insert));
}

}  // namespace
}  // namespace ql::engine::nosql::mongo
