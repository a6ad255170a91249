/*
 * Takes the answer to the question held in state.nosql.confirm. A yes hands the stored action to
 * run_confirmed_nosql_action, a no drops it, and other keys leave the question open.
 */
#include "tui/key_handlers/dialogs.hpp"

#include <utility>
#include <variant>

#include "tui/actions/nosql_confirm.hpp"

namespace ql::tui {

using term::Key;
using term::KeyEvent;

void handle_nosql_confirm_key(AppState& state, const KeyEvent& k) {
    if (!state.nosql.confirm) {
        close_modal(state);
        return;
    }
    const bool yes = k.code == Key::Char && (k.mods & (term::kCtrl | term::kAlt)) == 0 &&
                     (k.ch == U'o' || k.ch == U'O' || k.ch == U'y' || k.ch == U'Y');
    // Enter counts as a no, so pressing it out of habit does not run the action.
    const bool no = k.code == Key::Enter || k.code == Key::Esc ||
                    (k.code == Key::Char && (k.mods & (term::kCtrl | term::kAlt)) == 0 && (k.ch == U'n' || k.ch == U'N'));
    if (no) {
        // Worked out before the reset below, which destroys the action it looks at.
        const bool back_to_list =
            std::holds_alternative<nosql_action::DropIndex>(state.nosql.confirm->action) && state.nosql.index_list;
        state.nosql.confirm.reset();
        if (back_to_list) {
            state.modal = TuiModal::IndexList;
        } else {
            close_modal(state);
        }
        set_status_message(state, "Annulé");
        return;
    }
    if (!yes) {
        return;
    }
    // The action is moved out and the slot emptied before it runs, so a new question raised
    // meanwhile is not wiped afterwards.
    auto confirm = std::move(*state.nosql.confirm);
    state.nosql.confirm.reset();
    run_confirmed_nosql_action(state, std::move(confirm.action));
}

}  // namespace ql::tui
