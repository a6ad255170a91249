/*
 * Pins down the score bands, the ranking they produce and the order shown before anything is
 * typed. The expected values are exact, so a change to a cap or a band's base in the scoring shows
 * up here.
 */
#include "gui/dialogs/table_search/table_search.hpp"

#include <gtest/gtest.h>

namespace ql::gui::dialogs {
namespace {

std::vector<std::string> ranked(std::string_view query, const std::vector<TableSearchEntry>& tables) {
    std::vector<std::string> out;
    for (auto i : search_tables(query, tables)) {
        out.push_back(tables[i].table);
    }
    return out;
}

TEST(TableSearch, ScoreBands) {
    EXPECT_EQ(table_match_score("", "x"), 0U);
    EXPECT_EQ(table_match_score("ord", "orders"), 3U);
    EXPECT_EQ(table_match_score("der", "orders"), 10000U + 2 * 100 + 3);
    EXPECT_EQ(table_match_score("ors", "orders"), 20000U + 3);
    EXPECT_FALSE(table_match_score("zz", "orders"));
    EXPECT_EQ(table_match_score("ORD", "orders"), 3U);
}

// For "ord" the scores are orders 3, ordinal 4, user_orders 10000 + 500 + 8, o_r_d 20002, and
// items 100006 through "ord.items"; xyz matches neither way and drops out.
TEST(TableSearch, RanksPrefixThenSubstringThenScatteredThenQualified) {
    const std::vector<TableSearchEntry> tables = {
        {"c", "public", "user_orders"}, {"c", "public", "o_r_d"}, {"c", "public", "orders"},
        {"c", "ord", "items"},          {"c", "public", "ordinal"}, {"c", "public", "xyz"},
    };
    EXPECT_EQ(ranked("ord", tables), (std::vector<std::string>{"orders", "ordinal", "user_orders", "o_r_d", "items"}));
    // A dotted query only matches qualified names.
    EXPECT_EQ(ranked("public.xy", tables), (std::vector<std::string>{"xyz"}));
}

TEST(TableSearch, EmptyQueryListsEveryTableInByteOrder) {
    const std::vector<TableSearchEntry> tables = {
        {"a", "s", "beta"}, {"b", "s", "Alpha"}, {"a", "s", "alpha"}, {"b", "s", "beta"},
    };
    // The popup gets a copy in the same order, so its indices also fit the local vector. The two
    // "beta" rows tie on score and name, which checks that input order survives.
    const auto popup = open_table_search(tables);
    std::vector<std::string> names;
    for (auto i : popup.matches) {
        names.push_back(tables[i].table + "@" + tables[i].connection);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha@b", "alpha@a", "beta@a", "beta@b"}));
}

}  // namespace
}  // namespace ql::gui::dialogs
