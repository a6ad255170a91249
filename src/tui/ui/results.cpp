/*
 * Draws the results panel, picking the first of four bodies that applies: a connection error, the
 * result table, a connecting notice or a hint to run a query. The table is cut to a window on both
 * axes, columns from `result_col_offset` and rows from `result_offset`, and only cells inside both
 * are built. With a filter, offsets and totals count places among the matching rows, while hit
 * areas and the stored selection hold real row indexes, so the code converts between the two.
 * Drawing also writes the page size back into the state.
 */
#include "tui/ui/panels.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "lib/term/widgets.hpp"
#include "tui/state/hit_areas.hpp"
#include "tui/ui/widgets/widgets.hpp"
#include "engine/services/text_fold.hpp"
#include "lib/term/grapheme.hpp"
#include "tui/state/result_rows.hpp"

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace cfg = ql::engine::config;

namespace {

Line null_cell(std::string_view cell) {
    if (cell == base::NULL_MARK) {
        return Line("NULL");
    }
    if (cell == base::ABSENT_MARK) {
        return Line("—", fg(term::kDarkGray));
    }
    return Line(std::string(cell));
}

// A cell as its column shows it: the first line, and "…" at the end when the column
// hides something (a further line, or text past its width).
Line shown_cell(std::string_view cell, std::size_t width) {
    // The marks are handled before any measuring, so their labels are neither searched for line
    // breaks nor shortened to the column.
    if (cell == base::NULL_MARK || cell == base::ABSENT_MARK) {
        return null_cell(cell);
    }
    // Line breaks at the end of a cell hide nothing and get no "…": "abc\r\n" shows as "abc", but
    // "abc\ndef" shows as "abc…".
    const std::size_t newline = cell.find_first_of("\r\n");
    const std::string_view first = cell.substr(0, newline);
    const bool more_lines = newline != std::string_view::npos && newline + 1 < cell.size() &&
                            cell.find_first_not_of("\r\n", newline) != std::string_view::npos;
    if (!more_lines && base::display_width(first) <= width) {
        return Line(std::string(first));
    }
    // Without a column there is no place even for "…", and `width - 1` below would wrap around to
    // a huge unsigned number.
    if (width == 0) {
        return Line(std::string());
    }
    std::string kept;
    std::size_t used = 0;
    // One column is held back for "…": with width 5, "abcdefg" becomes "abcd…". Characters are
    // kept whole, so with width 4 and two-column characters just one is kept, since 2 + 2 exceeds
    // 3. The step is at least one byte, so the loop moves on even if decoding reports no length.
    for (std::size_t pos = 0; pos < first.size();) {
        char32_t cp = 0;
        bool truncated = false;
        const std::size_t length = std::max<std::size_t>(1, base::decode_utf8(first, pos, cp, truncated));
        const auto w = static_cast<std::size_t>(std::max(0, base::char_width(cp)));
        if (used + w > width - 1) {
            break;
        }
        kept.append(first.substr(pos, length));
        used += w;
        pos += length;
    }
    return Line(std::vector<Span>{{kept, {}}, {"…", fg(term::kDarkGray)}});
}

// The caller must have checked that `state.result` is set, as it is dereferenced at once. The
// steps build on each other: the filter box shrinks the area, the area gives the page and the
// column window, and those decide which cells are built.
void draw_result_table(term::Buffer& buf, Rect area, AppState& state, HitAreaList& hits) {
    const auto& result = *state.result;
    const bool focused = panel_focused(state, Focus::Results);
    Rect table_area = area;
    if (state.result_filter_active || !state.result_filter.empty()) {
        const std::array cs{Constraint::length(3), Constraint::min(3)};
        const auto parts = term::split(area, Direction::Vertical, cs);
        draw_filter_box(buf, parts[0], state.result_filter, state.result_filter_cursor,
                        state.result_filter_active && focused);
        table_area = parts[1];
    }
    // The two border lines and the header take three rows, so a height of 20 gives a page of 17.
    // It is measured after the filter box has taken its share.
    const std::size_t page = table_area.height > 3 ? table_area.height - 3u : 0;
    state.result_page_rows = page;

    // Column window from the offset while the widths fit the inner width.
    const std::size_t ncols = result.columns.size();
    // An offset left over from a wider result is held to the last column, so one column still
    // shows. The zero test keeps `ncols - 1` from wrapping.
    const std::size_t start = ncols == 0 ? 0 : std::min(state.result_col_offset, ncols - 1);
    const std::size_t inner_width = table_area.width > 2 ? table_area.width - 2u : 0;
    std::size_t end = start;
    std::size_t used = 0;
    while (end < ncols) {
        const std::size_t w = end < state.column_widths.size() ? state.column_widths[end] : 25;
        // Each column costs its width plus a gap, but the last needs no gap, hence the `+ 1` on
        // the right. With an inner width of 30, widths 10, 10 and 8 fit exactly (22 + 8 + 1 = 31),
        // while 10, 10 and 10 stop after two. The first column is taken even when it is too wide.
        if (end > start && used + w + 1 > inner_width + 1) {
            break;
        }
        used += w + 1;
        ++end;
    }
    std::vector<std::uint16_t> widths;
    term::Row header;
    for (std::size_t c = start; c < end; ++c) {
        widths.push_back(c < state.column_widths.size() ? state.column_widths[c] : 25);
        header.cells.emplace_back(result.columns[c].name, fg(term::kYellow).with(term::kBold));
    }
    // The last column takes the width the others leave.
    if (!widths.empty()) {
        std::size_t others = 0;
        for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
            others += widths[i] + 1u;
        }
        // With an inner width of 30 and two columns of 10, the others use 11 and the last grows to
        // 19. The test keeps the subtraction from wrapping when a single place is not left over.
        if (inner_width > others) {
            widths.back() = u16(std::max<std::size_t>(widths.back(), inner_width - others));
        }
    }

