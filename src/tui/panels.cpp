/*
 * Turns keys in the connection tree, the table tree, the query editor and the result grid into
 * changes of AppState, and runs queries. The handle_* functions return true when they used the key
 * and false to leave it to the caller. Table and result selections are indexes into unfiltered
 * lists, so they are checked against the rows shown before a key acts on them. Editor positions
 * are byte offsets into UTF-8 text. A run takes three steps: prepare_run copies what it needs out
 * of the state, execute_run works on that copy alone, and apply_run writes the outcome back
 * through store_result.
 */
#include "tui/panels.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/config/folders.hpp"
#include "engine/db/entra_interactive.hpp"
#include "engine/ops/query.hpp"
#include "engine/ops/rows.hpp"
#include "engine/services/text_fold.hpp"
#include "engine/sql/quoting.hpp"
#include "engine/sql/statements.hpp"
#include "tui/completion.hpp"
#include "tui/connect.hpp"
#include "tui/text_edit.hpp"
#include "tui/event_loop.hpp"
#include "tui/folders.hpp"
#include "tui/result_rows.hpp"
#include "tui/row_edit.hpp"
#include "tui/nosql.hpp"
#include "tui/nosql_edit.hpp"
#include "tui/nosql_transfer.hpp"
#include "tui/structure.hpp"
#include "tui/transfer.hpp"
#include "tui/tree.hpp"

