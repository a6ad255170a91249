/*
 * Edits the single input line of the folder prompt, submits it on Enter and drops it on Esc.
 */
#include "tui/key_handlers/dialogs.hpp"

#include <algorithm>

#include "tui/actions/folders.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

using term::Key;

void handle_folder_prompt_key(AppState& state, const term::KeyEvent& k) {
    // Without a prompt there is nothing to edit, so the modal is closed.
    if (!state.folder_prompt) {
        close_modal(state);
        return;
    }
    auto& p = *state.folder_prompt;
    // Keeps the offset within the text before it is edited.
    p.cursor = std::min(p.cursor, p.input.size());
    switch (k.code) {
        case Key::Esc:
            state.folder_prompt.reset();
            close_modal(state);
            set_status_message(state, "Cancelled");
            return;
        case Key::Enter: submit_folder_prompt(state); return;
        default: (void)edit_line(p.input, p.cursor, k); return;
    }
}

}  // namespace ql::tui
