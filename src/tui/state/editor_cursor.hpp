// The console's cursor over its text: the active tab's cursor, line starts and ends, a
// line up or down keeping the column, and the text offset at a row and column of the
// wrapped editor.
#pragma once

#include <cstddef>
#include <string_view>

#include "tui/state/app_state.hpp"

namespace ql::tui {

// The active tab's cursor, at most the end of its text.
[[nodiscard]] std::size_t active_cursor(const AppState& state);
[[nodiscard]] std::size_t line_start(std::string_view text, std::size_t p);
[[nodiscard]] std::size_t line_end(std::string_view text, std::size_t p);
void cursor_line_up(AppState& state);
void cursor_line_down(AppState& state);
[[nodiscard]] std::size_t offset_at_visual_position(std::string_view text, std::size_t row, std::size_t col,
                                                    std::size_t wrap);

}  // namespace ql::tui