namespace ql::tui {

namespace cfg = engine::config;
using term::Key;
using term::KeyEvent;

namespace {

bool has(const KeyEvent& k, std::uint8_t mod) { return (k.mods & mod) != 0; }
// Only Ctrl rules a character out. Shift shows in the character itself, so "t" and "T" are
// different commands.
bool is_char(const KeyEvent& k, char32_t c) { return k.code == Key::Char && k.ch == c && !has(k, term::kCtrl); }

// Indexes without a check, so query_tabs must never be empty and active_tab must stay below its
// size. The reference does not survive adding or erasing tabs.
cfg::QueryTab& active_tab(AppState& state) { return state.query_tabs[state.active_tab]; }

// Limits the stored position to the text: a cursor of 40 in a query of 12 bytes gives 12, so it
// can be used as an offset at once.
std::size_t active_cursor(const AppState& state) {
    const auto& tab = state.query_tabs[state.active_tab];
    return static_cast<std::size_t>(std::min<std::uint64_t>(tab.cursor_position, tab.query.size()));
}

// Without a connection the standard double quotes are used.
engine::sql::IdentifierQuotes quotes_of(const AppState& state) {
    if (state.active_connection) {
        return engine::sql::identifier_quotes(state.active_connection->db_type);
    }
    return engine::sql::IdentifierQuotes{'"', '"'};
}

// A closing quote inside the name is doubled so that it cannot end the identifier early: my"t
// becomes "my""t", and with square brackets a]b becomes [a]]b].
std::string quoted(std::string_view name, engine::sql::IdentifierQuotes q) {
    std::string out(1, q.open);
    for (const char c : name) {
        out += c;
        if (c == q.close) {
            out += c;
        }
    }
    out += q.close;
    return out;
}

// Lists the rows in display order as pairs of schema index and child. With schema 0 collapsed and
// schema 2 expanded showing its tables 1 and 4, the result is {0,0}, {2,0}, {2,2}, {2,5}.
std::vector<std::pair<std::size_t, std::size_t>> visible_table_rows(const AppState& state) {
    std::vector<std::pair<std::size_t, std::size_t>> rows;
    for (const auto& vs : visible_schemas(state)) {
        rows.emplace_back(vs.index, 0);
        if (state.schemas[vs.index].expanded) {
            for (const std::size_t t : vs.tables) {
                // Shifted by one because child 0 stands for the schema itself.
                rows.emplace_back(vs.index, t + 1);
            }
        }
    }
    return rows;
}

bool selection_visible(const AppState& state) {
    const auto rows = visible_table_rows(state);
    return std::find(rows.begin(), rows.end(), state.selected_table) != rows.end();
}

// Removes the selected text; returns it, or none without a selection.
std::optional<std::string> delete_selection(AppState& state) {
    // Copies of both ends, so they stay usable after the selection is cleared below. The anchor
    // can lie after the end when the selection was made backwards.
    auto [anchor, end] = state.editor_selection;
    if (!anchor || !end) {
        return std::nullopt;
    }
    auto& tab = active_tab(state);
    const std::size_t lo = std::min(*anchor, *end);
    const std::size_t hi = std::max(*anchor, *end);
    state.editor_selection = {};
    // A selection that no longer fits the text is dropped without touching the query.
    if (hi > tab.query.size()) {
        return std::nullopt;
    }
    std::string cut = tab.query.substr(lo, hi - lo);
    tab.query.erase(lo, hi - lo);
    tab.cursor_position = lo;
    tab.is_modified = true;
    return cut;
}

// Reads the selection without changing it. Two equal ends give an empty string, not none.
std::optional<std::string> selected_text(const AppState& state) {
    auto [anchor, end] = state.editor_selection;
    const auto& tab = state.query_tabs[state.active_tab];
    if (!anchor || !end || std::max(*anchor, *end) > tab.query.size()) {
        return std::nullopt;
    }
    const std::size_t lo = std::min(*anchor, *end);
    return tab.query.substr(lo, std::max(*anchor, *end) - lo);
}

void copy_to_clipboard(AppState& state, std::string text) {
    // The escape sequence is built first, because the next line moves the text away.
    state.clipboard_osc52 = osc52_copy(text);
    state.clipboard = std::move(text);
}

// Offset just after the last newline before p, or 0 on the first line: in "ab\ncd", p = 4 gives 3.
// A p beyond the text would make substr throw, so callers pass the limited cursor.
std::size_t line_start(std::string_view text, std::size_t p) {
    const auto nl = text.substr(0, p).rfind('\n');
    return nl == std::string_view::npos ? 0 : nl + 1;
}

// Offset of the next newline at or after p, or the text's size on the last line: in "ab\ncd", p =
// 1 gives 2 and p = 4 gives 5.
std::size_t line_end(std::string_view text, std::size_t p) {
    const auto nl = text.find('\n', p);
    return nl == std::string_view::npos ? text.size() : nl;
}

void delete_selected_connection(AppState& state) {
    const std::size_t index = state.selected_connection;
    if (index >= state.config.connections.size()) {
        return;
    }
    const std::string name = state.config.connections[index].name;
    // An attempt still under way for this connection is cancelled before its entry goes.
    if (state.connect_attempt && state.connect_attempt->config.name == name) {
        cancel_connect(state);
    }
    // A copy, because the entry is erased on the next line and its sign-in is then compared with
    // the connections that remain.
    const auto removed = state.config.connections[index];
    state.config.connections.erase(state.config.connections.begin() + static_cast<std::ptrdiff_t>(index));
    engine::db::forget_sign_in_if_unused(removed, state.config.connections);
    // Deleting the last of three leaves two entries, so index 2 steps back to 1. After the only
    // entry is deleted, the index stays 0.
    if (state.selected_connection > 0 && state.selected_connection >= state.config.connections.size()) {
        --state.selected_connection;
    }
    // The tree has one row less now, so the selection is set again from freshly built rows.
    const auto rows = connection_tree_rows(state);
    if (!rows.empty()) {
        select_tree_row(state, rows[find_tree_row(state, rows)]);
    }
    // The connection is gone from memory even if saving fails; the message then carries the error
    // too.
    const auto failed = save_config_reporting(state);
    const std::string message = fmt::format("Deleted connection: {}", name);
    set_status_message(state, failed ? fmt::format("{} — {}", message, *failed) : message);
}

// The first row the filter lets through at or after the selection, else the first one.
void keep_result_selection_visible(AppState& state) {
    if (state.result_filter.empty()) {
        return;  // every row shows
    }
    const auto& matching = matching_result_rows(state);
    // Binary search needs the matching rows in ascending order.
    if (matching.empty() || std::binary_search(matching.begin(), matching.end(), state.result_selected)) {
        return;
    }
    // With rows 2, 5 and 9 matching, a selection of 6 moves to 9, while 10 finds nothing after it
    // and goes back to 2.
    const auto next = std::lower_bound(matching.begin(), matching.end(), state.result_selected);
    state.result_selected = next != matching.end() ? *next : matching.front();
}

}  // namespace

// Builds the OSC 52 sequence, with which a program asks the terminal to set the clipboard,
// carrying the text in base64. "Hi" is sent as "SGk=".
std::string osc52_copy(std::string_view text) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "\x1b]52;c;";
    std::size_t i = 0;
    // Three bytes make 24 bits, which are cut into four groups of six. The loop stops with zero,
    // one or two bytes left over.
    for (; i + 2 < text.size(); i += 3) {
        // Without the casts, a byte above 127 could be negative and its sign bits would spoil the
        // neighbouring groups.
        const auto n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One byte left gives two characters and "==", so "H" becomes "SA==". Two bytes left give
    // three characters and one "=". A length divisible by three, zero included, needs neither.
    if (i + 1 == text.size()) {
        const auto n = static_cast<unsigned char>(text[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        const auto n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    // ESC and a backslash end the sequence.
    out += "\x1b\\";
    return out;
}

std::optional<std::string> delete_editor_selection(AppState& state) { return delete_selection(state); }

// Puts the cursor at the end and drops the selection, whose offsets belonged to the old text.
void replace_active_query(AppState& state, std::string text) {
    auto& tab = active_tab(state);
    tab.query = std::move(text);
    tab.cursor_position = tab.query.size();
    tab.is_modified = true;
    state.editor_selection = {};
}

// Reuses the active tab only if it is blank or still holds the last generated query unchanged.
// Anything else was typed or edited, so the new query opens in a tab of its own.
void show_generated_query(AppState& state, std::string text) {
    // A reference into the tab list: it must not be read after the push_back below, which may move
    // the tabs.
    const std::string& current = active_tab(state).query;
    const bool blank = std::all_of(current.begin(), current.end(),
                                   [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    if (!blank && current != state.last_generated_query) {
        // The new console works on the same database as the one it comes from.
        auto scope = active_tab(state).nosql_scope;
        // The number follows the count of tabs, so with two tabs open the new one is "Query 3".
        state.query_tabs.push_back(engine::config::QueryTab{fmt::format("Query {}", state.query_tabs.size() + 1), "",
                                                            0, false, std::nullopt, std::nullopt});
        state.query_tabs.back().nosql_scope = std::move(scope);
        state.active_tab = state.query_tabs.size() - 1;
    }
    // Stored before the text is moved, so that the next call can recognise it.
    state.last_generated_query = text;
    replace_active_query(state, std::move(text));
}

// Gives the quoted schema.table name, or none for a schema row, a collapsed schema or an index
// past either list. The selection {1, 3} names table 2 of schema 1.
std::optional<std::string> selected_table_name(const AppState& state) {
    const auto [schema, child] = state.selected_table;
    if (child == 0 || schema >= state.schemas.size() || !state.schemas[schema].expanded ||
        child - 1 >= state.schemas[schema].tables.size()) {
        return std::nullopt;
    }
    const auto q = quotes_of(state);
    return quoted(state.schemas[schema].name, q) + "." + quoted(state.schemas[schema].tables[child - 1], q);
}

bool handle_connections_key(AppState& state, const KeyEvent& k) {
    // A set selected_folder means the tree's selection is a folder; otherwise selected_connection
    // counts. The toggle below reads the folder unchecked, so it may only run when this is true.
    const bool folder = state.selected_folder.has_value();
    const auto toggle = [&] {
        // Erasing returns how many entries went: 0 means the folder was open, so it is collapsed
        // now.
        if (!state.collapsed_folders.erase(*state.selected_folder)) {
            state.collapsed_folders.insert(*state.selected_folder);
        }
    };
    switch (k.code) {
        case Key::Enter:
            if (folder) {
                toggle();
            } else {
                start_connect(state);
            }
            return true;
        case Key::Right:
            // Right only opens a folder. On a connection it does nothing, but the key still counts
            // as used.
            if (folder) {
                state.collapsed_folders.erase(*state.selected_folder);
            }
            return true;
        case Key::Left: {
            // Left closes an open folder first; on a closed folder or a connection it moves up to
            // the folder around it.
            if (folder && !state.collapsed_folders.contains(*state.selected_folder)) {
                state.collapsed_folders.insert(*state.selected_folder);
                return true;
            }
            const auto rows = connection_tree_rows(state);
            if (rows.empty()) {
                return true;
            }
            const std::size_t current = find_tree_row(state, rows);
            const std::size_t depth = std::visit([](const auto& r) { return r.depth; }, rows[current]);
            // Walks back to the nearest folder with a smaller depth, starting with the row before
            // the current one, since the index is lowered before its first use. With depths 0, 1,
            // 2 and the selection on the last row, it stops at the row of depth 1. At depth 0
            // there is no parent to look for.
            for (std::size_t i = current; depth > 0 && i-- > 0;) {
                if (const auto* f = std::get_if<FolderRow>(&rows[i]); f != nullptr && f->depth < depth) {
                    select_tree_row(state, rows[i]);
                    break;
                }
            }
            return true;
        }
        case Key::Char:
            break;
        default:
            return false;
    }
    // The letter commands below compare only the character, so combinations with Ctrl or Alt have
    // to leave here.
    if (has(k, term::kCtrl) || has(k, term::kAlt)) {
        return false;
    }
    if (k.ch == U' ') {
        if (folder) {
            toggle();
            return true;
        }
        return false;
    }
    if (k.ch == U'n') {
        open_new_connection(state);
        return true;
    }
    // On a folder, "e", "m" and "r" all rename it. On a connection, "e" edits, "m" moves it to a
    // folder, and "r" is left to the caller.
    if (k.ch == U'e' || k.ch == U'm' || (k.ch == U'r' && folder)) {
        if (folder) {
            open_folder_prompt(state, folder_prompt::RenameFolder{*state.selected_folder}, *state.selected_folder);
        } else if (state.selected_connection < state.config.connections.size()) {
            if (k.ch == U'e') {
                open_edit_connection(state, state.selected_connection);
            } else {
                const auto& c = state.config.connections[state.selected_connection];
                open_folder_prompt(state, folder_prompt::MoveConnection{c.name}, c.folder.value_or(""));
            }
        }
        return true;
    }
    if (k.ch == U'f') {
        // The prompt starts with the current folder's path and a slash, so a name typed after it
        // makes a subfolder.
        const auto current = current_folder_path(state);
        open_folder_prompt(state, folder_prompt::NewFolder{}, current ? *current + "/" : std::string());
        return true;
    }
    if (k.ch == U'd' && folder) {
        delete_selected_folder(state);
        return true;
    }
    if (k.ch == U'd') {
        if (!folder && state.selected_connection < state.config.connections.size()) {
            // Deleting is confirmed: the next key decides.
            state.pending_delete_connection = state.selected_connection;
            set_status_message(state,
                               fmt::format("Delete connection {}? Press y to delete, any other key to keep it",
                                           state.config.connections[state.selected_connection].name));
        }
        return true;
    }
    return false;
}

// The answer to "Delete connection …?"; true when the key was that answer.
bool answer_connection_delete(AppState& state, const KeyEvent& k) {
    if (!state.pending_delete_connection) {
        return false;
    }
    const std::size_t index = *state.pending_delete_connection;
    // Cleared before the key is looked at, so the question is over after one key whatever the
    // answer.
    state.pending_delete_connection.reset();
    // delete_selected_connection deletes the current selection, not this index, so both must still
    // agree. Otherwise "y" could remove a connection the question did not name.
    if (k.code == Key::Char && k.ch == U'y' && !has(k, term::kCtrl) && index == state.selected_connection) {
        delete_selected_connection(state);
    } else {
        set_status_message(state, "Connection kept");
    }
    return true;
}

void edit_table_filter(AppState& state, const KeyEvent& k) {
    // Leaving the field keeps its text, so the list stays filtered until Esc is pressed in the
    // tree itself.
    if (k.code == Key::Enter || k.code == Key::Esc) {
        state.table_filter_active = false;
        return;
    }
    if (edit_line(state.table_filter, state.table_filter_cursor, k) || k.code == Key::Backspace) {
        state.tables_scroll = 0;
        // Only typed characters fall back to the schema row. An editing key such as Backspace
        // keeps a selected table as long as it is shown.
        if (k.code == Key::Char) {
            state.selected_table.second = 0;
        }
        // The selection stays on a row the filtered list shows, so that the next key acts
        // on what is seen rather than on a schema the filter hides.
        if (!selection_visible(state)) {
            const auto rows = visible_table_rows(state);
            // If nothing matches, the selection stays where it was, on a row that is not shown;
            // handle_tables_key ignores Enter, Space and "h" in that state.
            if (!rows.empty()) {
                state.selected_table = {rows.front().first, 0};
            }
        }
    }
}

void open_selected_table_query(AppState& state) {
    const auto name = selected_table_name(state);
    if (!name) {
        return;
    }
    // Without a connection the engine is none, which equals neither type below, so the LIMIT form
    // is used.
    const auto engine = state.active_connection ? std::optional(state.active_connection->db_type) : std::nullopt;
    const bool tsql = engine == cfg::DbType::SQLServer || engine == cfg::DbType::Azure;
    // SQL Server has no LIMIT, so the row count goes into TOP there. Both forms fetch at most 100
    // rows.
    show_generated_query(state, tsql ? fmt::format("SELECT TOP 100 * FROM {};", *name)
                                     : fmt::format("SELECT * FROM {} LIMIT 100;", *name));
    state.focus = Focus::Editor;
}

// Tests keys in a fixed order: first the check that the row is shown, then the NoSQL handler, then
// the keys common to the engines.
bool handle_tables_key(AppState& state, const KeyEvent& k) {
    const bool acts = k.code == Key::Enter || is_char(k, U' ') || is_char(k, U'h');
    // Enter, Space and "h" would change or open a row the user cannot see, so they are used up
    // without effect.
    if (acts && !state.schemas.empty() && !selection_visible(state)) {
        return true;
    }
    if (is_nosql(current_engine(state)) && handle_nosql_tables_key(state, k)) {
        return true;
    }
    // Taken after the NoSQL handler has had its turn, and copied, so the code below keeps the row
    // the key was pressed on.
    const auto [schema, child] = state.selected_table;
    if (k.code == Key::Enter) {
        if (child > 0) {
            open_selected_table_query(state);
        } else if (schema < state.schemas.size()) {
            state.schemas[schema].expanded = !state.schemas[schema].expanded;
        }
        return true;
    }
    if (is_char(k, U' ')) {
        if (child == 0 && schema < state.schemas.size()) {
            state.schemas[schema].expanded = !state.schemas[schema].expanded;
        }
        return true;
    }
    if (k.code == Key::Esc) {
        if (state.table_filter.empty()) {
            return false;
        }
        // Clears text, cursor and scroll together, since the cursor must not point past the
        // emptied text.
        state.table_filter.clear();
        state.table_filter_cursor = 0;
        state.tables_scroll = 0;
        return true;
    }
    if (is_char(k, U'/')) {
        state.table_filter_active = true;
        state.table_filter_cursor = state.table_filter.size();
        return true;
    }
    if (is_char(k, U't')) {
        // The dialog needs an open connection and a table that can really be named, not just a
        // child above 0.
        if (state.connection && child > 0 && selected_table_name(state)) {
            open_truncate_confirm(state);
        } else {
            set_status_message(state, "Select a table first");
        }
        return true;
    }
    if (is_char(k, U'T')) {
        // Works from any row, because the batch dialog needs only a connection and at least one
        // schema.
        if (state.connection && !state.schemas.empty()) {
            open_batch_truncate(state);
        } else {
            set_status_message(state, "Not connected or no tables.");
        }
        return true;
    }
    if (is_char(k, U's')) {
        if (state.connection && child > 0 && selected_table_name(state)) {
            open_schema_dialog(state);
        } else {
            set_status_message(state, "Select a table first (not a schema)");
        }
        return true;
    }
    if (is_char(k, U'h')) {
        if (schema < state.schemas.size() && state.active_connection) {
            // The name is the key for the toggle, the saved list and the message, so it is copied
            // out once.
            const std::string name = state.schemas[schema].name;
            const bool was_hidden = is_hidden_schema(state, name);
            engine::config::set_schema_hidden(state.config.connections, state.active_connection->name, name,
                                              !was_hidden);
            // Keeps the open connection's list equal to the configuration's. If the connection has
            // no entry there, its own list is toggled directly, so hiding still works while it is
            // open.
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
                // While hidden schemas are shown, the row stays in the list and so does the
                // selection. Otherwise the row has just gone, and the first remaining row takes
                // over.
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
    if (is_char(k, U'H')) {
        state.show_hidden = !state.show_hidden;
        set_status_message(state, state.show_hidden ? "Showing hidden schemas" : "Hidden schemas are hidden");
        // Switching back can remove the selected schema's rows, so the selection moves off them. A
        // selection in a schema that is not hidden stays.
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

void cycle_table_selection(AppState& state, int direction) {
    const auto rows = visible_table_rows(state);
    if (rows.empty()) {
        // Nothing is shown, so the old selection is kept for when rows come back.
        return;
    }
    const auto found = std::find(rows.begin(), rows.end(), state.selected_table);
    std::size_t p = 0;
    if (found != rows.end()) {
        const auto i = static_cast<std::size_t>(found - rows.begin());
        // Going back from row 0 starts at rows.size(), so the subtraction gives the last row and
        // never drops below zero.
        p = direction > 0 ? (i + 1) % rows.size() : (i == 0 ? rows.size() : i) - 1;
    }
    state.selected_table = rows[p];
    // Scrolls just far enough to make the row the tenth of the window: row 15 with scroll 2 gives
    // scroll 6.
    if (p >= state.tables_scroll + 10) {
        state.tables_scroll = p < 9 ? 0 : p - 9;
    }
    if (p < state.tables_scroll) {
        state.tables_scroll = p;
    }
}

bool handle_editor_key(AppState& state, const KeyEvent& k) {
    auto& tab = active_tab(state);
    // The position before the key acts. Code that first removes a selection has to read the cursor
    // again.
    const std::size_t cursor = active_cursor(state);
    const bool ctrl = has(k, term::kCtrl);
    const bool shift = has(k, term::kShift);
    const bool selecting = state.editor_selection.first && state.editor_selection.second;
    // Starts a selection at the old cursor if there is none, then lets the second end follow the
    // cursor. Shift+Left twice from 5 gives {5, 4} and then {5, 3}, so the first end stays as the
    // anchor.
    const auto extend = [&](auto move) {
        if (!selecting) {
            state.editor_selection = {cursor, cursor};
        }
        move();
        state.editor_selection.second = static_cast<std::size_t>(tab.cursor_position);
    };
    switch (k.code) {
        case Key::Char: {
            // Ctrl together with Alt is not treated as a command; such a character is inserted as
            // text below.
            if (ctrl && !has(k, term::kAlt)) {
                switch (k.ch) {
                    case U' ':
                        refresh_completions(state);
                        return true;
                    case U'a':
                    case U'A':
                        state.editor_selection = {std::size_t{0}, tab.query.size()};
                        return true;
                    case U'c':
                    case U'C':
                        if (auto text = selected_text(state); text && selecting) {
                            // The message counts the characters before the text is moved into the
                            // clipboard.
                            set_status_message(state, fmt::format("Copied {} characters", base::char_count(*text)));
                            copy_to_clipboard(state, std::move(*text));
                        }
                        // With nothing selected the key is still used up, so the caller gets no
                        // chance to give it another meaning.
                        return true;
                    case U'x':
                    case U'X':
                        if (selecting) {
                            if (auto cut = delete_selection(state)) {
                                set_status_message(state, fmt::format("Cut {} characters", base::char_count(*cut)));
                                copy_to_clipboard(state, std::move(*cut));
                            }
                        }
                        return true;
                    case U'w':
                    case U'W': {
                        // One tab has to remain, because active_tab and active_cursor index the
                        // list without a check.
                        if (state.query_tabs.size() < 2) {
                            set_status_message(state, "Cannot close the last tab");
                            return true;
                        }
                        state.query_tabs.erase(state.query_tabs.begin() +
                                               static_cast<std::ptrdiff_t>(state.active_tab));
                        // Closing the last of three tabs leaves two, so index 2 becomes 1; closing
                        // an earlier one keeps the index, which now names the next tab. The
                        // reference `tab` must not be used after the erase.
                        state.active_tab = std::min(state.active_tab, state.query_tabs.size() - 1);
                        // The selection belongs to the closed tab.
                        state.editor_selection = {};
                        return true;
                    }
                    default:
                        return false;
                }
            }
            // Typing over a selection replaces it. The removal moves the cursor, so the insert
            // position is read anew below.
            delete_selection(state);
            std::string bytes;
            base::append_utf8(bytes, k.ch);
            const std::size_t at = active_cursor(state);
            tab.query.insert(at, bytes);
            // Advances by bytes, not characters: an "é" takes two bytes in UTF-8 and moves the
            // cursor by 2.
            tab.cursor_position = at + bytes.size();
            tab.is_modified = true;
            // An open suggestion list is rebuilt for the longer word; a closed one is not opened
            // by typing.
            if (state.completion_open) {
                refresh_completions(state);
            }
            return true;
        }
        case Key::Enter:
            if (ctrl) {
                // Only records the request; the query does not run inside the key handler.
                state.pending_run = RunRequest::AtCursor;
                return true;
            }
            // While the list is open, Enter takes the suggestion instead of breaking the line.
            if (state.completion_open) {
                accept_completion(state);
                return true;
            }
            tab.query.insert(cursor, "\n");
            tab.cursor_position = cursor + 1;
            tab.is_modified = true;
            close_completion(state);
            return true;
        case Key::Backspace:
        case Key::Delete:
            close_completion(state);
            // With a selection, both keys remove just that and no neighbouring character.
            if (selecting) {
                delete_selection(state);
            } else if (k.code == Key::Backspace && cursor > 0) {
                // Goes back to the start of the previous character, so one of several bytes is
                // removed whole.
                const std::size_t from = prev_boundary(tab.query, cursor);
                tab.query.erase(from, cursor - from);
                tab.cursor_position = from;
                tab.is_modified = true;
            } else if (k.code == Key::Delete && cursor < tab.query.size()) {
                // Delete removes what follows the cursor, so the position itself stays valid and
                // unchanged.
                tab.query.erase(cursor, next_boundary(tab.query, cursor) - cursor);
                tab.is_modified = true;
            }
            return true;
        case Key::Left:
        case Key::Right:
        case Key::Up:
        case Key::Down:
        case Key::Home:
        case Key::End: {
            // These two keys are left to the caller while suggestions are shown.
            if (state.completion_open && (k.code == Key::Left || k.code == Key::Right)) {
                return false;
            }
            if (state.completion_open && (k.code == Key::Up || k.code == Key::Down)) {
                const std::size_t n = state.completions.size();
                // An empty list must not reach the modulo. With three entries, Down from 2 wraps
                // to 0 and Up from 0 wraps to 2.
                if (n > 0) {
                    state.completion_index = k.code == Key::Down ? (state.completion_index + 1) % n
                                                                 : (state.completion_index == 0 ? n : state.completion_index) - 1;
                }
                return true;
            }
            const auto move = [&] {
                switch (k.code) {
                    case Key::Left: tab.cursor_position = prev_boundary(tab.query, cursor); break;
                    case Key::Right: tab.cursor_position = next_boundary(tab.query, cursor); break;
                    case Key::Up: cursor_line_up(state); break;
                    case Key::Down: cursor_line_down(state); break;
                    case Key::Home: tab.cursor_position = line_start(tab.query, cursor); break;
                    default: tab.cursor_position = line_end(tab.query, cursor); break;
                }
            };
            // The same move serves both cases: with Shift it runs inside extend, which notes the
            // old cursor before the move and the new one after it.
            if (shift) {
                extend(move);
            } else {
                // Home and End keep the selection; the arrows drop it.
                if (k.code != Key::Home && k.code != Key::End) {
                    state.editor_selection = {};
                }
                move();
            }
            return true;
        }
        // Each press undoes one thing: the open list first, then a selection; after that Esc
        // belongs to the caller.
        case Key::Esc:
            if (state.completion_open) {
                close_completion(state);
                return true;
            }
            // A refresh that has not shown its list yet is dropped, but nothing visible changed,
            // so the key is passed on as well.
            if (state.completion_refresh_pending) {
                close_completion(state);
                return false;
            }
            if (selecting) {
                state.editor_selection = {};
                return true;
            }
            return false;
        default:
            return false;
    }
}

// Enter and Esc leave the field with the filter still in force; handle_results_key clears it on a
// later Esc.
void edit_result_filter(AppState& state, const KeyEvent& k) {
    if (k.code == Key::Enter || k.code == Key::Esc) {
        state.result_filter_active = false;
        return;
    }
    if (edit_line(state.result_filter, state.result_filter_cursor, k) || k.code == Key::Backspace ||
        k.code == Key::Delete) {
        // The old offset counted rows of the former match, so the page starts at the top before
        // the selection is moved to a matching row.
        state.result_offset = 0;
        keep_result_selection_visible(state);
    }
}

bool handle_results_key(AppState& state, const KeyEvent& k) {
    if (state.connection_error) {
        // The error box hides the rows: no key acts on them unseen. Esc shows them again.
        if (k.code == Key::Esc) {
            state.connection_error.reset();
            return true;
        }
        switch (k.code) {
            case Key::Enter:
            case Key::Delete:
            case Key::Up:
            case Key::Down:
            case Key::Left:
            case Key::Right:
            case Key::Home:
            case Key::End:
            case Key::PageUp:
            case Key::PageDown: return true;
            case Key::Char:
                // Letters that would act on the hidden rows are used up; other characters, and
                // those with Ctrl or Alt, still reach the caller.
                return !has(k, term::kCtrl) && !has(k, term::kAlt) && std::u32string_view(U"dax/vjk").find(k.ch) !=
                                                                          std::u32string_view::npos;
            default: return false;
        }
    }
    const std::size_t columns = state.result ? state.result->columns.size() : 0;
    switch (k.code) {
        case Key::Right:
            // Stops with the last column at the left edge: four columns allow offsets 0 to 3.
            if (state.result && state.result_col_offset + 1 < columns) {
                ++state.result_col_offset;
            }
            return true;
        case Key::Left:
            if (state.result_col_offset > 0) {
                --state.result_col_offset;
            }
            return true;
        case Key::Home:
            if (has(k, term::kCtrl)) {
                // A jump far beyond the first row. One is added because the smallest long has no
                // positive counterpart, so negating it would overflow.
                page_result_selection(state, std::numeric_limits<long>::min() + 1);
            } else {
                state.result_col_offset = 0;
            }
            return true;
        case Key::End:
            if (has(k, term::kCtrl)) {
                page_result_selection(state, std::numeric_limits<long>::max());
            } else if (state.result) {
                state.result_col_offset = columns == 0 ? 0 : columns - 1;
            }
            return true;
        case Key::PageDown: page_result_selection(state, 1); return true;
        case Key::PageUp: page_result_selection(state, -1); return true;
        case Key::Esc:
            // Clears a filter first; without one, Esc is left to the caller.
            if (state.result_filter.empty()) {
                return false;
            }
            state.result_filter.clear();
            state.result_filter_cursor = 0;
            state.result_offset = 0;
            return true;
        default:
            break;
    }
    // These engines have their own actions for several keys. Those not taken here, such as "/", go
    // on to the common part below.
    if (is_nosql(current_engine(state))) {
        if (is_char(k, U'v')) {
            open_value_viewer(state);
            return true;
        }
        if (is_char(k, U'x')) {
            export_nosql_result(state);
            return true;
        }
        if (k.code == Key::Enter && !has(k, term::kCtrl)) {
            // The filter may have hidden the selected row, so the selection moves to a shown one
            // before the editor opens on it.
            keep_result_selection_visible(state);
            edit_nosql_value(state, false);
            return true;
        }
        if (is_char(k, U'a')) {
            edit_nosql_value(state, true);
            return true;
        }
        if (k.code == Key::Delete || is_char(k, U'd')) {
            keep_result_selection_visible(state);
            open_nosql_delete(state);
            return true;
        }
    }
    // Ctrl+Enter is not an edit; it falls through and is returned as unused.
    if (k.code == Key::Enter && !has(k, term::kCtrl)) {
        keep_result_selection_visible(state);
        open_edit_row(state);
        return true;
    }
    if (k.code == Key::Delete || is_char(k, U'd')) {
        // Done before the dialog opens, so the row to be deleted is one the filter shows.
        keep_result_selection_visible(state);
        open_delete_row(state);
        return true;
    }
    if (is_char(k, U'a')) {
        open_add_row(state);
        return true;
    }
    if (is_char(k, U'/')) {
        // Without a result there is nothing to filter, but the key is used up all the same.
        if (state.result) {
            state.result_filter_active = true;
            state.result_filter_cursor = state.result_filter.size();
        }
        return true;
    }
    return false;
}

// Replaces the shown result and everything derived from it, then gives the results panel the
// focus. The names and widths are read from the parameter, so they have to be worked out before it
// is moved into the state.
void store_result(AppState& state, engine::records::QueryResult result, std::optional<std::string> source) {
    // The new rows take the place of an earlier connection error.
    state.connection_error.reset();
    state.known_names.clear();
    state.column_widths.clear();
    for (std::size_t c = 0; c < result.columns.size(); ++c) {
        state.known_names.push_back(result.columns[c].name);
        std::size_t w = result.columns[c].name.size();
        // Measures at most the first 200 rows, so a large result does not slow this down.
        for (std::size_t r = 0; r < std::min<std::size_t>(200, result.rows.size()); ++r) {
            const auto row = result.rows[r];
            if (c < row.size()) {
                w = std::max(w, row[c].size());
            }
        }
        // Widths are byte lengths held between 25 and 30: a longest value of 8 gives 25 and one of
        // 120 gives 30.
        state.column_widths.push_back(static_cast<std::uint16_t>(std::clamp<std::size_t>(w, 25, 30)));
    }
    state.result = std::move(result);
    // Comes before matching_result_rows is read below, since its answer depends on the rows just
    // stored.
    result_rows_changed(state);
    state.result_sql = std::move(source);
    // Remembers which connection the rows came from. Without one, both fields are cleared so that
    // no earlier origin sticks to the new rows.
    if (state.connection) {
        state.result_connection_serial = state.connection_serial;
        state.result_connection_name = open_connection_name(state);
    } else {
        state.result_connection_serial.reset();
        state.result_connection_name.clear();
    }
    state.result_selected = 0;
    state.result_col_offset = 0;
    state.focus = Focus::Results;
    // A shorter result than the last one must not leave the page past its end.
    const std::size_t shown = matching_result_rows(state).size();
    // An offset of 40 with 12 matching rows becomes 11; with none it becomes 0.
    if (state.result_offset >= shown) {
        state.result_offset = shown == 0 ? 0 : shown - 1;
    }
    // Row 0, chosen above, may not pass a filter that is still set.
    keep_result_selection_visible(state);
}

// Returns none without marking the state busy when there is no connection. Otherwise busy stays
// set until apply_run clears it, so each job has to end there.
std::optional<RunJob> prepare_run(AppState& state, RunRequest kind) {
    if (!state.connection) {
        set_status_message(state, "Not connected. Select a connection and press Enter.");
        return std::nullopt;
    }
    // The job owns copies of the query text and the cursor, so later typing cannot change what is
    // run.
    RunJob job{kind, *state.connection, state.query_tabs[state.active_tab].query, active_cursor(state)};
    set_status_message(state, "Executing query...");
    state.busy = true;
    return job;
}

namespace {

// "statement 3/4 (statements 1-2 ran and were kept)", or the same of GO batches; what a
// rollback undid is named apart from what stayed.
std::string script_failure_place(const engine::ops::ScriptFailure& failure) {
    const bool batches = failure.unit == engine::ops::ScriptFailure::Unit::Batch;
    const std::string_view one = batches ? "batch" : "statement";
    const std::string many = batches ? "batches" : "statements";
    const std::string place = fmt::format("{} {}/{}", one, failure.position, failure.count);
    // If the first one failed, nothing ran before it and the place alone says enough.
    if (failure.position <= 1) {
        return place;
    }
    const std::size_t last = failure.position - 1;
    // "statement 2" or "statements 2-3".
    const auto span = [&](std::size_t from, std::size_t to) {
        return from == to ? fmt::format("{} {}", one, from) : fmt::format("{} {}-{}", many, from, to);
    };
    const std::size_t rolled_from = failure.rolled_back_from;
    // 0 means nothing was rolled back, and a value past the last finished one means none of those
    // was. All of them are then reported as kept.
    if (rolled_from == 0 || rolled_from > last) {
        return fmt::format("{} ({} ran and {} kept)", place, span(1, last), last == 1 ? "was" : "were");
    }
    std::string kept;
    // Statements before the rollback's start stayed. With a failure at 5 and a rollback from 3,
    // this part reads "statements 1-2 ran and were kept; ".
    if (rolled_from > 1) {
        kept = fmt::format("{} ran and {} kept; ", span(1, rolled_from - 1), rolled_from == 2 ? "was" : "were");
    }
    const bool single = rolled_from == last;
    // For a failure at 5 of 6 with a rollback from 3, the text ends with "statements 3-4 of its
    // transaction block were rolled back".
    if (failure.in_block) {
        return fmt::format("{} ({}{} of its transaction block {} rolled back)", place, kept, span(rolled_from, last),
                           single ? "was" : "were");
    }
    // Nothing was kept, so the rollback began at 1 and the span covers all that ran: a failure at
    // 3 names statements 1-2.
    if (kept.empty()) {
        return fmt::format("{} ({} ran; the transaction {} left open was rolled back)", place, span(1, last),
                           single ? "it" : "they");
    }
    return fmt::format("{} ({}{} ran in the transaction left open, which was rolled back)", place, kept,
                       span(rolled_from, last));
}

}  // namespace

// Uses only the job and the stop token, never AppState. Errors come back as a status without a
// result.
RunOutcome execute_run(const RunJob& job, std::stop_token stop) {
    RunOutcome out;
    const auto type = job.connection.db_type();
    const bool tsql = type == cfg::DbType::SQLServer || type == cfg::DbType::Azure;
    // Both helpers move `out` away, so their callers return the value at once and do not touch
    // `out` again.
    const auto fail = [&](std::string_view message) {
        // Error text can quote a connection URL, so passwords in URLs are taken out before it
        // reaches the status line.
        out.status = fmt::format("Query error: {}", without_url_passwords(message));
        return std::move(out);
    };
    const auto success = [&](engine::records::QueryResult result, std::optional<std::string> source) {
        // The counts are read before the next line moves the result.
        out.status = fmt::format("Query executed: {} rows in {}ms", result.rows.size(), result.execution_time_ms);
        out.result = std::move(result);
        out.source = std::move(source);
        return std::move(out);
    };
    if (job.kind == RunRequest::All) {
        if (std::all_of(job.text.begin(), job.text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; })) {
            return fail("Query is empty");
        }
        // Statement by statement in one session (batch by batch on SQL Server): servers
        // refuse several commands in one prepared statement.
        auto run = engine::ops::run_whole_script(std::nullopt, job.connection, job.text, stop);
        auto& outcomes = run.outcomes;
        // Text that is not blank can still yield nothing to run.
        if (outcomes.empty()) {
            return fail("Query is empty");
        }
        std::optional<std::size_t> shown;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            // The first failure ends the report, and results of earlier statements are not shown.
            // The place is named only when the script had at least two parts.
            if (!outcomes[i].result) {
                if (!run.failure || run.failure->count < 2) {
                    return fail(outcomes[i].result.error());
                }
                out.status = fmt::format("Query error in {}: {}", script_failure_place(*run.failure),
                                         without_url_passwords(outcomes[i].result.error()));
                return out;
            }
            // The last outcome with columns wins, so a SELECT followed by an UPDATE still shows
            // the SELECT's rows.
            if (!outcomes[i].result->columns.empty()) {
                shown = i;
            }
        }
        // If no statement returned columns, the last outcome supplies the row count and the time.
        const std::size_t pick = shown.value_or(outcomes.size() - 1);
        // The statement that gave the shown result is its source (the whole text on SQL
        // Server, whose batches are not split into statements here).
        std::optional<std::string> source = tsql || outcomes.size() == 1 ? job.text : outcomes[pick].sql;
        return success(std::move(*outcomes[pick].result), std::move(source));
    }
    const auto selection = engine::sql::statements_at_cursor(job.text, job.cursor, type);
    auto ran = engine::ops::run_script(std::nullopt, selection, job.connection, stop);
    if (!ran) {
        // A failed query gets the "Query error" prefix through fail; other errors bring a full
        // text of their own.
        if (const auto* failed = std::get_if<engine::ops::script::Failed>(&ran.error())) {
            return fail(failed->message);
        }
        out.status = without_url_passwords(engine::ops::cursor_query_error_text(ran.error()));
        return out;
    }
    if (auto* single = std::get_if<engine::ops::script::Single>(&*ran)) {
        std::optional<std::string> source;
        // The source is known only when the cursor picked one statement with text; otherwise the
        // result is stored without one.
        if (const auto* s = std::get_if<engine::sql::cursor::Single>(&selection); s != nullptr && !s->text.empty()) {
            source = s->text;
        }
        return success(std::move(single->result), std::move(source));
    }
    auto& block = std::get<engine::ops::script::Block>(*ran);
    // A block that returned no rows reports how many statements it ran instead.
    out.status = block.result.rows.empty()
                     ? fmt::format("Transaction committed: {} statements in {}ms", block.statement_count,
                                   block.result.execution_time_ms)
                     : fmt::format("Transaction committed: {} rows in {}ms", block.result.rows.size(),
                                   block.result.execution_time_ms);
    // No source is set for a block, so store_result clears the one of the previous result.
    out.result = std::move(block.result);
    return out;
}

// Clears busy on failure as well. Without a result, store_result is not called, so a failed run
// leaves the earlier rows in place.
void apply_run(AppState& state, RunOutcome outcome) {
    state.busy = false;
    set_status_message(state, outcome.status);
    if (outcome.result) {
        store_result(state, std::move(*outcome.result), std::move(outcome.source));
    }
}

}  // namespace ql::tui
