// Row order of a grid: the quick filter and the local sort that fill `display_order`,
// recomputed only when the filter, the sort or the result changes.
#pragma once

#include "gui/grid/state.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace ql::gui::grid {

// Brings `display_order` up to date for the result numbered `generation` by its owner.
// With a budget, stops once that much time is spent and goes on at the next call (the
// order shown meanwhile stays the previous one); false while work remains.
bool sort_grid_rows(GridState& state, const QueryResult& result, std::uint64_t generation,
                    std::optional<std::chrono::microseconds> budget = std::nullopt);
// Indices of the rows the quick filter keeps, ascending (every row for an empty filter).
[[nodiscard]] std::vector<std::size_t> quick_filter_rows(const GridState& state, const QueryResult& result);
// All row indices ordered by the loaded cells of column `col`: NULL, then numbers, then
// texts (reversed when descending), ties in row order.
[[nodiscard]] std::vector<std::size_t> grid_sort_keys(const QueryResult& result, std::size_t col, bool ascending);
// A click on the header of column `col`: ascending, then descending, then unsorted.
void header_click(GridState& state, std::size_t col);

}  // namespace ql::gui::grid
