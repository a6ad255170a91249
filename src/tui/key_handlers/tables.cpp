/*
 * Handles the keys of the schema and table tree: editing its filter, acting on the selected row
 * and moving the selection. A row is a pair of schema index and child, where child 0 is the
 * schema's own row and child n is its table n - 1. These indexes count the unfiltered lists, so a
 * filter or a hidden schema can leave the selection on a row that is not shown, and the code
 * compares it with visible_table_rows before it acts or moves. "/" opens the filter field, and
 * edit_table_filter closes it again.
 */
#include "tui/key_handlers/panels.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/config/folders.hpp"
#include "tui/key_handlers/plain_keys.hpp"
#include "tui/actions/console.hpp"
#include "tui/actions/folders.hpp"
#include "tui/actions/structure.hpp"
#include "tui/actions/transfer.hpp"
#include "tui/state/text_edit.hpp"
#include "tui/state/tree.hpp"

namespace ql::tui {

using term::Key;
using term::KeyEvent;

// Enter and Esc both only leave the field: the text stays and keeps narrowing the list. Emptying
// it takes another Esc, which handle_tables_key answers.
void edit_table_filter(AppState& state, const KeyEvent& k) {
    if (k.code == Key::Enter || k.code == Key::Esc) {
        state.table_filter_active = false;
        return;
    }
    // Backspace is tested besides the result of edit_line, so the list is brought up to date for
    // it whatever edit_line returns.
    if (edit_line(state.table_filter, state.table_filter_cursor, k) || k.code == Key::Backspace) {
        state.tables_scroll = 0;
        // A typed character moves the selection from a table up to its schema, so {2, 5} becomes
        // {2, 0}. Deleting characters leaves a table selected.
        if (k.code == Key::Char) {
            state.selected_table.second = 0;
        }
        // The selection stays on a row the filtered list shows, so that the next key acts
        // on what is seen rather than on a schema the filter hides.
        if (!selection_visible(state)) {
            const auto rows = visible_table_rows(state);
            if (!rows.empty()) {
                state.selected_table = {rows.front().first, 0};
            }
        }
    }
}

// Returns true when the key was used, even if it changed nothing, and false to leave it to the
// caller.
bool handle_tables_key(AppState& state, const KeyEvent& k) {
    const bool acts = k.code == Key::Enter || typed_char(k, U' ') || typed_char(k, U'h');
    // Without any schema there is no row to protect, so the key goes on to the handlers below.
    if (acts && !state.schemas.empty() && !selection_visible(state)) {
        return true;
    }
    // NoSQL engines get the key first; what their handler declines falls through to the shared
    // keys.
    if (is_nosql(current_engine(state)) && handle_nosql_tables_key(state, k)) {
        return true;
    }
    const auto [schema, child] = state.selected_table;
    if (k.code == Key::Enter) {
        if (child > 0) {
            open_selected_table_query(state);
        } else if (schema < state.schemas.size()) {
            state.schemas[schema].expanded = !state.schemas[schema].expanded;
        }
        return true;
    }
    if (typed_char(k, U' ')) {
        if (child == 0 && schema < state.schemas.size()) {
            state.schemas[schema].expanded = !state.schemas[schema].expanded;
        }
        return true;
    }
    // With no filter to clear, Esc is handed back to the caller.
    if (k.code == Key::Esc) {
        if (state.table_filter.empty()) {
            return false;
        }
        state.table_filter.clear();
        state.table_filter_cursor = 0;
        state.tables_scroll = 0;
        return true;
    }
    if (typed_char(k, U'/')) {
        state.table_filter_active = true;
        state.table_filter_cursor = state.table_filter.size();
        return true;
    }
    if (typed_char(k, U't')) {
        // A child above 0 is not enough: selected_table_name also gives nothing for a collapsed
        // schema or an index past its tables.
        if (state.connection && child > 0 && selected_table_name(state)) {
            open_truncate_confirm(state);
        } else {
            set_status_message(state, "Select a table first");
        }
        return true;
    }
    if (typed_char(k, U'T')) {
        if (state.connection && !state.schemas.empty()) {
            open_batch_truncate(state);
        } else {
            set_status_message(state, "Not connected or no tables.");
        }
        return true;
    }
    if (typed_char(k, U's')) {
        if (state.connection && child > 0 && selected_table_name(state)) {
            open_schema_dialog(state);
        } else {
            set_status_message(state, "Select a table first (not a schema)");
        }
        return true;
    }
    if (typed_char(k, U'h')) {
        if (schema < state.schemas.size() && state.active_connection) {
            const std::string name = state.schemas[schema].name;
            // Read before the configuration changes, because the new setting, the fallback below
            // and the message all depend on the old one.
            const bool was_hidden = is_hidden_schema(state, name);
            engine::config::set_schema_hidden(state.config.connections, state.active_connection->name, name,
                                              !was_hidden);
            // The open connection has its own copy of the hidden list. It is refreshed from the
            // configuration entry, or toggled by itself when no entry has that name.
            if (const auto* c = engine::config::find_connection(state.config.connections, state.active_connection->name)) {
                state.active_connection->hidden_schemas = c->hidden_schemas;
            } else {
                auto& list = state.active_connection->hidden_schemas;
                if (was_hidden) {
                    std::erase(list, name);
                } else {
                    list.push_back(name);
                }
            }
            const auto failed = save_config_reporting(state);
            std::string message;
            if (was_hidden) {
                message = fmt::format("Schema shown: {}", name);
            } else {
                // With hidden schemas not shown, this one has just left the list, so the selection
                // moves to the first row still there.
                if (!state.show_hidden) {
                    const auto rows = visible_table_rows(state);
                    if (!rows.empty()) {
                        state.selected_table = {rows.front().first, 0};
                    }
                    state.tables_scroll = 0;
                }
                message = fmt::format("Schema hidden: {} (H shows hidden schemas)", name);
            }
            // A failed save stays visible next to the change it did not keep.
            set_status_message(state, failed ? fmt::format("{} — {}", message, *failed) : message);
        }
        return true;
    }
    if (typed_char(k, U'H')) {
        state.show_hidden = !state.show_hidden;
        set_status_message(state, state.show_hidden ? "Showing hidden schemas" : "Hidden schemas are hidden");
        if (!state.show_hidden && schema < state.schemas.size() && is_hidden_schema(state, state.schemas[schema].name)) {
            const auto rows = visible_table_rows(state);
            if (!rows.empty()) {
                state.selected_table = {rows.front().first, 0};
            }
            state.tables_scroll = 0;
        }
        return true;
    }
    return false;
}

// Wraps at both ends: with 3 rows, going forward from row 2 gives 0 and going back from row 0
// gives 2. A selection that is not shown lands on the first row in either direction.
void cycle_table_selection(AppState& state, int direction) {
    const auto rows = visible_table_rows(state);
    if (rows.empty()) {
        return;
    }
    const auto found = std::find(rows.begin(), rows.end(), state.selected_table);
    std::size_t p = 0;
    if (found != rows.end()) {
        const auto i = static_cast<std::size_t>(found - rows.begin());
        p = direction > 0 ? (i + 1) % rows.size() : (i == 0 ? rows.size() : i) - 1;
    }
    state.selected_table = rows[p];
    // Keeps the row inside a window of ten: row 12 with scroll 0 sets the scroll to 3, which
    // covers rows 3 to 12.
    if (p >= state.tables_scroll + 10) {
        state.tables_scroll = p < 9 ? 0 : p - 9;
    }
    if (p < state.tables_scroll) {
        state.tables_scroll = p;
    }
}

}  // namespace ql::tui
