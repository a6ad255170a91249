/*
 * Works out which rows of a result the grid shows and in what order, as a list of row indices: the
 * quick filter picks rows, then an optional sort on one column orders them. `sort_grid_rows`
 * drives this by keeping an `OrderWork` in the grid state, advancing it with `order_step` and
 * publishing the list when the last step is done, so an unfinished order survives between calls.
 * `header_click` changes the sort and marks the order dirty for the next such call.
 * `grid_sort_keys` and `quick_filter_rows` give the same sort and filter in one go, through the
 * same key and match helpers. The filter sees pending edits, while sort keys come from the loaded
 * cells.
 */
#include "gui/grid/view.hpp"

#include "base/marks.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

namespace ql::gui::grid {

namespace {

// Ranks are compared first, so `number` counts between two keys of rank 1 and `text` between two
// of rank 2.
struct SortKey {
    int rank = 0;  // 0 NULL, 1 number, 2 text
    double number = 0.0;
    std::string text;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The whole cell has to be a number once outer blanks are gone: " 10 " gives 10 and "1e3" gives
// 1000, but "12a" gives nothing and sorts as text.
std::optional<double> parse_number(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::string_view body = text;
    if (body.front() == '+') body.remove_prefix(1);  // from_chars takes '-' only
    // Refuses a lone "+", "++5" and "+-5"; without the last test "+-5" would lose its plus and be
    // read as -5.
    if (body.empty() || body.front() == '+' || (body.front() == '-' && text.front() == '+')) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // An early stop means trailing characters, and an error also covers values beyond a double,
    // such as "1e999", which therefore sort as text.
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    // NaN compares false with everything, which would break the strict ordering the sort relies
    // on, so it becomes text. Infinity is kept as a number.
    if (std::isnan(value)) return std::nullopt;
    return value;
}

// IEEE total order of non-NaN doubles: -0 before +0.
bool number_less(double a, double b) {
    if (a == b) return std::signbit(a) && !std::signbit(b);
    return a < b;
}

// Two NULL keys are neither less nor greater than one another, so stable sorting leaves them in
// row order.
bool key_less(const SortKey& a, const SortKey& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.rank == 1) return number_less(a.number, b.number);
    if (a.rank == 2) return a.text < b.text;
    return false;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `lowered_needle` occurs in `text` compared in ASCII lower case (`text` is ASCII).
bool contains_ascii_ci(std::string_view text, std::string_view lowered_needle) {
    // Has to come before the subtraction, whose unsigned result would wrap for a needle longer
    // than the text.
    if (lowered_needle.size() > text.size()) return false;
    const std::size_t last = text.size() - lowered_needle.size();
    for (std::size_t i = 0; i <= last; ++i) {
        std::size_t k = 0;
        while (k < lowered_needle.size() && ascii_lower(text[i + k]) == lowered_needle[k]) ++k;
        if (k == lowered_needle.size()) return true;
    }
    return false;
}

SortKey sort_key_of(const QueryResult& result, std::size_t row, std::size_t col) {
    SortKey key;
    const auto cells = result.rows[row];
    if (col >= cells.size()) return key;
    const std::string_view cell = cells[col];
    if (cell == base::NULL_MARK || cell == base::ABSENT_MARK) return key;
    if (const auto number = parse_number(cell)) {
        key.rank = 1;
        key.number = *number;
    } else {
        key.rank = 2;
        // ASCII cells are lowered byte by byte without the Unicode routine. Lowering makes "A"
        // sort before "b", whatever the case.
        if (is_ascii(cell)) {
            key.text.resize(cell.size());
            std::transform(cell.begin(), cell.end(), key.text.begin(), ascii_lower);
        } else {
            key.text = base::unicode_lower(cell);
        }
    }
    return key;
}

using Keyed = std::pair<std::size_t, SortKey>;

// Descending swaps the operands instead of negating the result: a negated comparison would call
// equal keys less than each other. Ties thus stay in row order in both directions.
struct KeyedLess {
    bool ascending = true;
    bool operator()(const Keyed& a, const Keyed& b) const {
        return ascending ? key_less(a.second, b.second) : key_less(b.second, a.second);
    }
};

// Whether row `i` holds the lower-cased `needle` in the display text of one of its cells.
bool row_matches(const GridState& state, const QueryResult& result, std::size_t i, std::string_view needle) {
    // With no edits the loaded cell is used directly, which spares a lookup in the pending edits
    // per cell.
    const bool no_edits = state.pending.edits.empty();
    const auto cells = result.rows[i];
    for (std::size_t j = 0; j < cells.size(); ++j) {
        const std::string_view text = no_edits ? cells[j] : cell_text_at(state.pending, result, RowKind::Row, i, j);
        const std::string_view shown = cell_display_text(text);
        // Most cells are ASCII: compared in place; others through full Unicode lower case.
        if (is_ascii(shown) ? contains_ascii_ci(shown, needle)
                            : base::unicode_lower(shown).find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The order of a large result, computed a slice at a time: filter, sort keys, sorted runs,
// then merges of runs, so that no frame does all of it.
struct OrderWork {
    enum class Phase { Filter, Keys, Runs, Merge };
    OrderSource source;
    std::string filter;
    std::optional<std::pair<std::size_t, bool>> sort;
    std::string needle;
    Phase phase = Phase::Filter;
    std::size_t next = 0;
    std::size_t width = 0;
    std::vector<std::size_t> kept;
    std::vector<Keyed> keyed;
    std::vector<Keyed> merged;
};

namespace {

// Also the starting `width` of the merge phase, which assumes that runs begin at multiples of this
// size.
constexpr std::size_t kRun = 4096;   // rows sorted in one go
constexpr std::size_t kRows = 1024;  // rows filtered or keyed in one go

// Does one bounded step of `work`; true once the order is complete.
bool order_step(OrderWork& work, const GridState& state, const QueryResult& result) {
    const std::size_t count = result.rows.size();
    switch (work.phase) {
        case OrderWork::Phase::Filter: {
            const std::size_t end = std::min(count, work.next + kRows);
            for (std::size_t i = work.next; i < end; ++i) {
                if (work.needle.empty() || row_matches(state, result, i, work.needle)) work.kept.push_back(i);
            }
            work.next = end;
            if (end < count) return false;
            // Without a sort the kept rows, already ascending, are the final order.
            if (!work.sort) return true;
            work.phase = OrderWork::Phase::Keys;
            work.next = 0;
            work.keyed.reserve(work.kept.size());
            return false;
        }
        case OrderWork::Phase::Keys: {
            // Keys of the kept rows only: a stable sort of them, in row order, is the full
            // sort with the other rows left out.
            const std::size_t end = std::min(work.kept.size(), work.next + kRows);
            for (std::size_t k = work.next; k < end; ++k) {
                work.keyed.emplace_back(work.kept[k], sort_key_of(result, work.kept[k], work.sort->first));
            }
            work.next = end;
            if (end < work.kept.size()) return false;
            work.phase = OrderWork::Phase::Runs;
            work.next = 0;
            return false;
        }
        case OrderWork::Phase::Runs: {
            const std::size_t end = std::min(work.keyed.size(), work.next + kRun);
            std::stable_sort(work.keyed.begin() + static_cast<std::ptrdiff_t>(work.next),
                             work.keyed.begin() + static_cast<std::ptrdiff_t>(end), KeyedLess{work.sort->second});
            work.next = end;
            if (end < work.keyed.size()) return false;
            work.phase = OrderWork::Phase::Merge;
            work.next = 0;
            work.width = kRun;
            work.merged.resize(work.keyed.size());
            // Up to 4096 rows form a single sorted run, so no merge is needed.
            return work.width >= work.keyed.size();
        }
        // With 10000 rows the runs start at 0, 4096 and 8192. The first pass merges the first two
        // and carries the third over, as `mid` and `end` both clamp to 10000. The width becomes
        // 8192, one more merge covers all rows, and 16384 ends the work.
        case OrderWork::Phase::Merge: {
            const std::size_t n = work.keyed.size();
            const std::size_t mid = std::min(n, work.next + work.width);
            const std::size_t end = std::min(n, work.next + 2 * work.width);
            // Keys are moved, not copied, so the merged part of `keyed` is spent until the swap at
            // the end of the pass.
            const auto at = [&](std::size_t i) { return std::make_move_iterator(work.keyed.begin() + static_cast<std::ptrdiff_t>(i)); };
            // On equal keys `std::merge` takes from the left range first, which keeps ties in row
            // order across runs.
            std::merge(at(work.next), at(mid), at(mid), at(end), work.merged.begin() + static_cast<std::ptrdiff_t>(work.next),
                       KeyedLess{work.sort->second});
            work.next = end;
            if (end < n) return false;
            std::swap(work.keyed, work.merged);
            work.width *= 2;
            work.next = 0;
            return work.width >= n;
        }
    }
    return true;
}

// Empties `kept` when there is no sort, so the work must be dropped afterwards.
std::vector<std::size_t> finished_order(OrderWork& work) {
    if (!work.sort) return std::move(work.kept);
    std::vector<std::size_t> order(work.keyed.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = work.keyed[i].first;
    return order;
}

}  // namespace

std::vector<std::size_t> grid_sort_keys(const QueryResult& result, std::size_t col, bool ascending) {
    std::vector<Keyed> keyed(result.rows.size());
    for (std::size_t i = 0; i < keyed.size(); ++i) keyed[i] = {i, sort_key_of(result, i, col)};
    std::stable_sort(keyed.begin(), keyed.end(), KeyedLess{ascending});
    std::vector<std::size_t> order(keyed.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = keyed[i].first;
    return order;
}

std::vector<std::size_t> quick_filter_rows(const GridState& state, const QueryResult& result) {
    const std::size_t count = result.rows.size();
    std::vector<std::size_t> kept;
    kept.reserve(count);
    const std::string needle = base::unicode_lower(state.filter);
    for (std::size_t i = 0; i < count; ++i) {
        if (needle.empty() || row_matches(state, result, i, needle)) kept.push_back(i);
    }
    return kept;
}

bool sort_grid_rows(GridState& state, const QueryResult& result, std::uint64_t generation,
                    std::optional<std::chrono::microseconds> budget) {
    const OrderSource source{generation, result.rows.size(), true};
    OrderWork* work = state.order_work.get();
    // A filter or sort changed halfway makes the work stale and restarts it, even when
    // `order_dirty` was not set.
    const bool current = work != nullptr && work->source == source && work->filter == state.filter &&
                         work->sort == state.sort;
    // With no work under way, a changed filter or sort is noticed through `order_dirty` alone. An
    // existing `work` has to rule out this exit, since the flag is already cleared and the source
    // recorded while an order is unfinished.
    if (!current && work == nullptr && !state.order_dirty && state.order_source == source) return true;
    if (!current) {
        if (state.order_source.count != source.count || state.order_source.generation != source.generation) {
            // Until the new order is ready the rows show in result order, never by indices
            // of another result.
            state.display_order.resize(result.rows.size());
            for (std::size_t i = 0; i < result.rows.size(); ++i) state.display_order[i] = i;
            state.order_source = source;
        }
        state.order_work = std::make_shared<OrderWork>();
        work = state.order_work.get();
        work->source = source;
        work->filter = state.filter;
        work->sort = state.sort;
        work->needle = base::unicode_lower(state.filter);
        state.order_dirty = false;
    }
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    // One step runs before the clock is looked at, so even a budget of zero makes progress and
    // repeated calls finish.
    do {
        done = order_step(*work, state, result);
    } while (!done && (!budget || std::chrono::steady_clock::now() - start < *budget));
    if (!done) return false;
    state.display_order = finished_order(*work);
    state.order_work.reset();
    state.order_dirty = false;
    state.order_source = source;
    return true;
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
