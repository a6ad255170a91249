/*
 * Checks the lexer in two ways. Table rows run through `expect_cases`, which compares the whole
 * token list of `sql_tokens` with a hand-written one, so kind, text and number of tokens all
 * count. The last tests feed awkward and random texts to `expect_tiling`, which states no kinds
 * but requires the offsets of `sql_tokenize` to cover the text without gaps and without cutting a
 * character. Character boundaries for that come from ICU in `character_starts`, so they do not
 * depend on the lexer's own decoding.
 */
#include "engine/sql/lexer.hpp"
#include "engine/sql/keywords.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace ql::engine::sql {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `SqlTextToken`; inside the anonymous namespace below it would not be found and failures would
// print raw bytes.
void PrintTo(const SqlTextToken& token, std::ostream* os) {
    // Indexed by the enum's value, so the order must be that of `TokenKind`.
    static constexpr const char* NAMES[] = {"Keyword",     "Function",  "String",     "Number",
                                            "Operator",    "Comment",   "Identifier", "KnownName",
                                            "Punctuation", "Whitespace"};
    *os << NAMES[static_cast<int>(token.kind)] << "(\"" << token.text << "\")";
}

namespace {

constexpr TokenKind K = TokenKind::Keyword;
constexpr TokenKind F = TokenKind::Function;
constexpr TokenKind S = TokenKind::String;
constexpr TokenKind N = TokenKind::Number;
constexpr TokenKind O = TokenKind::Operator;
constexpr TokenKind C = TokenKind::Comment;
constexpr TokenKind I = TokenKind::Identifier;
constexpr TokenKind KN = TokenKind::KnownName;
constexpr TokenKind P = TokenKind::Punctuation;
constexpr TokenKind W = TokenKind::Whitespace;

// `known` has a default, so a row that needs no known names leaves it out.
struct Case {
    std::string input;
    std::vector<SqlTextToken> expected;
    std::vector<std::string> known = {};
};

// Uses EXPECT, so one failing row does not hide the rows after it; the trace tells which input
// failed.
void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "input: " << c.input);
        EXPECT_EQ(sql_tokens(c.input, c.known), c.expected);
    }
}

TEST(SqlLexer, EmptyAndBlankTexts) {
    EXPECT_TRUE(sql_tokenize("").empty());
    EXPECT_TRUE(sql_tokens("").empty());
    // clang-format off
    expect_cases({
        {"   ", {{W, "   "}}},
        {" \t\r\n\v\f", {{W, " \t\r\n\v\f"}}},
    });
    // clang-format on
}

// `@` and `#` can start a word but not continue one: "a@b" gives "a" and "@b", and "@@ROWCOUNT"
// gives a lone "@" before "@ROWCOUNT". `$` does neither and stays punctuation. Brackets do not
// quote, so the word in "[order]" is still looked up as a keyword.
TEST(SqlLexer, WordsAndTheirClasses) {
    // clang-format off
    expect_cases({
        {"SELECT count(*) FROM t",
         {{K, "SELECT"}, {W, " "}, {F, "count"}, {P, "("}, {O, "*"}, {P, ")"}, {W, " "}, {K, "FROM"}, {W, " "},
          {I, "t"}}},
        {"SELECT count(*) FROM t",
         {{K, "SELECT"}, {W, " "}, {F, "count"}, {P, "("}, {O, "*"}, {P, ")"}, {W, " "}, {K, "FROM"}, {W, " "},
          {KN, "t"}},
         {"T"}},
        // Keywords are looked up before functions; a function needs no parenthesis.
        {"coalesce NULLIF ifnull count", {{K, "coalesce"}, {W, " "}, {K, "NULLIF"}, {W, " "}, {F, "ifnull"},
                                          {W, " "}, {F, "count"}}},
        // Keywords and functions win over known names.
        {"select count", {{K, "select"}, {W, " "}, {F, "count"}}, {"select", "count"}},
        {"@@ROWCOUNT", {{I, "@"}, {I, "@ROWCOUNT"}}},
        {"#tmp_1 _x9", {{I, "#tmp_1"}, {W, " "}, {I, "_x9"}}},
        {"a$b a@b a#b", {{I, "a"}, {P, "$"}, {I, "b"}, {W, " "}, {I, "a"}, {I, "@b"}, {W, " "}, {I, "a"},
                         {I, "#b"}}},
        {"N'abc'", {{I, "N"}, {S, "'abc'"}}},
        {"t.c", {{I, "t"}, {P, "."}, {I, "c"}}},
        {"[order]", {{P, "["}, {K, "order"}, {P, "]"}}},
        {"current_timestamp current_timestampx", {{F, "current_timestamp"}, {W, " "},
                                                  {I, "current_timestampx"}}},
    });
    // clang-format on
}

