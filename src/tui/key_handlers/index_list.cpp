/*
 * Drives the list of a MongoDB collection's indexes: it moves the selection and leads on to the
 * confirmation, the new-index form or a reload. Nothing is dropped here; the deletion travels as
 * an action inside the confirmation.
 */
#include "tui/key_handlers/dialogs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tui/key_handlers/plain_keys.hpp"
#include "tui/actions/nosql_dialogs.hpp"

namespace ql::tui {

using term::Key;
using term::KeyEvent;

void handle_index_list_key(AppState& state, const KeyEvent& k) {
    if (!state.nosql.index_list) {
        close_modal(state);
        return;
    }
    auto& list = *state.nosql.index_list;
    const std::size_t n = list.indexes.size();
    if (k.code == Key::Up || plain_char(k, U'k')) {
        if (n > 0) {
            // Wraps round: with three indexes, Up from 0 selects 2, and Down from 2 returns to 0.
            list.selected = list.selected == 0 ? n - 1 : list.selected - 1;
        }
    } else if (k.code == Key::Down || plain_char(k, U'j')) {
        if (n > 0) {
            list.selected = (list.selected + 1) % n;
        }
    } else if (plain_char(k, U'd') || k.code == Key::Delete) {
        // Also covers an empty list, where no selected value is below 0.
        if (list.selected < n) {
            const std::string& name = list.indexes[list.selected].name;
            // MongoDB does not allow the index on _id to be dropped, so no question is asked.
            if (name == "_id_") {
                set_status_message(state, "L'index _id_ ne se supprime pas");
            } else {
                // The question and its DropIndex action are stored before the modal changes, so
                // the confirmation has both when it takes over.
                state.nosql.confirm = NoSqlConfirmState{
                    fmt::format("Supprimer l'index {} de {}.{} ?", name, list.database, list.collection),
                    {},
                    nosql_action::DropIndex{list.database, list.collection, name}};
                state.modal = TuiModal::NoSqlConfirm;
            }
        }
    } else if (plain_char(k, U'n')) {
        state.nosql.form = new_index_form(list.database, list.collection);
        state.modal = TuiModal::NoSqlForm;
    } else if (plain_char(k, U'r')) {
        load_mongo_indexes(state);
    } else if (plain_char(k, U'q') || k.code == Key::Esc) {
        close_modal(state);
    }
}

}  // namespace ql::tui
