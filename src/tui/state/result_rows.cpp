/*
 * Filters the result's rows and moves the selection through those that remain. result_selected is
 * a row number in the whole result, while result_offset counts places among the shown rows, so the
 * functions translate between the two through the sorted list of matches. That list is cached
 * against the result version and the filter text. With no filter the two numberings agree, and the
 * moves skip the list.
 */
#include "tui/state/result_rows.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "engine/services/text_fold.hpp"

namespace ql::tui {

namespace {

// Keeps the selected row's position within the page that `result_offset` starts.
void follow_with_offset(AppState& state, std::size_t position) {
    // The page height is not known yet, so the offset stays as it is.
    if (state.result_page_rows == 0) {
        return;
    }
    if (position < state.result_offset) {
        state.result_offset = position;
    } else if (position >= state.result_offset + state.result_page_rows) {
        // Scrolls just far enough to make the position the last row of the page: with 10 rows from
        // offset 0, position 10 gives offset 1.
        state.result_offset = position - state.result_page_rows + 1;
    }
}

// The selected row's place among the shown rows: its own, or where it would go.
std::pair<std::size_t, bool> position_of_selected(const AppState& state, const std::vector<std::size_t>& matching) {
    // The binary search relies on the matches being in ascending order, which matching_result_rows
    // keeps by scanning rows from first to last.
    const auto at = std::lower_bound(matching.begin(), matching.end(), state.result_selected);
    return {static_cast<std::size_t>(at - matching.begin()), at != matching.end() && *at == state.result_selected};
}

}  // namespace

// The reference points into the cache, so a later call may change the list behind it.
const std::vector<std::size_t>& matching_result_rows(const AppState& state) {
    auto& cache = state.filtered_rows;
    if (!state.result) {
        cache = {};
        return cache.rows;
    }
    if (cache.valid && cache.version == state.result_version && cache.filter == state.result_filter) {
        return cache.rows;
    }
    cache.valid = true;
    cache.version = state.result_version;
    cache.filter = state.result_filter;
    cache.rows.clear();
    const auto& rows = state.result->rows;
    if (state.result_filter.empty()) {
        cache.rows.resize(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            cache.rows[r] = r;
        }
        return cache.rows;
    }
    const std::string filter = engine::services::lower_case(state.result_filter);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto row = rows[r];
        for (std::size_t c = 0; c < row.size(); ++c) {
            // A case-insensitive substring match in one cell is enough; the break keeps the row
            // from being listed twice.
            if (engine::services::lower_case(row[c]).find(filter) != std::string::npos) {
                cache.rows.push_back(r);
                break;
            }
        }
    }
    return cache.rows;
}

// Must follow a change to the rows: the cache compares only this number and the filter, so it
// would otherwise return stale row numbers.
void result_rows_changed(AppState& state) {
    ++state.result_version;
}

void move_result_selection(AppState& state, int direction) {
    // Movement goes over the rows the filter shows, so the highlighted row is always one
    // the user can see and the one Enter or "d" acts on.
    if (!state.result) {
        return;
    }
    if (state.result_filter.empty()) {
        // Every row shows: no need to list them.
        const std::size_t n = state.result->rows.size();
        if (n == 0) {
            return;
        }
        // Wraps at both ends and tolerates a selection past the end. With 5 rows, down from 4
        // gives 0 and up from 0 gives 4; a leftover 9 goes to 0 or 4.
        const std::size_t p = direction > 0 ? (std::min(state.result_selected, n - 1) + 1) % n
                                            : (state.result_selected == 0 || state.result_selected > n ? n : state.result_selected) - 1;
        state.result_selected = p;
        follow_with_offset(state, p);
        return;
    }
    const auto& matching = matching_result_rows(state);
    if (matching.empty()) {
        return;
    }
    auto [p, found] = position_of_selected(state, matching);
    if (!found) {
        // A hidden selection moves to its nearest shown neighbour. With matches 2, 5, 9 and row 6
        // selected, p is 2: down takes row 9, up takes row 5.
        p = direction > 0 ? (p < matching.size() ? p : 0) : (p == 0 ? matching.size() : p) - 1;
    } else if (direction > 0) {
        p = (p + 1) % matching.size();
    } else {
        p = (p == 0 ? matching.size() : p) - 1;
    }
    state.result_selected = matching[p];
    follow_with_offset(state, p);
}

void page_result_selection(AppState& state, long pages) {
    if (!state.result) {
        return;
    }
    const bool all = state.result_filter.empty();
    const std::vector<std::size_t>* matching = all ? nullptr : &matching_result_rows(state);
    const std::size_t n = all ? state.result->rows.size() : matching->size();
    if (n == 0) {
        return;
    }
    std::size_t p = std::min(state.result_selected, n - 1);
    if (!all) {
        p = std::min(position_of_selected(state, *matching).first, n - 1);
    }
    // An unknown page height still moves by one row.
    const std::size_t step = std::max<std::size_t>(state.result_page_rows, 1);
    if (pages > 0) {
        const auto ahead = static_cast<std::size_t>(pages);
        // Paging stops at the last row instead of wrapping. Comparing page counts first keeps
        // ahead * step from overflowing: with 100 rows and a step of 10, one page from 85 gives
        // 95, and from 95 gives 99.
        p = ahead >= (n - 1 - p) / step + 1 ? n - 1 : std::min(n - 1, p + ahead * step);
    } else if (pages < 0) {
        // Adding one before negating keeps the lowest long value from overflowing; -1 still gives
        // 1.
        const auto back = static_cast<std::size_t>(-(pages + 1)) + 1;
        p = back >= p / step + 1 ? 0 : p - back * step;
    }
    state.result_selected = all ? p : (*matching)[p];
    follow_with_offset(state, p);
}

void keep_result_selection_visible(AppState& state) {
    if (state.result_filter.empty()) {
        return;  // every row shows
    }
    const auto& matching = matching_result_rows(state);
    if (matching.empty() || std::binary_search(matching.begin(), matching.end(), state.result_selected)) {
        return;
    }
    const auto next = std::lower_bound(matching.begin(), matching.end(), state.result_selected);
    // Takes the next shown row, or the first if none follows: with matches 2, 5, 9, row 6 becomes
    // 9 and row 10 becomes 2. result_offset is not touched here.
    state.result_selected = next != matching.end() ? *next : matching.front();
}

std::string delete_row_key_text(const AppState& state) {
    std::string out;
    for (const auto& [name, value] : state.delete_row_key) {
        if (!out.empty()) {
            out += ", ";
        }
        // The null mark is spelled out as NULL, giving text such as "id = 7, name = NULL".
        out += fmt::format("{} = {}", name, value == base::NULL_MARK ? std::string("NULL") : value);
    }
    return out;
}

}  // namespace ql::tui
