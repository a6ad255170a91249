// The small drawing pieces the panels and every dialog share.
#pragma once

#include <cstdint>

#include "lib/term/buffer.hpp"
#include "lib/term/layout.hpp"

namespace ql::tui {

// The part of `area` given by the percentages of its width and height, in its middle.
[[nodiscard]] term::Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, term::Rect area);
void draw_text_cursor(term::Buffer& buf, std::uint16_t x, std::uint16_t y);

}  // namespace ql::tui
