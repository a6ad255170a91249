/*
 * Handles one key of the batch truncate dialog in two stages: Enter with ticked tables asks for
 * confirmation, and while that question is open only y goes on to confirmed. There n or Esc merely
 * withdraws the question and returns to the list, whereas Esc in the list closes the dialog.
 */
#include "tui/key_handlers/transfer_keys.hpp"

#include <algorithm>
#include <string>

#include "tui/actions/transfer.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui::transfer_keys {

bool batch_truncate_key(AppState& state, const KeyEvent& k) {
    auto& st = *state.batch_truncate;
    if (st.progress) {
        return false;
    }
    if (st.confirm) {
        if (is_char(k, U'y')) {
            return confirmed(state);
        }
        if (is_char(k, U'n') || k.code == Key::Esc) {
            st.confirm.reset();
        }
        return false;
    }
    if (k.code == Key::Esc) {
        state.batch_truncate.reset();
        close_modal(state);
        return false;
    }
    if (k.code == Key::Enter) {
        if (!any_ticked(st.tables)) {
            return false;
        }
        ask_batch_truncate(state);
        return false;
    }
    checklist_key(st.tables, st.selected, st.scroll, k);
    return false;
}

}  // namespace ql::tui::transfer_keys
