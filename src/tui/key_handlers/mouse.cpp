/*
 * Turns mouse clicks and wheel steps into focus, selection and scroll changes. A click arrives
 * with its target already resolved, and the type of the target chooses the branch; a double click
 * adds an action such as connecting or folding. The wheel resolves its own target from the hit
 * areas and treats an item and the background of its panel alike. Both work on the same selections
 * in the state as the keyboard.
 */
#include "tui/key_handlers/mouse.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "tui/actions/connect.hpp"
#include "tui/actions/console.hpp"
#include "tui/actions/row_edit.hpp"
#include "tui/state/editor_cursor.hpp"
#include "tui/state/result_rows.hpp"
#include "tui/state/tree.hpp"

namespace ql::tui {

// The click position matters only for editor text; the other targets carry their own index or
// path. A target type without a branch does nothing.
void handle_click(AppState& state, const HitTarget& target, const HitAreaList& hits, std::uint16_t click_col,
                  std::uint16_t click_row, bool double_click) {
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, hit::Connection>) {
                state.focus = Focus::Connections;
                // An index past the end of the list changes the focus but not the selection.
                if (t.index < state.config.connections.size()) {
                    // A selected folder is cleared so that it does not stay selected beside the
                    // connection.
                    state.selected_folder.reset();
                    state.selected_connection = t.index;
                    if (double_click) {
                        start_connect(state);
                    }
                }
            } else if constexpr (std::is_same_v<T, hit::Folder>) {
                state.focus = Focus::Connections;
                state.selected_folder = t.path;
                if (double_click) {
                    // Folding a folder on a double click.
                    if (!state.collapsed_folders.erase(t.path)) {
                        state.collapsed_folders.insert(t.path);
                    }
                }
            } else if constexpr (std::is_same_v<T, hit::Schema>) {
                state.focus = Focus::Tables;
                // The second number is a row within the schema: 0 is the schema's own line and
                // tables start at 1, which is why a click on table 0 stores 1 below.
                state.selected_table = {t.schema, 0};
                if (double_click && !is_nosql(current_engine(state)) && t.schema < state.schemas.size()) {
                    state.schemas[t.schema].expanded = !state.schemas[t.schema].expanded;
                }
            } else if constexpr (std::is_same_v<T, hit::Table>) {
                state.focus = Focus::Tables;
                state.selected_table = {t.schema, t.table + 1};
                if (double_click && !is_nosql(current_engine(state))) {
                    open_selected_table_query(state);
                }
            } else if constexpr (std::is_same_v<T, hit::EditorText>) {
                state.focus = Focus::Editor;
                if (const auto area = editor_text_area(hits)) {
                    auto& tab = state.query_tabs[state.active_tab];
                    // A click on or before the area's edge counts as 0 instead of wrapping the
                    // unsigned subtraction. With the area at y 5, a click on row 8 gives row 3.
                    const std::size_t row = click_row > area->y ? click_row - area->y : 0;
                    const std::size_t col = click_col > area->x ? click_col - area->x : 0;
                    tab.cursor_position = offset_at_visual_position(tab.query, row, col, area->width);
                }
            } else if constexpr (std::is_same_v<T, hit::Tab>) {
                state.focus = Focus::Editor;
                if (t.index < state.query_tabs.size()) {
                    if (t.index != state.active_tab) {
                        state.editor_selection = {};
                    }
                    state.active_tab = t.index;
                }
            } else if constexpr (std::is_same_v<T, hit::ResultRow>) {
                state.focus = Focus::Results;
                if (state.result && t.row < state.result->rows.size()) {
                    state.result_selected = t.row;
                    if (double_click && !is_nosql(current_engine(state))) {
                        open_edit_row(state);
                    }
                }
            } else if constexpr (std::is_same_v<T, hit::Panel>) {
                // A click on the results area is ignored while no results are shown; the other
                // panels always accept the focus.
                if (t.focus != Focus::Results || results_shown(state)) {
                    state.focus = t.focus;
                }
            }
        },
        target);
}

void handle_mouse_scroll(AppState& state, std::uint16_t col, std::uint16_t row, const HitAreaList& hits,
                         int direction) {
    const auto target = hit_test(hits, col, row);
    if (!target) {
        return;
    }
    const auto panel = std::get_if<hit::Panel>(&*target);
    const auto is = [&](Focus f) { return panel != nullptr && panel->focus == f; };
    // Moves by one row and stops at both ends: with a count of 3, scrolling down goes 0, 1, 2 and
    // stays at 2, and scrolling up from 0 stays at 0. With a count of 0, scrolling down leaves the
    // value as it was.
    const auto step = [&](std::size_t value, std::size_t count) -> std::size_t {
        if (direction < 0) {
            return value > 0 ? value - 1 : 0;
        }
        return count > 0 && value + 1 < count ? value + 1 : value;
    };
    if (std::holds_alternative<hit::Connection>(*target) || std::holds_alternative<hit::Folder>(*target) ||
        is(Focus::Connections)) {
        const auto rows = connection_tree_rows(state);
        state.connections_scroll = step(state.connections_scroll, rows.size());
        // A selection left above the first visible row is pulled down to it: with the offset at 4
        // and the selection on row 2, row 4 is selected. The second test keeps the index inside
        // the list.
        if (find_tree_row(state, rows) < state.connections_scroll && state.connections_scroll < rows.size()) {
            select_tree_row(state, rows[state.connections_scroll]);
        }
    } else if (std::holds_alternative<hit::Schema>(*target) || std::holds_alternative<hit::Table>(*target) ||
               is(Focus::Tables)) {
        std::size_t count = 0;
        for (const auto& vs : visible_schemas(state)) {
            // Each visible schema takes one line, plus its visible tables if expanded: one
            // expanded with three tables and one collapsed make 4 + 1 = 5. vs.index leads back to
            // the entry in state.schemas.
            count += 1 + (state.schemas[vs.index].expanded ? vs.tables.size() : 0);
        }
        state.tables_scroll = step(state.tables_scroll, count);
    } else if (std::holds_alternative<hit::EditorText>(*target) || std::holds_alternative<hit::Tab>(*target) ||
               is(Focus::Editor)) {
        if (direction < 0) {
            // The wheel moves the editor's cursor by a line instead of changing a scroll offset.
            cursor_line_up(state);
        } else {
            cursor_line_down(state);
        }
    } else if ((std::holds_alternative<hit::ResultRow>(*target) || is(Focus::Results)) && state.result) {
        // The offset counts matching rows; the selection is a row of the result. Compare
        // them in one index space, and select by row, never by offset.
        const auto& matching = matching_result_rows(state);
        state.result_offset = step(state.result_offset, matching.size());
        if (state.result_offset < matching.size()) {
            // Needs the matching rows in ascending order. With matches {2, 5, 9}, selected row 5
            // and offset 2, the position is 1, which is above the offset, so row 9 is selected. A
            // selected row that does not match takes the position of the next larger match.
            const auto selected_at = std::lower_bound(matching.begin(), matching.end(), state.result_selected);
            const auto position = static_cast<std::size_t>(selected_at - matching.begin());
            if (position < state.result_offset) {
                state.result_selected = matching[state.result_offset];
            }
        }
    }
}

}  // namespace ql::tui
