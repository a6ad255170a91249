/*
 * Checks name matching, foreign-key column lookup and the splitting of two-part names on plain
 * values, with no database. The tables of cases pair each input with its exact result, including
 * inputs that must come back unchanged or give nothing.
 */
#include "engine/db/names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ql::engine::db {
namespace {

using Pair = std::pair<std::string, std::string>;

// When nothing matches, the wanted name comes back in its own spelling, so an expected value equal
// to `wanted` can mean a miss.
TEST(MatchColumnName, FoldsOnlyAsciiLettersAndKeepsListOrder) {
    struct Case {
        std::vector<std::string> columns;
        std::string wanted;
        std::string expected;
    };
    const Case cases[] = {
        {{"Id", "ParentId"}, "parentid", "ParentId"},
        {{"parentíd"}, "ParentÍd", "ParentÍd"},  // non-ASCII letters are not folded
        {{"a", "A"}, "A", "a"},                  // the first match in list order wins
        {{"ab"}, "a", "a"},                      // lengths must be equal
        {{"a_b"}, "A-B", "A-B"},                 // only letters fold
        {{}, "x", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_column_name(c.columns, c.wanted), c.expected) << c.wanted;
    }
}

TEST(ReferencedColumnName, ListedNameOrPrimaryKeyPosition) {
    // The key is A, B; Name is a column outside it.
    const SqliteTableInfo table{{"A", "B", "Name"}, {"A", "B"}, "Parent"};
    EXPECT_EQ(referenced_column_name(table, "name", 0), "Name");
    EXPECT_EQ(referenced_column_name(table, "missing", 0), "missing");
    EXPECT_EQ(referenced_column_name(table, std::nullopt, 0), "A");
    EXPECT_EQ(referenced_column_name(table, std::nullopt, 1), "B");
    // The key has two columns, so position 2 is the first one past its end.
    EXPECT_EQ(referenced_column_name(table, std::nullopt, 2), "");
    // A listed name is matched against the columns even when it is no key column.
    EXPECT_EQ(referenced_column_name(table, "b", 5), "B");
}

// A doubled closing quote inside a quoted part stands for one: [a]]b] reads a]b. Trimming also
// removes tabs and the no-break space around the whole text.
TEST(UnquoteName, PairOrNothing) {
    struct Case {
        std::string text;
        std::optional<Pair> expected;
    };
    const Case cases[] = {
        {"shop.orders", Pair{"shop", "orders"}},
        {" \t shop.orders\u00A0 ", Pair{"shop", "orders"}},
        {"base.coll.items", Pair{"base", "coll.items"}},
        {"\"my.base\".\"coll\"", Pair{"my.base", "coll"}},
        {"`a``b`.`c`", Pair{"a`b", "c"}},
        {"[a]]b].[c.d]", Pair{"a]b", "c.d"}},
        {"\"a\".c", Pair{"a", "c"}},
        // Without quotes nothing is unquoted and spaces inside stay.
        {"a . \"b\"", Pair{"a ", " \"b\""}},
        {"orders", std::nullopt},
        {".orders", std::nullopt},
        {"shop.", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\"shop.orders\"", std::nullopt},  // one quoted part holding a dot
        {"\"shop\".\"\"", std::nullopt},
        {"\"\".orders", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unquote_name(c.text), c.expected) << c.text;
    }
}

TEST(ParseCollectionRef, NamesTheTextAsTyped) {
    // The parentheses stop the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(parse_collection_ref("  shop.orders "), (Pair{"shop", "orders"}));
    // The leading space of " .orders" must reappear in the message, which shows that the error
    // quotes the untrimmed text.
    for (const std::string text : {"orders", " .orders", "shop.", "\"a.b\""}) {
        const auto got = parse_collection_ref(text);
        // ASSERT ends the test here, because reading error() from a result that holds a value is
        // undefined.
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error(), "Collection invalide : « " + text + " » (attendu base.collection)");
    }
}

}  // namespace
}  // namespace ql::engine::db
