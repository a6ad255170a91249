/*
 * Draws the tree of schemas and their tables as a scrolling list. The visible schemas are first
 * flattened into rows, each with its text, style and click target, then the window starting at
 * `tables_scroll` is cut out and given hit areas. Selection and targets use indexes into the full
 * schema and table lists, not screen places, so they hold under a filter or scrolling. The title
 * and scroll bar come last because they need the total number of rows.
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
#include "engine/nosql/redis/connection.hpp"
#include "tui/state/tree.hpp"

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace cfg = ql::engine::config;

namespace {

// Accepts "db" followed by digits only: "db0" and "db15" pass, "db" and "dbx" do not. The length
// test comes first, so the two-character prefix can be skipped without passing the end.
bool redis_db_name(std::string_view name) {
    if (name.size() < 3 || name.substr(0, 2) != "db") {
        return false;
    }
    return std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void draw_tables(term::Buffer& buf, Rect area, const AppState& state, HitAreaList& hits) {
    push_hit_area(hits, area, hit::Panel{Focus::Tables});
    const bool focused = panel_focused(state, Focus::Tables);
    Rect list_area = area;
    // The filter box stays while a filter is set, even after typing has ended, and takes three
    // rows from the list.
    if (state.table_filter_active || !state.table_filter.empty()) {
        const std::array cs{Constraint::length(3), Constraint::min(3)};
        const auto parts = term::split(area, Direction::Vertical, cs);
        draw_filter_box(buf, parts[0], state.table_filter, state.table_filter_cursor,
                        state.table_filter_active && focused);
        list_area = parts[1];
    }
    const auto engine = current_engine(state);
    const std::string kind = engine == cfg::DbType::MongoDB ? "Collections"
                             : engine == cfg::DbType::Redis ? "Clés"
                                                            : "Tables";
    // Text, style and target travel together, so cutting out the visible window cannot pair a row
    // with another row's target.
    struct RowDraw {
        std::string text;
        Style style;
        HitTarget target;
    };
    std::vector<RowDraw> rows;
    const bool typing = state.table_filter_active;
    for (const auto& vs : visible_schemas(state)) {
        // `vs.index` points into the full schema list and `vs.tables` holds indexes into that
        // schema's tables, so neither is a position in the filtered view.
        const auto& schema = state.schemas[vs.index];
        const bool hidden = is_hidden_schema(state, schema.name);
        std::string count;
        if (engine == cfg::DbType::Redis && redis_db_name(schema.name)) {
            // The keys listed by the database's browser, else the server's count.
            const auto db = engine::nosql::redis::parse_db_index(schema.name);
            // The number can be missing or zero, and the two differ. Without a browser and without
            // fetched counts no number is shown; once counts are there, a database absent from
            // them shows "(0 clés)".
            const auto browser = db ? state.nosql.redis_browsers.find(*db) : state.nosql.redis_browsers.end();
            if (browser != state.nosql.redis_browsers.end()) {
                count = fmt::format(" ({} clés)", browser->second.keys.size());
            } else if (db && state.nosql.redis_key_counts) {
                const auto known = state.nosql.redis_key_counts->find(*db);
                count = fmt::format(" ({} clés)",
                                    known == state.nosql.redis_key_counts->end() ? std::uint64_t{0} : known->second);
            }
        } else {
            // Without a filter this is the size of the whole schema, with one the number of tables
            // that match.
            count = fmt::format(" ({})", state.table_filter.empty() ? schema.tables.size() : vs.tables.size());
        }
        // The second part of the selection is 0 for the schema's own line and the table index plus
        // one for a table, so the table at index 2 is selected by 3. Nothing is marked while the
        // filter is being typed or the panel lacks focus.
        const bool schema_selected = focused && !typing && state.selected_table.first == vs.index &&
                                     state.selected_table.second == 0;
        Style s = fg(hidden ? term::kDarkGray : term::kYellow);
        if (schema_selected) {
            // The selected line replaces its colour altogether, so a hidden schema is then told
            // apart only by its "[hidden]" text. Selected tables below keep their grey.
            s = Style{}.with_bg(term::kDarkGray).with(term::kBold);
            s.fg = term::Color::reset();
        }
        rows.push_back({fmt::format("{} {}{}{}", schema.expanded ? "▼" : "▶", schema.name, count,
                                    hidden ? " [hidden]" : ""),
                        s, hit::Schema{vs.index}});
        // A closed schema adds just its own line, so scroll positions and totals count the lines
        // of the tree as it is currently opened.
        if (schema.expanded) {
            for (const std::size_t t : vs.tables) {
                const bool sel = focused && !typing && state.selected_table.first == vs.index &&
                                 state.selected_table.second == t + 1;
                Style ts = hidden ? fg(term::kDarkGray) : Style{};
                if (sel) {
                    ts = ts.with_bg(term::kDarkGray).with(term::kBold);
                }
                rows.push_back({"    " + schema.tables[t], ts, hit::Table{vs.index, t}});
            }
        }
    }
    // The borders take two rows: a height of 12 shows 10 lines.
    const std::size_t visible = list_area.height >= 2 ? list_area.height - 2u : 0u;
    const std::size_t first = state.tables_scroll;
    term::List list;
    if (list_area.height >= 3) {
        // The scroll position is used as it stands, and one past the last row gives an empty list.
        // With a scroll of 4, row 6 is drawn at the third line inside the border.
        for (std::size_t i = first; i < rows.size() && i < first + visible; ++i) {
            list.items.push_back({Line(rows[i].text), rows[i].style});
            push_hit_area(hits,
                          Rect{u16(list_area.x + 1), u16(list_area.y + 1 + (i - first)),
                               u16(list_area.width >= 2 ? list_area.width - 2 : 0), 1},
                          rows[i].target);
        }
    }
    const std::string suffix = state.table_filter.empty() ? "" : fmt::format(" [filtered: {}]", state.table_filter);
    std::string title;
    if (!state.connection) {
        title = " Tables (not connected) ";
    } else if (rows.size() <= visible && suffix.empty()) {
        title = engine == cfg::DbType::Redis ? " Clés [/ motif SCAN] " : fmt::format(" {} [/ to filter] ", kind);
    } else if (rows.size() <= visible) {
        title = fmt::format(" {}{} ", kind, suffix);
    } else {
        title = fmt::format(" {} [{}-{}/{}]{} ", kind, first + 1, std::min(first + visible, rows.size()), rows.size(),
                            suffix);
    }
    list.block = bordered(Line(title), focus_color(state, Focus::Tables));
    // The selection is already in the row styles, so the list state is passed on without one being
    // set.
    term::ListState ls;
    list.render(list_area, buf, ls);
    panel_scrollbar(list_area, buf, rows.size(), visible, first);
}

}  // namespace ql::tui
