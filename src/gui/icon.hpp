// The window icon: the PNG built into the executable and its decoding.
#pragma once

#include "gui/window.hpp"

#include <expected>
#include <span>
#include <string>

namespace ql::gui {

// The embedded PNG (256 × 256, RGBA).
[[nodiscard]] std::span<const unsigned char> embedded_icon_png();

// Decodes a PNG into RGBA pixels; the error is the decoder's text.
[[nodiscard]] std::expected<IconImage, std::string> decode_icon(std::span<const unsigned char> png);

}  // namespace ql::gui
