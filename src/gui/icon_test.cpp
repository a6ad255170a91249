/*
 * Runs the decoder on the embedded icon, on bytes that are no image and on a shortened PNG.
 */
#include "gui/icon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace ql::gui {
namespace {

TEST(WindowIcon, EmbeddedImageDecodesTo256SquareWithTransparentCorners) {
    auto icon = decode_icon(embedded_icon_png());
    ASSERT_TRUE(icon.has_value()) << icon.error();
    EXPECT_EQ(icon->width, 256);
    EXPECT_EQ(icon->height, 256);
    ASSERT_EQ(icon->rgba.size(), 256U * 256U * 4U);
    EXPECT_EQ(icon->rgba[3], 0) << "the rounded tile leaves the corner transparent";
    // Row 128, column 128: (32768 + 128) * 4 = 131584 is that pixel's red byte, and 3 further is
    // its alpha.
    const std::size_t centre = (128U * 256U + 128U) * 4U;
    EXPECT_EQ(icon->rgba[centre + 3], 255);
}

TEST(WindowIcon, UndecodableBytesGiveTheDecodersText) {
    const std::array<unsigned char, 12> not_png{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    auto icon = decode_icon(not_png);
    ASSERT_FALSE(icon.has_value());
    EXPECT_FALSE(icon.error().empty());

    // A PNG cut short after its header fails too instead of reading past the end.
    auto png = embedded_icon_png();
    // The min keeps the count within the span, as first() requires; 64 bytes cover the 8-byte
    // signature and the 25-byte IHDR chunk.
    auto truncated = decode_icon(png.first(std::min<std::size_t>(png.size(), 64)));
    EXPECT_FALSE(truncated.has_value());
}

}  // namespace
}  // namespace ql::gui
