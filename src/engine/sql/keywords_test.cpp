#include "engine/sql/keywords.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ql::engine::sql {
namespace {

std::string lower(std::string_view word) {
    std::string out(word);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

TEST(SqlWordTable, OrderAndSplit) {
    EXPECT_EQ(SQL_WORD_TABLE.front(), "SELECT");
    EXPECT_EQ(SQL_WORD_TABLE[SQL_KEYWORD_COUNT - 1], "CONVERT");
    EXPECT_EQ(SQL_WORD_TABLE[SQL_KEYWORD_COUNT], "COUNT");
    EXPECT_EQ(SQL_WORD_TABLE.back(), "IIF");
    EXPECT_EQ(SQL_KEYWORD_WORDS.size(), 81u);
    EXPECT_EQ(SQL_FUNCTION_WORDS.size(), 44u);
}

// Every word must be found again whatever its ASCII case: catches probing faults in the
// compile-time tables, where colliding words would otherwise hide each other.
TEST(SqlWordSets, EveryTableWordIsFoundInAnyCase) {
    for (std::string_view word : SQL_KEYWORD_WORDS) {
        EXPECT_TRUE(SQL_KEYWORDS.contains(word)) << word;
        EXPECT_TRUE(SQL_KEYWORDS.contains(lower(word))) << word;
    }
    for (std::string_view word : SQL_FUNCTION_WORDS) {
        EXPECT_TRUE(SQL_FUNCTIONS.contains(word)) << word;
        EXPECT_TRUE(SQL_FUNCTIONS.contains(lower(word))) << word;
    }
    EXPECT_TRUE(SQL_KEYWORDS.contains("SeLeCt"));
}

TEST(SqlWordSets, Membership) {
    struct Case {
        std::string_view word;
        bool keyword;
        bool function;
    };
    // clang-format off
    const Case cases[] = {
        {"COUNT", false, true},      {"COALESCE", true, true},   {"nullif", true, true},
        {"ifnull", false, true},     {"current_timestamp", false, true},
        {"CURRENT_TIMESTAMPS", false, false},  // one past the longest word
        {"SELEC", false, false},     {"SELECTS", false, false},  {"", false, false},
        {"USER", false, false},      {"ORDER ", false, false},   {"_SELECT", false, false},
        // Only ASCII letters fold: other bytes must be equal.
        {"S\xC3\x89LECT", false, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(SQL_KEYWORDS.contains(c.word), c.keyword) << c.word;
        EXPECT_EQ(SQL_FUNCTIONS.contains(c.word), c.function) << c.word;
    }
}

TEST(IsSqlKeyword, FullUnicodeUpperCasing) {
    struct Case {
        std::string_view word;
        bool keyword;
    };
    // clang-format off
    const Case cases[] = {
        {"COUNT", false},                   // function names are not keywords here
        {"coalesce", true},
        {"\xC5\xBF" "elect", true},         // U+017F LONG S upper-cases to S
        {"o\xEF\xAC\x80" "set", true},      // U+FB00 LATIN SMALL LIGATURE FF upper-cases to FF
        {"l\xC4\xB1m\xC4\xB1t", true},      // U+0131 DOTLESS I upper-cases to I
        {"\xC4\xB0N", false},               // U+0130 stays non-ASCII in upper case
        {"\xC3\x9F", false},                // ß becomes SS, not a keyword
        {"sel\xC3\xA9" "ct", false},
        {"sel\xFF" "ect", false},           // ill-formed byte
        {"\xC5\xBF\xC5\xBF\xC5\xBF\xC5\xBF\xC5\xBF\xC5\xBF\xC5\xBF\xC5\xBF\xC5\xBF", false},
        {"", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(is_sql_keyword(c.word), c.keyword) << c.word;
    }
    EXPECT_EQ(classify_sql_word("\xC5\xBFum"), SqlWordClass::Function);  // long s + "um" is SUM
    EXPECT_EQ(classify_sql_word("n\xC3\xBCllif"), SqlWordClass::Other);
}

}  // namespace
}  // namespace ql::engine::sql
