// Byte text forms and the console word syntax: what is shown, what typing it back gives,
// and scores written and read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/cli.hpp"

namespace ql::engine::nosql::redis {
namespace {

using namespace std::string_literals;

// Each pair gives the raw bytes and the form shown for them. The one with FF is written as two
// literals because a hexadecimal escape would otherwise take the A as another digit.
TEST(ByteText, DisplayQuotesOnlyWhatIsNotPrintableText) {
    const std::pair<std::string, std::string> cases[] = {
        {"user:1", "user:1"},
        {"café", "café"},
        {"", ""},
        {"\"x\"", R"("\"x\"")"},
        {"a\nb", R"("a\nb")"},
        {"\xff" "A", R"("\xffA")"},
        {"a\xc2\x85", R"("a\xc2\x85")"},        // U+0085 is a control character
        {"a\xc2\xa0 b\xe2\x80\xa8", "a\xc2\xa0 b\xe2\x80\xa8"},  // U+00A0, U+2028 are shown
        {"\t\x0b\x1b\\", R"("\t\x0b\x1b\\")"},
        {"\0"s, R"("\x00")"},
        {"\x07\x08\r\x7f", R"("\a\b\r\x7f")"},
        {"\xe0\x80\x80", R"("\xe0\x80\x80")"},  // overlong form
    };
    for (const auto& [bytes, shown] : cases) {
        EXPECT_EQ(display_bytes(bytes), shown) << shown;
    }
    EXPECT_EQ(quote_bytes("ab"), "\"ab\"");
}

// Checks that display followed by parsing gives the original bytes, for the cell form and for the
// console word form. The fixed seed makes every run use the same 500 strings of 0 to 11 bytes, so
// a failure can be repeated.
TEST(ByteText, TypedInputReadsBackAnyBytes) {
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round) {
        std::string bytes(random() % 12, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random() % 256);
        }
        const auto shown = display_bytes(bytes);
        const auto back = parse_bytes_input(shown);
        ASSERT_TRUE(back) << shown << ": " << back.error();
        EXPECT_EQ(*back, bytes) << shown;
        const auto word = tokenize_cli_line(quote_cli_arg(bytes));
        ASSERT_TRUE(word);
        ASSERT_EQ(word->size(), 1U);
        EXPECT_EQ(word->front(), bytes);
    }
}

