// The rows of the current result the results filter lets through, and moving the row
// cursor over them: one row, a page, or to the first or last.
#pragma once

#include <cstddef>
#include <vector>

#include "tui/state/app_state.hpp"

namespace ql::tui {

// Indexes of the result rows that pass the results filter (all rows without one). Kept
// until the result, its rows or the filter change, so a key press or a frame never reads
// every cell again.
[[nodiscard]] const std::vector<std::size_t>& matching_result_rows(const AppState& state);
// To call after the current result's rows changed in place (a row saved or deleted).
void result_rows_changed(AppState& state);

// Up and Down over the rows the filter shows, wrapping at both ends.
void move_result_selection(AppState& state, int direction);
// Page Up and Page Down (`pages` pages of `result_page_rows`), or the first or last row
// (`pages` very large): no wrapping.
void page_result_selection(AppState& state, long pages);

// When the results filter hides the selected row: the first row it lets through after
// the selection, else the first one.
void keep_result_selection_visible(AppState& state);

// "name = value, …" of the row the deletion question is about.
[[nodiscard]] std::string delete_row_key_text(const AppState& state);

}  // namespace ql::tui
