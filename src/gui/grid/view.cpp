#include "gui/grid/view.hpp"

#include "base/marks.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

namespace ql::gui::grid {

namespace {

struct SortKey {
    int rank = 0;  // 0 NULL, 1 number, 2 text
    double number = 0.0;
    std::string text;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<double> parse_number(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::string_view body = text;
    if (body.front() == '+') body.remove_prefix(1);  // from_chars takes '-' only
    if (body.empty() || body.front() == '+' || (body.front() == '-' && text.front() == '+')) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    if (std::isnan(value)) return std::nullopt;
    return value;
}

// IEEE total order of non-NaN doubles: -0 before +0.
bool number_less(double a, double b) {
    if (a == b) return std::signbit(a) && !std::signbit(b);
    return a < b;
}

bool key_less(const SortKey& a, const SortKey& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.rank == 1) return number_less(a.number, b.number);
    if (a.rank == 2) return a.text < b.text;
    return false;
}

}  // namespace

std::vector<std::size_t> grid_sort_keys(const QueryResult& result, std::size_t col, bool ascending) {
    const std::size_t count = result.rows.size();
    std::vector<std::pair<std::size_t, SortKey>> keyed(count);
    for (std::size_t i = 0; i < count; ++i) {
        keyed[i].first = i;
        const auto cells = result.rows[i];
        if (col >= cells.size()) continue;
        const std::string_view cell = cells[col];
        if (cell == base::NULL_MARK || cell == base::ABSENT_MARK) continue;
        if (const auto number = parse_number(cell)) {
            keyed[i].second.rank = 1;
            keyed[i].second.number = *number;
        } else {
            keyed[i].second.rank = 2;
            keyed[i].second.text = base::unicode_lower(cell);
        }
    }
    std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
        return ascending ? key_less(a.second, b.second) : key_less(b.second, a.second);
    });
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = keyed[i].first;
    return order;
}

std::vector<std::size_t> quick_filter_rows(const GridState& state, const QueryResult& result) {
    const std::size_t count = result.rows.size();
    std::vector<std::size_t> kept;
    kept.reserve(count);
    const std::string needle = base::unicode_lower(state.filter);
    if (needle.empty()) {
        for (std::size_t i = 0; i < count; ++i) kept.push_back(i);
        return kept;
    }
    std::string lowered;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t width = result.rows[i].size();
        for (std::size_t j = 0; j < width; ++j) {
            const std::string_view shown = cell_display_text(cell_text_at(state.pending, result, RowKind::Row, i, j));
            // Most cells hold no upper-case letter: search them as they are.
            const bool plain = std::none_of(shown.begin(), shown.end(),
                                            [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80) != 0; });
            const bool found = plain ? shown.find(needle) != std::string_view::npos
                                     : (lowered = base::unicode_lower(shown)).find(needle) != std::string::npos;
            if (found) {
                kept.push_back(i);
                break;
            }
        }
    }
    return kept;
}

void sort_grid_rows(GridState& state, const QueryResult& result, std::uint64_t generation) {
    const OrderSource source{generation, result.rows.size(), true};
    if (!state.order_dirty && state.order_source == source) return;
    std::vector<std::size_t> kept = quick_filter_rows(state, result);
    if (!state.sort) {
        state.display_order = std::move(kept);
    } else {
        std::vector<std::size_t> sorted = grid_sort_keys(result, state.sort->first, state.sort->second);
        if (kept.size() != sorted.size()) {
            std::vector<char> keep(result.rows.size(), 0);
            for (const std::size_t i : kept) keep[i] = 1;
            std::erase_if(sorted, [&](std::size_t i) { return keep[i] == 0; });
        }
        state.display_order = std::move(sorted);
    }
    state.order_dirty = false;
    state.order_source = source;
}

void header_click(GridState& state, std::size_t col) {
    if (!state.sort || state.sort->first != col) {
        state.sort = std::make_pair(col, true);
    } else if (state.sort->second) {
        state.sort->second = false;
    } else {
        state.sort.reset();
    }
    state.order_dirty = true;
}

}  // namespace ql::gui::grid
