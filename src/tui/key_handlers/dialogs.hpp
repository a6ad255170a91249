// The keys of the dialogs: each handler lives in the file named after its dialog and
// calls the actions its answers confirm.
#pragma once

#include "lib/term/input.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

// The connection form (NewConnection, EditConnection).
void handle_connection_form_key(AppState& state, const term::KeyEvent& key);

// The MongoDB or Redis question before destructive work: a yes runs its action at once.
void handle_nosql_confirm_key(AppState& state, const term::KeyEvent& key);
void handle_value_viewer_key(AppState& state, const term::KeyEvent& key);

}  // namespace ql::tui
