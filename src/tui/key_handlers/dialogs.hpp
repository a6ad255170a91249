// The keys of the dialogs: each handler lives in the file named after its dialog and
// calls the actions its answers confirm.
#pragma once

#include "lib/term/input.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

// The connection form (NewConnection, EditConnection).
void handle_connection_form_key(AppState& state, const term::KeyEvent& key);

// The one-line folder prompt: Enter creates, renames or moves, Esc cancels.
void handle_folder_prompt_key(AppState& state, const term::KeyEvent& key);
// The structure dialog; true when its action must run now.
[[nodiscard]] bool handle_schema_key(AppState& state, const term::KeyEvent& key);
// EditRow, AddRow and DeleteRow; true when the dialog is confirmed.
[[nodiscard]] bool handle_row_modal_key(AppState& state, const term::KeyEvent& key);

// The export, import and emptying dialogs (one table or many); true when the open one
// is confirmed (its action is then recorded in `pending_action` for the loop to run).
bool handle_transfer_key(AppState& state, const term::KeyEvent& key);

// The MongoDB or Redis question before destructive work: a yes runs its action at once.
void handle_nosql_confirm_key(AppState& state, const term::KeyEvent& key);
void handle_value_viewer_key(AppState& state, const term::KeyEvent& key);
// The MongoDB index list, and the small NoSQL forms (new Redis key, SCAN pattern, new
// index): a submitted form runs its action at once.
void handle_index_list_key(AppState& state, const term::KeyEvent& key);
void handle_nosql_form_key(AppState& state, const term::KeyEvent& key);
// The MongoDB and Redis export and import dialog; an accepted Enter records the run in
// `pending_action`.
void handle_nosql_transfer_key(AppState& state, const term::KeyEvent& key);

}  // namespace ql::tui
