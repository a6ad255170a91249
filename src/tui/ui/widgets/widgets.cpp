#include "tui/ui/widgets/widgets.hpp"

#include <algorithm>
#include <array>

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Rect;

Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, Rect area) {
    percent_x = std::min<std::uint16_t>(percent_x, 100);
    percent_y = std::min<std::uint16_t>(percent_y, 100);
    const auto py = static_cast<std::uint16_t>((100 - percent_y) / 2);
    const auto px = static_cast<std::uint16_t>((100 - percent_x) / 2);
    const std::array vs{Constraint::percentage(py), Constraint::percentage(percent_y), Constraint::percentage(py)};
    const Rect middle = term::split(area, Direction::Vertical, vs)[1];
    const std::array hs{Constraint::percentage(px), Constraint::percentage(percent_x), Constraint::percentage(px)};
    return term::split(middle, Direction::Horizontal, hs)[1];
}

void draw_text_cursor(term::Buffer& buf, std::uint16_t x, std::uint16_t y) {
    if (term::Cell* c = buf.at(x, y)) {
        c->mods |= term::kReversed;
    }
}

}  // namespace ql::tui