// Every word of the table in three letter cases, and words that differ from one by a
// letter, a missing or an extra character: only exact words (case aside) are classified.
TEST(SqlLexer, EveryTableWordAndItsNearMisses) {
    // The lambda returns a value, so it cannot use ASSERT; the fallback kind keeps `tokens[0]`
    // from being read on an empty list, and it matches none of the kinds expected below.
    const auto kind_of = [](const std::string& word) {
        const std::vector<SqlToken> tokens = sql_tokenize(word);
        EXPECT_EQ(tokens.size(), 1u) << word;
        return tokens.empty() ? TokenKind::Whitespace : tokens[0].kind;
    };
    for (std::size_t i = 0; i < SQL_WORD_TABLE.size(); ++i) {
        const std::string upper(SQL_WORD_TABLE[i]);
        // Keywords fill the table up to SQL_KEYWORD_COUNT and functions follow. COALESCE and
        // NULLIF are expected as keywords at whatever index they stand, because the keyword lookup
        // comes first.
        const bool keyword = i < SQL_KEYWORD_COUNT || upper == "COALESCE" || upper == "NULLIF";
        std::string lower = upper;
        std::string mixed = upper;
        for (std::size_t k = 0; k < upper.size(); ++k) {
            // `std::tolower` is undefined for negative values, hence the cast to unsigned char.
            lower[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(upper[k])));
            // Lowering the odd positions turns SELECT into SeLeCt.
            if (k % 2 == 1) {
                mixed[k] = lower[k];
            }
        }
        for (const std::string& word : {upper, lower, mixed}) {
            EXPECT_EQ(kind_of(word), keyword ? K : F) << word;
        }
        std::string changed = upper;
        // Replaces the middle character with one that surely differs: SELECT has index 3 changed
        // and becomes SELQCT, while a Q in that place becomes Z.
        changed[changed.size() / 2] = changed[changed.size() / 2] == 'Q' ? 'Z' : 'Q';
        for (const std::string& miss :
             {upper + "S", upper.substr(1), upper.substr(0, upper.size() - 1) + "0", upper + "_", changed}) {
            // A near miss can be another word of the table and then has a class of its own. A
            // one-letter word also yields an empty miss through `substr(1)`, which has no token to
            // check.
            const bool also_a_word =
                std::find(SQL_WORD_TABLE.begin(), SQL_WORD_TABLE.end(), miss) != SQL_WORD_TABLE.end();
            if (!miss.empty() && !also_a_word) {
                EXPECT_EQ(kind_of(miss), I) << miss;
            }
        }
    }
}

// Length must not switch off any lookup: 33 letters still match a known name in the other case,
// and a 46-character word that begins with SELECT is no keyword.
TEST(SqlLexer, LongAsciiWordsAreStillClassified) {
    const std::string word33(33, 'q');
    const std::string long_word = "SELECT" + std::string(40, 'x');
    // clang-format off
    expect_cases({
        {word33, {{I, word33}}},
        {word33, {{KN, word33}}, {std::string(33, 'Q')}},
        {long_word, {{I, long_word}}},
    });
    // clang-format on
}

