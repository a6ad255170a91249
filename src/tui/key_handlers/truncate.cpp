#include "tui/key_handlers/transfer_keys.hpp"

#include <algorithm>
#include <string>

#include "tui/actions/transfer.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui::transfer_keys {

bool truncate_key(AppState& state, const KeyEvent& k) {
    // Emptying a table cannot be undone: only an explicit "y" confirms it.
    if (is_char(k, U'y')) {
        return confirmed(state);
    }
    if (is_char(k, U'n') || k.code == Key::Esc) {
        state.truncate_target.reset();
        state.truncate_rows.reset();
        close_modal(state);
        set_status_message(state, "Truncate cancelled");
    }
    return false;
}

}  // namespace ql::tui::transfer_keys
