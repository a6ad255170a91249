#include "engine/db/catalogue_rows.hpp"

#include <gtest/gtest.h>

#include "base/marks.hpp"

namespace ql::engine::db {
namespace {

using Texts = std::vector<std::string>;

TEST(CatalogueRowsTest, TextListsKeepEveryCharacterOfANameIntact) {
    const struct {
        std::string_view cell;
        Texts expected;
    } cases[] = {
        {R"([])", {}},
        {R"( [ "a" , "b" ] )", {"a", "b"}},
        {R"(["a,b","{c}","d\"e","x\\y"])", {"a,b", "{c}", "d\"e", "x\\y"}},
        {R"(["NULL",""])", {"NULL", ""}},
        {R"(["tab\there","\u00e9t\u00e9","\ud83d\ude00","\/"])", {"tab\there", "été", "😀", "/"}},
        {"[\"d\xC3\xA9j\xC3\xA0\"]", {"déjà"}},
    };
    for (const auto& c : cases) {
        auto decoded = decode_field(field::TextList{}, c.cell);
        // Stops before the dereference below; error() is evaluated only when the assertion fails,
        // as it may not be called on a success.
        ASSERT_TRUE(decoded) << c.cell << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.expected) << c.cell;
    }
}

TEST(CatalogueRowsTest, MalformedOrNullTextListsAreDecodingErrors) {
    // Among these are half a surrogate pair, a raw newline inside a string, and elements that are
    // not strings; an empty cell is refused too, unlike "[]".
    for (const std::string_view cell : std::initializer_list<std::string_view>{
             "{a,b}", "[\"a\"", "[\"a\",]", "[\"a\"] x", "[\"\\q\"]", "[\"\\ud83d\"]", "[\"\\udc00\"]",
             "[\"a\nb\"]", "[1]", "[null]", "", base::NULL_MARK}) {
        EXPECT_FALSE(decode_field(field::TextList{}, cell)) << cell;
    }
}

TEST(CatalogueRowsTest, ScalarFieldsDecodeOrRefuse) {
    EXPECT_EQ(decode_field(field::Flag{}, "true"), true);
    EXPECT_EQ(decode_field(field::Flag{}, "f"), false);
    EXPECT_FALSE(decode_field(field::Flag{}, "yes"));
    EXPECT_FALSE(decode_field(field::Flag{}, base::NULL_MARK));

    // The lowest 64-bit value is accepted, while 9223372036854775808 below is one past the
    // highest.
    EXPECT_EQ(decode_field(field::Int64{}, "-9223372036854775808"), INT64_MIN);
    for (const std::string_view bad :
         std::initializer_list<std::string_view>{"", "1.5", "12a", "9223372036854775808", base::NULL_MARK}) {
        EXPECT_FALSE(decode_field(field::Int64{}, bad)) << bad;
    }

    // An empty text is a value, distinct from NULL.
    EXPECT_EQ(decode_field(field::Text{}, ""), "");
    EXPECT_FALSE(decode_field(field::Text{}, base::NULL_MARK));
    EXPECT_EQ(decode_field(field::OptionalText{}, base::NULL_MARK).value(), std::nullopt);
    EXPECT_EQ(decode_field(field::OptionalText{}, "x").value(), std::optional<std::string>("x"));
}

records::QueryResult result_of(std::vector<std::string> names, records::RowStore rows) {
    records::QueryResult result;
    for (auto& name : names) {
        result.columns.push_back(records::Column{std::move(name), "TEXT"});
    }
    result.rows = std::move(rows);
    return result;
}

TEST(CatalogueRowsTest, ANullInATextFieldFailsTheWholeRead) {
    const records::QueryResult result =
        result_of({"a", "b"}, records::RowStore{{"x", "1"}, {"y", base::NULL_MARK}});
    auto rows = decode_rows<field::Text, field::Text>(result);
    ASSERT_FALSE(rows);
    // Positions count from 0, so the second column is reported as 1.
    EXPECT_EQ(rows.error().text, "error occurred while decoding column 1: unexpected NULL");

    auto optional = decode_rows<field::Text, field::OptionalText>(result);
    ASSERT_TRUE(optional);
    EXPECT_EQ(std::get<1>((*optional)[1]), std::nullopt);
}

TEST(CatalogueRowsTest, PositionalShapesNeedTheirColumns) {
    // Two columns cannot fill three fields: the width check refuses before any cell is decoded.
    EXPECT_FALSE((decode_rows<field::Text, field::Text, field::Text>(
        result_of({"a", "b"}, records::RowStore{{"x", "y"}}))));
    // No rows: nothing to decode, whatever the columns.
    auto none = decode_rows<field::Text, field::Text, field::Text>(result_of({}, records::RowStore{}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(CatalogueRowsTest, NamedRowsAreReadByColumnNameNotPosition) {
    const records::QueryResult result =
        result_of({"cid", "name", "type", "notnull"},
                  records::RowStore{{"0", "id", "INTEGER", "1"}, {"1", "note", "", "0"}});
    // "notnull" sits at position 3 and "name" at 1, so the first row gives (1, "id").
    auto rows = decode_named_rows<field::Int64, field::Text>(result, {"notnull", "name"});
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 2U);
    EXPECT_EQ((*rows)[0], std::make_tuple(std::int64_t{1}, std::string("id")));
    EXPECT_EQ((*rows)[1], std::make_tuple(std::int64_t{0}, std::string("note")));

    // The error depends on the result having rows; without any, a missing name gives an empty
    // list.
    auto missing = decode_named_rows<field::Text>(result, {"pk"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "error occurred while decoding column pk: no such column");
}

}  // namespace
}  // namespace ql::engine::db