// Literals are split after a hex escape wherever a letter such as "e" or "b" follows, since the
// escape would otherwise swallow it as a further hex digit. White space of several scripts merges
// into one token (2 + 3 + 3 bytes in the row with three kinds), while each euro sign is a token of
// its own.
TEST(SqlLexer, NonAsciiText) {
    // clang-format off
    expect_cases({
        // U+017F LONG S: full upper-casing turns the word into SELECT.
        {"\xC5\xBF" "elect x", {{K, "\xC5\xBF" "elect"}, {W, " "}, {I, "x"}}},
        {"stra\xC3\x9F" "e", {{I, "stra\xC3\x9F" "e"}}},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", {{I, "caf\xC3\xA9"}, {W, " "}, {I, "\xE6\x97\xA5\xE6\x9C\xAC"}}},
        // Numbers of any script continue a word (Arabic-Indic one, superscript two) but
        // do not start one.
        {"x\xD9\xA1\xC2\xB2", {{I, "x\xD9\xA1\xC2\xB2"}}},
        {"\xD9\xA1" "x", {{P, "\xD9\xA1"}, {I, "x"}}},
        // Non-ASCII White_Space: no-break space, ideographic space, line separator.
        {"a\xC2\xA0\xE3\x80\x80\xE2\x80\xA8" "b", {{I, "a"}, {W, "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"}, {I, "b"}}},
        // Zero-width space and U+001C are not White_Space; the euro sign is no letter.
        {"a\xE2\x80\x8B" "b", {{I, "a"}, {P, "\xE2\x80\x8B"}, {I, "b"}}},
        {"a\x1C" "b", {{I, "a"}, {P, "\x1C"}, {I, "b"}}},
        {"1\xE2\x82\xAC\xE2\x82\xAC", {{N, "1"}, {P, "\xE2\x82\xAC"}, {P, "\xE2\x82\xAC"}}},
    });
    // clang-format on
}

// The bytes C3 A9 and C3 89 are the small and capital e acute. They stay different, while the
// ASCII letters before them fold. The last row shows that neither a longer nor a shorter known
// name matches.
TEST(SqlLexer, KnownNamesIgnoreOnlyAsciiCase) {
    // clang-format off
    expect_cases({
        {"USERS users Users", {{KN, "USERS"}, {W, " "}, {KN, "users"}, {W, " "}, {KN, "Users"}}, {"uSeRs"}},
        {"CAF\xC3\xA9 CAF\xC3\x89", {{KN, "CAF\xC3\xA9"}, {W, " "}, {I, "CAF\xC3\x89"}}, {"caf\xC3\xA9"}},
        {"user", {{I, "user"}}, {"users", "use"}},
    });
    // clang-format on
}

// The short list is scanned and the long one hashed: both must answer alike.
TEST(SqlLexer, KnownNameListsBelowAndAtThresholdAgree) {
    // With the threshold at 17 the loop adds filler0 to filler11 to the four names, which makes
    // 16. The text below relies on filler3 being in the list and filler33 not, which holds for
    // thresholds from 9 to 38.
    std::vector<std::string> names = {"Orders", "customer_id", "caf\xC3\xA9", "x"};
    for (int i = 0; names.size() < KNOWN_NAME_SET_THRESHOLD - 1; ++i) {
        names.push_back("filler" + std::to_string(i));
    }
    // The extra name takes the list to the threshold. It does not occur in the text, so both lists
    // must give the same kinds.
    std::vector<std::string> longer = names;
    longer.push_back("other");
    ASSERT_EQ(names.size() + 1, KNOWN_NAME_SET_THRESHOLD);

    const std::string text =
        "ORDERS orders Orders Customer_ID customer_i caf\xC3\xA9 CAF\xC3\xA9 CAF\xC3\x89 X y FILLER3 "
        "filler33";
    const std::vector<TokenKind> expected_words = {KN, KN, KN, KN, I, KN, KN, I, KN, I, KN, I};
    for (const auto* list : {&names, &longer}) {
        std::vector<TokenKind> words;
        for (const SqlToken& token : sql_tokenize(text, *list)) {
            // Blanks are dropped so that the kinds line up one to one with the words of the text.
            if (token.kind != W) {
                words.push_back(token.kind);
            }
        }
        EXPECT_EQ(words, expected_words) << "names: " << list->size();
    }
}

// A doubled quote is content, so in "'ab''" the string is still open and runs to the end of the
// text. A backslash is content too: 'a\' closes at its second quote, "b" is a word, and the last
// quote opens a new string.
TEST(SqlLexer, QuotedTexts) {
    // clang-format off
    expect_cases({
        {"'it''s'", {{S, "'it''s'"}}},
        {"'abc", {{S, "'abc"}}},
        {"'ab''", {{S, "'ab''"}}},  // a doubled quote at the end does not close
        {"\"My Col\"x", {{S, "\"My Col\""}, {I, "x"}}},
        {"\"a\"\"b\" 'x\"y'", {{S, "\"a\"\"b\""}, {W, " "}, {S, "'x\"y'"}}},
        // No backslash escapes.
        {"'a\\'b'", {{S, "'a\\'"}, {I, "b"}, {S, "'"}}},
        {"'--' '/*'", {{S, "'--'"}, {W, " "}, {S, "'/*'"}}},
        {"'caf\xC3\xA9\n", {{S, "'caf\xC3\xA9\n"}}},
    });
    // clang-format on
}