// The first character decides the reading: without a leading quote, backslashes and blanks are
// kept literally, even when a quote follows a space.
TEST(ByteText, TypedInputRules) {
    EXPECT_EQ(parse_bytes_input(R"(a\x41  )"), R"(a\x41  )");  // unquoted: taken as it is
    EXPECT_EQ(parse_bytes_input(R"( "q")"), R"( "q")");
    EXPECT_EQ(parse_bytes_input(R"("\x00")"), "\0"s);
    const std::string quoted_word_message = "Texte entre guillemets attendu (\"…\" avec \\xHH) : ";
    // A blank after the closing quote and a second word both give the general message with the
    // typed text, while an unclosed quote below keeps the tokenizer's own message.
    EXPECT_EQ(parse_bytes_input(R"("a" )").error(), quoted_word_message + R"("a" )");
    EXPECT_EQ(parse_bytes_input(R"("a" "b")").error(), quoted_word_message + R"("a" "b")");
    EXPECT_EQ(parse_bytes_input(R"("a)").error(), "Guillemets non fermés");
}

// Reading ignores letter case in "inf" and blanks around the number, yet the error repeats the
// text exactly as typed, as " 1 2" shows.
TEST(ByteText, ScoresReadAndWritten) {
    const std::pair<const char*, double> good[] = {
        {"1.5", 1.5}, {" +INF ", INFINITY}, {"-Inf", -INFINITY}, {"inf", INFINITY}, {"1e3", 1000},
        {"-0", -0.0}, {".5", 0.5}, {"Infinity", INFINITY}, {"+2", 2},
    };
    for (const auto& [text, value] : good) {
        const auto score = parse_score(text);
        ASSERT_TRUE(score) << text;
        EXPECT_EQ(*score, value) << text;
    }
    for (const char* text : {"", "abc", "1,5", "0x10", "nan", "NaN", " 1 2", "+-1"}) {
        EXPECT_EQ(parse_score(text).error(), std::string("Score invalide : ") + text);
    }
    const std::pair<double, std::string> shown[] = {
        {3, "3"}, {0.1, "0.1"}, {0.5, "0.5"}, {-0.0, "-0"}, {1e21, "1" + std::string(21, '0')},
        {1e-7, "0.0000001"}, {INFINITY, "+inf"}, {-INFINITY, "-inf"}, {NAN, "NaN"},
    };
    // Scores are compared as text here, which also lets NaN be checked, since NaN is not equal to
    // itself. 1e21 and 1e-7 show that no exponent is written.
    for (const auto& [value, text] : shown) {
        EXPECT_EQ(format_float(value), text);
    }
    // 1.5e300 in plain notation is 15 followed by 299 zeros, 301 digits in all.
    EXPECT_EQ(format_float(1.5e300).size(), 301U);
    // Writing and reading back must give the identical double, including the smallest subnormal
    // and the largest finite value.
    for (const double x : {0.1, 1.0 / 3, 1e300, 5e-324, -123.456, 1.7976931348623157e308}) {
        EXPECT_EQ(*parse_score(format_float(x)), x);
    }
}

// Covers how words are cut and unescaped. Quoted parts join the text before them, empty quotes
// give an empty word, and a vertical tab does not separate. An \x without two hexadecimal digits
// gives a plain x, so "\x4" reads as x4.
TEST(CliTokenizer, SplitsWordsWithQuotesAndEscapes) {
    using Words = std::vector<std::string>;
    const std::pair<std::string, Words> cases[] = {
        {"", {}},
        {" \t\r\n\f", {}},
        {R"(SET k "")", {"SET", "k", ""}},
        {R"(GET "a b")", {"GET", "a b"}},
        {R"(ab"c d")", {"abc d"}},
        {R"("\x41\x4a")", {"AJ"}},
        {R"("\x4")", {"x4"}},
        {R"("\xZZ")", {"xZZ"}},
        {R"("\q\"\\")", {"q\"\\"}},
        {R"('it\'s' 'a\n')", {"it's", R"(a\n)"}},
        {"a\x0b" "b", {"a\x0b" "b"}},
        {R"(a\b)", {R"(a\b)"}},
    };
    for (const auto& [line, words] : cases) {
        const auto got = tokenize_cli_line(line);
        ASSERT_TRUE(got) << line << ": " << got.error();
        EXPECT_EQ(*got, words) << line;
    }
    // The first two have text straight after a closing quote, and the others end inside quotes. In
    // the fourth the line ends on a backslash with nothing to escape.
    const std::pair<std::string, std::string> bad[] = {
        {R"(GET "a"b)", "Un guillemet fermant doit être suivi d'un espace"},
        {"'a''b'", "Un guillemet fermant doit être suivi d'un espace"},
        {R"(GET "abc)", "Guillemets non fermés"},
        {R"("ab\)", "Guillemets non fermés"},
        {"GET '", "Guillemets non fermés"},
    };
    for (const auto& [line, message] : bad) {
        EXPECT_EQ(tokenize_cli_line(line).error(), message) << line;
    }
}

// A backslash alone needs no quoting, because it is an ordinary character outside quotes. Blanks,
// either kind of quote, control characters and invalid UTF-8 do, and so does U+2003, a space
// outside ASCII.
TEST(CliTokenizer, TypedFormOfAWord) {
    EXPECT_EQ(quote_cli_arg(""), "\"\"");
    EXPECT_EQ(quote_cli_arg("café\\x"), "café\\x");
    for (const std::string& word : {"a b"s, "it's"s, "a\"b"s, "a\x01"s, "\xff"s, "a\xe2\x80\x83" "b"s}) {
        EXPECT_EQ(quote_cli_arg(word), quote_bytes(word)) << word;
    }
}

}  // namespace
}  // namespace ql::engine::nosql::redis
