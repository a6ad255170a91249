// Helpers of the grid's tests.
#pragma once

#include "gui/grid/view.hpp"

namespace ql::gui::grid::testing {

// A grid over `result` with its rows in result order, as after its first frame.
inline GridState ready(const QueryResult& result) {
    GridState state;
    sort_grid_rows(state, result, 1);
    return state;
}

}  // namespace ql::gui::grid::testing
