/*
 * Tests UTF-8 repair, validation, prefix quoting and control escaping with literal byte strings.
 * The repair cases run through one table and check three things per input: the exact output, that
 * the output is itself valid, and that the validator accepts just those inputs that repair leaves
 * unchanged. Because of that last check, the long inputs also hold the validator's eight-byte
 * shortcut against the plain decoder.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ql::base {
namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";

struct LossyCase {
    const char* what;
    std::string input;
    std::string expected;
};

// Joins pieces so that a letter such as b can follow R: written in one literal, \xBDb would be
// read as a single longer hex escape.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
        out.append(p);
    }
    return out;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    // The count of R shows where each invalid part ends. E2 82 followed by A is one part because
    // 82 may follow E2, while E0 80 AF is three because E0 accepts only A0 to BF next, leaving 80
    // and AF as strays.
    const LossyCase cases[] = {
        {"valid text is unchanged", "abc é € 😀 \xF4\x8F\xBF\xBF", "abc é € 😀 \xF4\x8F\xBF\xBF"},
        {"empty", "", ""},
        {"NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"truncated two-byte at end", "x\xC3", cat({"x", R})},
        {"truncated prefix then ASCII is one replacement",
         "\xE2\x82"
         "A",
         cat({R, "A"})},
        {"truncated four-byte at end", "\xF0\x9F\x98", std::string(R)},
        {"overlong C0 lead and lone continuation", "\xC0\xAF", cat({R, R})},
        {"overlong three-byte form", "\xE0\x80\xAF", cat({R, R, R})},
        {"surrogate", "\xED\xA0\x80", cat({R, R, R})},
        {"above U+10FFFF", "\xF4\x90\x80\x80", cat({R, R, R, R})},
        {"bytes that never appear",
         "\xF5\xFF"
         "a\xFE",
         cat({R, R, "a", R})},
        {"the standard's worked example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         cat({"a", R, R, R, "b", R, "c", R, R, "d"})},
        {"valid sequence after a broken one survives", "\xE2\x82\xE2\x82\xAC", cat({R, "€"})},
        // Runs of eight ASCII bytes are checked a word at a time: faults right after them.
        {"invalid byte after a whole ASCII word", "abcdefgh\xFF", cat({"abcdefgh", R})},
        {"invalid byte inside the second word", "abcdefgh1234\x80"
         "567", cat({"abcdefgh1234", R, "567"})},
        {"character across a word boundary", "abcdefg\xC3\xA9"
         "hijklmno",
         "abcdefg\xC3\xA9"
         "hijklmno"},
        {"truncated character ending a long text", "abcdefghijklmnop\xE2\x82", cat({"abcdefghijklmnop", R})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = utf8_lossy(c.input);
        EXPECT_EQ(out, c.expected);
        EXPECT_TRUE(is_valid_utf8(out));
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    }
}

// A message quotes a short prefix of what it is about, cut between characters.
TEST(QuotedPrefix, CutsLongTextBetweenCharacters) {
    EXPECT_EQ(quoted_prefix("abc", 3), "abc");
    EXPECT_EQ(quoted_prefix("abcd", 3), "abc…");
    EXPECT_EQ(quoted_prefix("aéé", 4), "aé…");  // not inside the second é
    // FF and FE each use one byte of the limit although their replacements take three, so a, FF
    // and FE fit and b is cut.
    EXPECT_EQ(quoted_prefix("a\xFF\xFE" "b", 3), "a\uFFFD\uFFFD…");
    EXPECT_EQ(quoted_prefix(std::string(1'000'000, '['), 10), std::string(10, '[') + "…");
}

}  // namespace
// What a hostile server or manifest could send to retitle, clear or recolour a terminal
// comes out as visible escapes; ordinary text, tabs and accents stay.
TEST(EscapeControls, ControlsBecomeVisibleEscapes) {
    struct Case {
        std::string in;
        bool keep_line_feeds;
        std::string out;
    };
    // A carriage return is escaped with either flag value; only the line feed depends on it. The
    // lone 9B and E9 are not UTF-8 and come out as \x escapes.
    const std::vector<Case> cases = {
        {"plain\ttext é → ✓", false, "plain\ttext é → ✓"},
        {"\x1b]0;pwned\x07\x1b[2J", false, "\\x1b]0;pwned\\x07\\x1b[2J"},
        {"a\r\nb\x7f", false, "a\\x0d\\x0ab\\x7f"},
        {"a\r\nb", true, "a\\x0d\nb"},
        {"\xc2\x9b" "31m and \xc2\x85", false, "\\u{9b}31m and \\u{85}"},
        {"raw \x9b and caf\xe9", false, "raw \\x9b and caf\\xe9"},
        {"\xef\xbf\xbd stays", false, "\xef\xbf\xbd stays"},
        {std::string("nul\0in", 6), false, "nul\\x00in"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.in, c.keep_line_feeds), c.out) << c.in;
    }
}

}  // namespace ql::base