    // The rows the filter lets through, kept between frames; only the page's rows are built.
    const bool filtering = !state.result_filter.empty();
    const std::vector<std::size_t>* matching = filtering ? &matching_result_rows(state) : nullptr;
    const std::size_t total = filtering ? matching->size() : result.rows.size();
    std::vector<std::size_t> shown;
    if (table_area.height >= 4) {
        // The offset is a position in the filtered list, and one past the end yields no rows.
        for (std::size_t i = std::min(state.result_offset, total); i < total && shown.size() < page; ++i) {
            shown.push_back(filtering ? (*matching)[i] : i);
        }
    }
    // The selected row's place among the matching rows; a row the filter hides is not marked.
    std::size_t selected_position = state.result_selected;
    bool selected_seen = true;
    if (filtering) {
        // The binary search relies on the matching row indexes being in ascending order. With
        // matches 2, 5 and 9, selected row 5 gives position 1; selected row 6 lands on 9, differs,
        // and is left unmarked.
        const auto at = std::lower_bound(matching->begin(), matching->end(), state.result_selected);
        selected_seen = at != matching->end() && *at == state.result_selected;
        selected_position = static_cast<std::size_t>(at - matching->begin());
    }
    term::Table table;
    table.header = std::move(header);
    table.widths = widths;
    for (const std::size_t r : shown) {
        term::Row row;
        const auto cells = result.rows[r];
        // A row with fewer cells than the window needs stays blank, but is still added so that
        // table rows keep step with `shown` and the hit areas.
        if (cells.size() >= end) {
            for (std::size_t c = start; c < end; ++c) {
                row.cells.push_back(shown_cell(cells[c], widths[c - start]));
            }
        }
        table.rows.push_back(std::move(row));
    }
    std::string title = fmt::format(" Results ({} rows, {}ms)", result.rows.size(), result.execution_time_ms);
    if (filtering) {
        title += fmt::format(" [filtered: {} of {}]", total, result.rows.size());
    }
    if (page < total) {
        // The range counts from one: offset 20 with a page of 17 and 50 rows reads "[21-37/50]".
        title += fmt::format(" [{}-{}/{}]", state.result_offset + 1, std::min(state.result_offset + page, total), total);
    }
    if (ncols >= 2) {
        title += fmt::format(" [←/→ col {}/{}]", start + 1, ncols);
    }
    title += " [/ to filter] ";
    table.block = bordered(Line(title), focus_color(state, Focus::Results));
    table.highlight = Style{}.with_bg(term::kDarkGray).with(term::kBold);
    term::ListState ls;
    if (!shown.empty() && selected_seen) {
        // A selection outside the page is marked on the nearest edge row: with offset 10 and five
        // rows shown, position 20 becomes 4, the last one.
        const std::size_t p = selected_position < state.result_offset ? 0 : selected_position - state.result_offset;
        ls.selected = std::min(p, shown.size() - 1);
    }
    table.render(table_area, buf, ls);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // The first row lies two below the top, under the border and the header. The target
        // carries the real row index, so a click in a filtered list selects the right row.
        push_hit_area(hits, Rect{u16(table_area.x + 1), u16(table_area.y + 2 + i), u16(inner_width), 1},
                      hit::ResultRow{shown[i]});
    }
    panel_scrollbar(table_area, buf, total, page, state.result_offset);
    if (start > 0 && ncols >= 2) {
        term::Scrollbar bar;
        bar.vertical = false;
        bar.begin = "◄";
        bar.end = "►";
        bar.track = "─";
        bar.render(table_area, buf, term::ScrollbarState{ncols - 1, start});
    }
}

}  // namespace

void draw_results(term::Buffer& buf, Rect area, AppState& state, HitAreaList& hits) {
    push_hit_area(hits, area, hit::Panel{Focus::Results});
    term::Paragraph p;
    // The order decides what wins: an error covers an earlier result, and an earlier result stays
    // visible while a new connection is being made.
    if (state.connection_error) {
        p.text = {Line(fmt::format("❌ {}", *state.connection_error), fg(term::kRed))};
        p.block = bordered(Line(" Results - Error "), term::kRed);
    } else if (state.result) {
        draw_result_table(buf, area, state, hits);
        return;
    } else if (state.connecting) {
        p.text = {Line("⏳ Connecting to database...", fg(term::kYellow))};
        p.block = bordered(Line(" Results "), focus_color(state, Focus::Results));
    } else {
        p.text = {Line("No results yet. Execute a query with F5.", fg(term::kDarkGray))};
        p.block = bordered(Line(" Results "), focus_color(state, Focus::Results));
    }
    p.render(area, buf);
}

}  // namespace ql::tui
