/*
 * Pins the column width of single code points and short strings, and the byte count, code point
 * and truncated flag that decode_utf8 reports for complete, cut-off and malformed input.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace ql::base {
namespace {

TEST(CharWidth, TerminalColumnsOfCodePoints) {
    struct Case {
        char32_t cp;
        int width;
    };
    const Case cases[] = {
        {U'a', 1},      {U'é', 1},      {U'中', 2},     {U'ｱ', 1},      {U'Ａ', 2},  // half/full width
        {U'🔍', 2},     {U'⏳', 2},     {U'❌', 2},     {U'⚠', 1},      {U'✓', 1},
        {U'●', 1},      {U'▶', 1},      {U'█', 1},      {U'—', 1},      {U'⏱', 1},
        {0x0301, 0},    {0x20DD, 0},    {0xFE0F, 0},    {0x200D, 0},    {0xE0100, 0},
        {0x00AD, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(char_width(c.cp), c.width) << std::hex << static_cast<unsigned>(c.cp);
    }
    // The sign counts 1, the selector 0, the two spaces 2 and the word 7, which makes 10.
    EXPECT_EQ(display_width("⚠️  WARNING"), 10u);  // VS16 adds nothing, both spaces count
    EXPECT_EQ(display_width("🔍 x"), 4u);
}

TEST(DecodeUtf8, ReportsSequencesThatMoreBytesCouldComplete) {
    char32_t cp = 0;
    bool truncated = false;
    EXPECT_EQ(decode_utf8("\xE2\x82", 0, cp, truncated), 2u);
    EXPECT_TRUE(truncated);
    // 0x28 cannot continue the sequence, so only the lead byte is consumed. The flag is still true
    // from the call above, so this also checks that each decode resets it.
    EXPECT_EQ(decode_utf8("\xE2\x28", 0, cp, truncated), 1u);
    EXPECT_FALSE(truncated);
    EXPECT_EQ(cp, U'\uFFFD');
    EXPECT_EQ(decode_utf8("\xE2\x82\xAC", 0, cp, truncated), 3u);
    EXPECT_EQ(cp, U'€');
    EXPECT_EQ(decode_utf8("\xFF", 0, cp, truncated), 1u);
    EXPECT_FALSE(truncated);
}

}  // namespace
}  // namespace ql::base
