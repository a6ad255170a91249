/*
 * Turns keys in the connections panel into actions on the selected tree row, which is a folder
 * when selected_folder is set and otherwise the connection at selected_connection. Folding is
 * handled here by changing collapsed_folders, while connecting, editing and folder changes are
 * handed to other functions. Deleting a connection takes two keys: the first stores its index, and
 * answer_connection_delete judges the next.
 */
#include "tui/key_handlers/panels.hpp"

#include <variant>

#include <fmt/format.h>

#include "tui/key_handlers/plain_keys.hpp"
#include "tui/actions/connect.hpp"
#include "tui/actions/folders.hpp"
#include "tui/actions/connection_form.hpp"
#include "tui/state/connection_form.hpp"
#include "tui/state/tree.hpp"

namespace ql::tui {

using term::Key;
using term::KeyEvent;

bool handle_connections_key(AppState& state, const KeyEvent& k) {
    const bool folder = state.selected_folder.has_value();
    const auto toggle = [&] {
        // erase returns how many entries it removed; zero means that the folder was open, so it is
        // folded now.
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
            // On a connection Right has no effect, yet it still counts as handled.
            if (folder) {
                state.collapsed_folders.erase(*state.selected_folder);
            }
            return true;
        case Key::Left: {
            // The first Left folds an open folder; on a folded one, or on a connection, Left goes
            // to the parent instead.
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
            // Searches upwards from the row above for the nearest folder with a smaller depth,
            // passing over siblings. With depths 0, 1, 1, 2 and the last row current, row 2 is
            // chosen if it is a folder. A row at depth 0 has no parent and keeps the selection.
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
    // Keeps combinations such as Ctrl+d from being taken for the plain letters below.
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
    // On a folder e, m and r all open the rename prompt. On a connection e edits and m moves,
    // while r is left unhandled.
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
        // The prompt starts with the current path and a slash, for example "Prod/", so that typing
        // a name creates a subfolder; without a current folder it starts empty.
        const auto current = current_folder_path(state);
        open_folder_prompt(state, folder_prompt::NewFolder{}, current ? *current + "/" : std::string());
        return true;
    }
    // A folder is deleted at once, without the question asked for a connection.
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
    // Reset before the key is judged, so whatever the key, the question is answered just once.
    state.pending_delete_connection.reset();
    // The index is compared because delete_selected_connection works on the current selection: if
    // that has moved since the question, the connection is kept. Any other key keeps it too, and
    // is used up as the answer.
    if (k.code == Key::Char && k.ch == U'y' && !has(k, term::kCtrl) && index == state.selected_connection) {
        delete_selected_connection(state);
    } else {
        set_status_message(state, "Connection kept");
    }
    return true;
}

}  // namespace ql::tui
