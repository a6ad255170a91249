/*
 * Handles the add, edit and delete dialogs of a result row. handle_row_modal_key returns true when
 * the user has confirmed, leaving the database work to its caller, and false while the dialog goes
 * on or has been cancelled. Text is edited directly in state.row_values.
 */
#include "tui/key_handlers/dialogs.hpp"

#include <algorithm>

#include "tui/state/text_edit.hpp"

namespace ql::tui {

using term::Key;

namespace {

// Columns are locked just while adding a row; in the edit dialog the same columns can be changed.
bool is_auto(const AppState& state, std::size_t field) {
    return state.modal == TuiModal::AddRow &&
           std::find(state.auto_columns.begin(), state.auto_columns.end(), field) != state.auto_columns.end();
}

// Steps to the next field that is not automatic, wrapping round. With 3 fields and field 2
// automatic, going forward from 1 skips 2 and lands on 0. The loop tries n times at most, so it
// ends with the focus unmoved if all are automatic. The row values must be present and not empty.
void focus_field(AppState& state, int direction) {
    const std::size_t n = state.row_values->size();
    std::size_t field = state.row_field;
    for (std::size_t tries = 0; tries < n; ++tries) {
        field = direction > 0 ? (field + 1) % n : (field == 0 ? n : field) - 1;
        if (!is_auto(state, field)) {
            state.row_field = field;
            break;
        }
    }
    state.row_cursor = (*state.row_values)[state.row_field].size();
}

}  // namespace

bool handle_row_modal_key(AppState& state, const term::KeyEvent& k) {
    if (state.modal == TuiModal::DeleteRow) {
        // Only "y" deletes: Enter is too easily pressed by habit.
        const bool plain = (k.mods & (term::kCtrl | term::kAlt)) == 0;
        if (k.code == Key::Char && k.ch == U'y' && plain) {
            return true;
        }
        // Keys other than these leave the question open.
        if (k.code == Key::Esc || (k.code == Key::Char && k.ch == U'n' && plain)) {
            close_modal(state);
            set_status_message(state, "Delete cancelled");
        }
        return false;
    }
    if (k.code == Key::Esc) {
        close_modal(state);
        return false;
    }
    if (!state.row_values || state.row_values->empty()) {
        return false;
    }
    auto& values = *state.row_values;
    // The check for an empty row above must come first, or size() - 1 would wrap round.
    state.row_field = std::min(state.row_field, values.size() - 1);
    auto& text = values[state.row_field];
    state.row_cursor = std::min(state.row_cursor, text.size());
    // The focus can start on an automatic field: the user can move away from it, but typing there
    // has no effect.
    const bool locked = is_auto(state, state.row_field);
    switch (k.code) {
        case Key::Enter: return true;
        case Key::Tab:
        case Key::Down: focus_field(state, 1); break;
        case Key::BackTab:
        case Key::Up: focus_field(state, -1); break;
        case Key::Home: state.row_cursor = 0; break;
        case Key::End: state.row_cursor = text.size(); break;
        default:
            // A field the server fills keeps its empty text.
            if (!locked) {
                (void)edit_line(text, state.row_cursor, k);
            }
            break;
    }
    return false;
}

}  // namespace ql::tui