TEST(SqlLexer, Comments) {
    // clang-format off
    expect_cases({
        {"x -- note", {{I, "x"}, {W, " "}, {C, "-- note"}}},
        {"a--b\nc", {{I, "a"}, {C, "--b"}, {W, "\n"}, {I, "c"}}},
        {"a+--b", {{I, "a"}, {O, "+--"}, {I, "b"}}},
        {"/* a /* b */ c */", {{C, "/* a /* b */"}, {W, " "}, {I, "c"}, {W, " "}, {O, "*/"}}},
        {"/*/ x", {{C, "/*/ x"}}},
        {"/**/x", {{C, "/**/"}, {I, "x"}}},
        {"/* 'open", {{C, "/* 'open"}}},
        {"1*/*x*/", {{N, "1"}, {O, "*/*"}, {I, "x"}, {O, "*/"}}},
        {"-", {{O, "-"}}},
        {"/", {{O, "/"}}},
    });
    // clang-format on
}

// A number is a run of digits and dots, so "1.2.3" is one token and the exponent in "1e5" is a
// separate word. A leading dot needs a digit after it. Operator characters join into runs, whereas
// punctuation comes out one character at a time. The NUL row passes its length because the text
// would otherwise end at "a".
TEST(SqlLexer, NumbersOperatorsPunctuation) {
    // clang-format off
    expect_cases({
        {".5", {{N, ".5"}}},
        {"1e5", {{N, "1"}, {I, "e5"}}},
        {"1.2.3", {{N, "1.2.3"}}},
        {"3.", {{N, "3."}}},
        {".", {{P, "."}}},
        {"-1", {{O, "-"}, {N, "1"}}},
        {"$1", {{P, "$"}, {N, "1"}}},
        {"a<>b!=c||d", {{I, "a"}, {O, "<>"}, {I, "b"}, {O, "!="}, {I, "c"}, {O, "||"}, {I, "d"}}},
        {"%&^=", {{O, "%&^="}}},
        {"x::int", {{I, "x"}, {P, ":"}, {P, ":"}, {I, "int"}}},
        {"(a,b);", {{P, "("}, {I, "a"}, {P, ","}, {I, "b"}, {P, ")"}, {P, ";"}}},
        {"`~?{}\\", {{P, "`"}, {P, "~"}, {P, "?"}, {P, "{"}, {P, "}"}, {P, "\\"}}},
        {std::string("a\0b", 3), {{I, "a"}, {P, std::string(1, '\0')}, {I, "b"}}},
    });
    // clang-format on
}

// Each ill-formed byte is a one-byte unit of its own; a well-formed character is never
// split, even right after broken bytes.
TEST(SqlLexer, InvalidUtf8BytesAreSingleUnits) {
    // clang-format off
    expect_cases({
        {"\xFF", {{P, "\xFF"}}},
        {"\xE2\x82" "a", {{P, "\xE2"}, {P, "\x82"}, {I, "a"}}},
        {"a\xC3", {{I, "a"}, {P, "\xC3"}}},
        {"\xC0\x80", {{P, "\xC0"}, {P, "\x80"}}},                   // overlong NUL
        {"\xED\xA0\x80", {{P, "\xED"}, {P, "\xA0"}, {P, "\x80"}}},  // surrogate
        {"\xF4\x90\x80\x80", {{P, "\xF4"}, {P, "\x90"}, {P, "\x80"}, {P, "\x80"}}},
        {"\xE2\xC3\xA9t\xC3", {{P, "\xE2"}, {I, "\xC3\xA9t"}, {P, "\xC3"}}},
        {"'\xE2\x82", {{S, "'\xE2\x82"}}},
        {"-- \xFF\n", {{C, "-- \xFF"}, {W, "\n"}}},
    });
    // clang-format on
}

