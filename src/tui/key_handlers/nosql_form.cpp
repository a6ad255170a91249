/*
 * Drives the form in state.nosql.form: Enter submits it, Esc closes it, and Tab or the arrows move
 * the focus round its fields. A field with choices steps through them, while the others are edited
 * as text at form.cursor.
 */
#include "tui/key_handlers/dialogs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tui/actions/nosql_dialogs.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

using term::Key;
using term::KeyEvent;

void handle_nosql_form_key(AppState& state, const KeyEvent& k) {
    if (!state.nosql.form) {
        close_modal(state);
        return;
    }
    auto& form = *state.nosql.form;
    const std::size_t n = form.fields.size();
    switch (k.code) {
        case Key::Enter:
            submit_nosql_form(state);
            return;
        case Key::Down:
        case Key::Tab:
            // The focus wraps: with 3 fields, 2 goes on to 0. The cursor is shared by the fields,
            // so it is set again at each move.
            form.focus = (form.focus + 1) % n;
            form.cursor = form.fields[form.focus].value.size();
            return;
        case Key::Up:
        case Key::BackTab:
            form.focus = form.focus == 0 ? n - 1 : form.focus - 1;
            form.cursor = form.fields[form.focus].value.size();
            return;
        case Key::Esc:
            close_nosql_form(state);
            set_status_message(state, "Annulé");
            return;
        default:
            break;
    }
    auto& f = form.fields[form.focus];
    if (!f.choices.empty()) {
        if (k.code == Key::Left || k.code == Key::Right) {
            // A value that is not among the choices counts as index 0. With 3 choices, Left from 0
            // gives 3 - 1 = 2, the last one.
            const auto at = std::find(f.choices.begin(), f.choices.end(), f.value);
            std::size_t i = at == f.choices.end() ? 0 : static_cast<std::size_t>(at - f.choices.begin());
            i = k.code == Key::Right ? (i + 1) % f.choices.size() : (i == 0 ? f.choices.size() : i) - 1;
            f.value = f.choices[i];
        }
        return;
    }
    if (k.code == Key::Char && (k.mods & (term::kCtrl | term::kAlt)) != 0) {
        return;
    }
    edit_line(f.value, form.cursor, k);
}

}  // namespace ql::tui
