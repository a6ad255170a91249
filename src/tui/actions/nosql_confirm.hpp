// What a yes to the MongoDB or Redis question before destructive work does.
#pragma once

#include "tui/state/app_state.hpp"

namespace ql::tui {

// The action of a confirmed NoSqlConfirm question, run at once.
void run_confirmed_nosql_action(AppState& state, NoSqlConfirmAction action);

}  // namespace ql::tui