// Offsets that start a token must lie on character boundaries, judged by ICU's own
// decoder: never inside a well-formed multi-byte character.
std::vector<bool> character_starts(std::string_view text) {
    // One entry more than the text has bytes, so that the end offset of the last token can be
    // looked up; that entry stays true.
    std::vector<bool> starts(text.size() + 1, true);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        // U8_NEXT moves `i` past the character, so its first byte has to be remembered.
        int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // ICU reports ill-formed input as a negative value. For a two-byte character at offset 4,
        // `i` is now 6 and only entry 5 is cleared.
        if (c >= 0) {
            for (int32_t k = at + 1; k < i; ++k) {
                starts[static_cast<std::size_t>(k)] = false;
            }
        } else {
            i = at + 1;  // ICU may group broken bytes; the lexer takes them one at a time
        }
    }
    return starts;
}

// Returns void because the ASSERT macros need it; a failure leaves this function only, not the
// calling test.
void expect_tiling(std::string_view text) {
    const std::vector<SqlToken> tokens = sql_tokenize(text, std::vector<std::string>{"t", "users"});
    const std::vector<bool> starts = character_starts(text);
    std::size_t expected_start = 0;
    for (const SqlToken& token : tokens) {
        // Starting where the last token ended rules out gaps and overlaps; together with the next
        // check it also rules out empty tokens.
        ASSERT_EQ(token.start, expected_start);
        ASSERT_LT(token.start, token.end);
        ASSERT_LE(token.end, text.size());
        // Checking ends is enough, since a start is either 0 or the end of the token before. The
        // bound check above keeps the index in range.
        ASSERT_TRUE(starts[token.end]) << "token ends inside a character at " << token.end;
        expected_start = token.end;
    }
    // Catches a tail that no token covers; for an empty text both sides are 0.
    ASSERT_EQ(expected_start, text.size());

    std::string rebuilt;
    for (const SqlTextToken& token : sql_tokens(text)) {
        rebuilt += token.text;
    }
    ASSERT_EQ(rebuilt, text);
}

TEST(SqlLexer, TokensTileNastyInputs) {
    const std::vector<std::string> inputs = {
        "x",
        "SELECT * FROM users WHERE name = 'O''Brien' -- who?\n/* done */;",
        "'",
        "\"",
        "--",
        "/*",
        "/*/",
        "*/",
        "''",
        "'''",
        "\"\"\"",
        "\xC5\xBF"
        "elect\xC2\xA0\xC2",
        "\xF0\x9F\x98\x80\xF0\x9F\x98",  // an emoji, then the same one cut short
        "\x80\x80\x80",
        "\xFE\xFF",
        "a\xE0\xA0",
        "\xF0\x90\x80",
        std::string("\0\0'\0", 4),
        "@#_$",
        "1..2..",
        "..5",
        "[x]]`y`",
    };
    for (const std::string& input : inputs) {
        // PrintToString shows control and broken bytes as escapes, which keeps the trace readable.
        SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(input));
        expect_tiling(input);
    }
}

// Random texts stitched from fragments that open or close tokens, valid and broken
// multi-byte characters included: whatever the mix, the tokens tile the text.
TEST(SqlLexer, TokensTileRandomFragmentMixes) {
    // Broken fragments can join into valid characters: C3 followed by 80 is a two-byte letter, and
    // the cut emoji followed by 80 is whole again. Boundaries are therefore worked out on the
    // finished text, never per fragment.
    const std::vector<std::string> fragments = {
        "'",
        "\"",
        "''",
        "--",
        "/*",
        "*/",
        "\n",
        " ",
        "\t",
        "-",
        "/",
        "*",
        ".",
        "5",
        "e",
        "_",
        "@",
        "#",
        "$",
        "select",
        "count",
        "users",
        "(",
        ")",
        "[",
        "]",
        "\xC5\xBF",
        "\xC3\xA9",
        "\xC2\xA0",
        "\xE3\x80\x80",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xD9\xA1",
        "\xC3",
        "\xE2\x82",
        "\xF0\x9F\x98",
        "\x80",
        "\xFF",
        "\xED\xA0\x80",
        "\xC0\xAF",
        std::string(1, '\0'),
    };
    // The fixed seed repeats the same texts on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(20240611);
    // Both bounds are inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
    std::uniform_int_distribution<int> length(1, 24);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int i = length(rng); i > 0; --i) {
            text += fragments[pick(rng)];
        }
        SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(text));
        expect_tiling(text);
        // A fatal failure in `expect_tiling` does not end this loop by itself; without the check,
        // one fault could be reported for thousands of rounds.
        if (testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace ql::engine::sql
