/*
 * Draws the connections panel: the folder tree flattened to rows, a window of those rows that fits
 * inside the border, and the clickable area of each row. The stored scroll position is only a
 * starting point, moved here as needed to keep the selection in view; the state is const, so the
 * adjusted value is not written back. Row text, hit areas, title and scrollbar all use that same
 * adjusted position, so they must change together.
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
#include "engine/db/engine_label.hpp"
#include "tui/state/tree.hpp"

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace cfg = ql::engine::config;

void draw_connections(term::Buffer& buf, Rect area, const AppState& state, HitAreaList& hits) {
    push_hit_area(hits, area, hit::Panel{Focus::Connections});
    const auto rows = connection_tree_rows(state);
    const std::size_t selected = find_tree_row(state, rows);
    // Two lines go to the border, so a panel 12 high shows 10 rows.
    const std::size_t visible = area.height >= 2 ? area.height - 2u : 0u;
    std::size_t first = state.connections_scroll;
    if (selected < first) {
        first = selected;
    } else if (area.height >= 3 && selected >= first + visible) {
        // Makes the selection the last visible row: with 10 visible and row 15 selected, first
        // becomes 6 and rows 6 to 15 show.
        first = selected - visible + 1;
    }
    const bool focused = panel_focused(state, Focus::Connections);
    term::List list;
    if (area.height >= 3) {
        for (std::size_t i = first; i < rows.size() && i < first + visible; ++i) {
            // Must match where the list puts the item: one cell in from the border, counted from
            // the first visible row.
            const Rect row_rect{u16(area.x + 1), u16(area.y + 1 + (i - first)), u16(area.width >= 2 ? area.width - 2 : 0), 1};
            if (const auto* c = std::get_if<ConnectionRow>(&rows[i])) {
                const auto& conn = state.config.connections[c->index];
                // The active connection is matched by name alone.
                const bool active = state.active_connection && state.active_connection->name == conn.name;
                const std::string text = fmt::format("{}{}{} ({})", std::string(c->depth * 2, ' '),
                                                     active ? "● " : "  ", conn.name, engine::db::engine_label(conn));
                Style s;
                if (i == selected && focused) {
                    s = Style{}.with_bg(term::kDarkGray).with(term::kBold);
                }
                list.items.push_back({Line(text), s});
                // Carries the index into the configuration, not the row number, since folder rows
                // and scrolling make the two differ.
                push_hit_area(hits, row_rect, hit::Connection{c->index});
            } else {
                const auto& f = std::get<FolderRow>(rows[i]);
                const std::string text = fmt::format("{}{} {}/ ({})", std::string(f.depth * 2, ' '),
                                                     f.collapsed ? "▶" : "▼", f.name, f.count);
                Style s = Style{}.with(term::kBold);
                if (i == selected && focused) {
                    s = s.with_bg(term::kDarkGray);
                    // Drops to the terminal's default text colour, so cyan is not used on the grey
                    // background.
                    s.fg = term::Color::reset();
                } else {
                    s = s.with_fg(term::kCyan);
                }
                list.items.push_back({Line(text), s});
                push_hit_area(hits, row_rect, hit::Folder{f.path});
            }
        }
    }
    std::string title;
    if (rows.empty()) {
        title = " Connections (none) ";
    } else if (rows.size() <= visible) {
        title = " Connections ";
    } else {
        // Rows are counted from 1 for display: first 6 with 10 visible of 30 reads [7-16/30].
        title = fmt::format(" Connections [{}-{}/{}] ", first + 1, std::min(first + visible, rows.size()), rows.size());
    }
    list.block = bordered(Line(title), focus_color(state, Focus::Connections));
    list.highlight = Style{}.with_bg(term::kDarkGray).with(term::kBold);
    term::ListState ls;
    // The list holds only the visible slice, so the selection is made relative to it. With no
    // items the test fails and nothing is selected.
    if (selected >= first && selected < first + list.items.size()) {
        ls.selected = selected - first;
    }
    list.render(area, buf, ls);
    // Unlike the list, the scrollbar gets the full row count and the absolute position.
    panel_scrollbar(area, buf, rows.size(), visible, first);
    if (rows.empty() && area.height >= 3 && area.width > 2) {
        // A first start: say how to begin, and how to leave.
        term::Paragraph p;
        p.text = {Line("Press n to add a connection", fg(term::kDarkGray)),
                  Line("q quits, ? shows the keys", fg(term::kDarkGray))};
        p.wrap_trim = true;
        p.render(Rect{u16(area.x + 1), u16(area.y + 1), u16(area.width - 2), u16(area.height - 2)}, buf);
    }
}

}  // namespace ql::tui
