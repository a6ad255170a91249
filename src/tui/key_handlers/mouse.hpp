// What a click and the wheel do once the loop has found what they hit in the last
// frame's hit areas.
#pragma once

#include <cstdint>

#include "tui/state/app_state.hpp"
#include "tui/state/hit_areas.hpp"

namespace ql::tui {

// A click on `target` at (col, row); `double_click` when it repeats the last one.
void handle_click(AppState& state, const HitTarget& target, const HitAreaList& hits, std::uint16_t col,
                  std::uint16_t row, bool double_click);
void handle_mouse_scroll(AppState& state, std::uint16_t col, std::uint16_t row, const HitAreaList& hits,
                         int direction);

}  // namespace ql::tui
