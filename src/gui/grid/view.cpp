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

namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `lowered_needle` occurs in `text` compared in ASCII lower case (`text` is ASCII).
bool contains_ascii_ci(std::string_view text, std::string_view lowered_needle) {
    if (lowered_needle.size() > text.size()) return false;
    const std::size_t last = text.size() - lowered_needle.size();
    for (std::size_t i = 0; i <= last; ++i) {
        std::size_t k = 0;
        while (k < lowered_needle.size() && ascii_lower(text[i + k]) == lowered_needle[k]) ++k;
        if (k == lowered_needle.size()) return true;
    }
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
            if (is_ascii(cell)) {
                keyed[i].second.text.resize(cell.size());
                std::transform(cell.begin(), cell.end(), keyed[i].second.text.begin(), ascii_lower);
            } else {
                keyed[i].second.text = base::unicode_lower(cell);
            }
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
    const bool no_edits = state.pending.edits.empty();
    for (std::size_t i = 0; i < count; ++i) {
        const auto cells = result.rows[i];
        for (std::size_t j = 0; j < cells.size(); ++j) {
            const std::string_view text = no_edits ? cells[j] : cell_text_at(state.pending, result, RowKind::Row, i, j);
            const std::string_view shown = cell_display_text(text);
            // Most cells are ASCII: compared in place; others through full Unicode lower case.
            const bool found = is_ascii(shown) ? contains_ascii_ci(shown, needle)
                                               : base::unicode_lower(shown).find(needle) != std::string::npos;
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
