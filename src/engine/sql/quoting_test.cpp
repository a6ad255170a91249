/*
 * Pins the exact text that the quoting functions write and the parts that the splitting functions
 * read. The cases are tables of input and expected result, checked with EXPECT so that a failing
 * row does not stop the rest.
 */
#include "engine/sql/quoting.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ql::engine::sql {
namespace {

TEST(QuoteIdentifier, DoublesOnlyTheClosingCharacter) {
    struct Case {
        std::string name;
        char open;
        char close;
        std::string expected;
    };
    // In the row with three backquotes each one is doubled, which gives six, plus one at either
    // end. An empty name still gets its pair of quotes.
    const Case cases[] = {
        {"a]b", '[', ']', "[a]]b]"},       {"a[b", '[', ']', "[a[b]"}, {"a\"b", '"', '"', "\"a\"\"b\""},
        {"a`b``", '`', '`', "`a``b`````"}, {"", '"', '"', "\"\""},     {"Ça va", '"', '"', "\"Ça va\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_identifier(c.name, c.open, c.close), c.expected) << c.name;
    }
}

// Lists the pair for each engine, then checks that the overload taking an engine passes that pair
// on, with the closing character being the one doubled.
TEST(QuoteIdentifier, QuotePairOfEachEngine) {
    const std::pair<DbType, IdentifierQuotes> pairs[] = {
        {DbType::Postgres, {'"', '"'}},  {DbType::MySQL, {'`', '`'}}, {DbType::SQLite, {'"', '"'}},
        {DbType::SQLServer, {'[', ']'}}, {DbType::Azure, {'[', ']'}}, {DbType::MongoDB, {'"', '"'}},
        {DbType::Redis, {'"', '"'}},
    };
    for (const auto& [type, quotes] : pairs) {
        EXPECT_EQ(identifier_quotes(type), quotes);
    }
    EXPECT_EQ(quote_identifier("x]y", DbType::Azure), "[x]]y]");
    EXPECT_EQ(quote_identifier("x`y", DbType::MySQL), "`x``y`");
}

// Each row goes through all three readers, so the normalised and unqualified forms cannot drift
// from the split. An absent schema is expected as nullopt, never as an empty text, while an empty
// name is allowed: "s." keeps its dot when normalised.
TEST(SplitQualifiedName, ReadsQuotedAndPlainParts) {
    struct Case {
        std::string text;
        std::optional<std::string> schema;
        std::string name;
        std::string normalized;
    };
    const Case cases[] = {
        {"db.dbo.users", "dbo", "users", "dbo.users"},
        {"\"My Schema\".\"T\"", "My Schema", "T", "My Schema.T"},
        {"[dbo].[a]]b]", "dbo", "a]b", "dbo.a]b"},
        {"public . users", "public", "users", "public.users"},
        {".users", std::nullopt, "users", "users"},
        {"users", std::nullopt, "users", "users"},
        {"", std::nullopt, "", ""},
        {"   ", std::nullopt, "", ""},
        {"s.", "s", "", "s."},
        {"\"a.b\".c", "a.b", "c", "a.b.c"},
        {"`x``y`.`z`", "x`y", "z", "x`y.z"},
        {"\"a\"junk.b", "a", "b", "a.b"},  // text after the closing quote is ignored
        {"s.\"unterminated", "s", "unterminated", "s.unterminated"},
        {"s.[open.dot", "s", "open.dot", "s.open.dot"},  // an unclosed part runs to the end
        {"\"\".t", std::nullopt, "t", "t"},              // an empty quoted schema is no schema
        {"\u00A0\u3000sch\u2003.\u00A0tab\u3000", "sch", "tab", "sch.tab"},  // Unicode White_Space
        {"[a[b]", std::nullopt, "a[b", "a[b"},
    };
    for (const auto& c : cases) {
        const QualifiedName parts = split_qualified_name(c.text);
        EXPECT_EQ(parts.schema, c.schema) << c.text;
        EXPECT_EQ(parts.name, c.name) << c.text;
        EXPECT_EQ(normalize_qualified_name(c.text), c.normalized) << c.text;
        EXPECT_EQ(unqualified_name(c.text), c.name) << c.text;
    }
}

TEST(SqlitePragmaQuery, QuotesSchemaAndTable) {
    EXPECT_EQ(sqlite_pragma_query(std::nullopt, "table_info", "users"), "PRAGMA table_info('users')");
    EXPECT_EQ(sqlite_pragma_query(std::nullopt, "index_list", "o'k"), "PRAGMA index_list('o''k')");
    EXPECT_EQ(sqlite_pragma_query(std::string("ma\"in"), "foreign_key_list", "it's"),
              "PRAGMA \"ma\"\"in\".foreign_key_list('it''s')");
}

}  // namespace
}  // namespace ql::engine::sql
