/*
 * Carries out the action of a confirmed question, with one branch for each type the variant may
 * hold.
 */
#include "tui/actions/nosql_confirm.hpp"

#include <type_traits>
#include <variant>

#include "tui/actions/nosql.hpp"
#include "tui/actions/nosql_dialogs.hpp"
#include "tui/actions/nosql_edit.hpp"

namespace ql::tui {

void run_confirmed_nosql_action(AppState& state, NoSqlConfirmAction action) {
    std::visit(
        [&](auto& chosen) {
            using T = std::decay_t<decltype(chosen)>;
            if constexpr (std::is_same_v<T, nosql_action::RunScript>) {
                // Closed here because run_nosql_command leaves the modal alone; clear_collection
                // and flush_db close it themselves.
                close_modal(state);
                run_nosql_command(state, chosen.text, chosen.range);
            } else if constexpr (std::is_same_v<T, nosql_action::ClearCollection>) {
                clear_collection(state, chosen);
            } else if constexpr (std::is_same_v<T, nosql_action::FlushDb>) {
                flush_db(state, chosen.db);
            } else if constexpr (std::is_same_v<T, nosql_action::DropIndex>) {
                drop_mongo_index(state, chosen.database, chosen.collection, chosen.name);
            } else {
                // Takes the alternatives not named above; the row comes from the state, not from
                // the action.
                delete_nosql_row(state);
            }
        },
        action);
}

}  // namespace ql::tui
