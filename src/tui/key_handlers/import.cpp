/*
 * Handles the import dialog, where focus 0 is the file and focus 1 the table name. The file
 * field's completion sees the key first; True tells the caller to run the import.
 */
#include "tui/key_handlers/transfer_keys.hpp"

#include <algorithm>
#include <string>

#include "tui/actions/transfer.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui::transfer_keys {

bool import_key(AppState& state, const KeyEvent& k) {
    auto& im = *state.import_state;
    if (path_field_key(state, PathField{im.completion, im.file, im.cursor, im.focus == 0, false}, k)) {
        return false;
    }
    switch (k.code) {
        case Key::Enter:
            return confirmed(state);
        case Key::Up:
        case Key::Down:
        case Key::BackTab:
        case Key::Tab:
            hide(im.completion);
            im.focus = im.focus == 0 ? 1 : 0;
            // Both fields share one cursor, so it is set to the end of the newly focused text; an
            // offset from a long path could lie past a short table name.
            im.cursor = (im.focus == 0 ? im.file : im.table).size();
            return false;
        default:
            edit_field(&im.completion, im.focus == 0 ? im.file : im.table, im.cursor, k);
            return false;
    }
}

}  // namespace ql::tui::transfer_keys
