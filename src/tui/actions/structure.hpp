// The structure dialog: see a table's columns, add, change, rename or drop one.
#pragma once

#include "lib/term/input.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

void open_schema_dialog(AppState& state);
// True when the dialog's action must run now.
[[nodiscard]] bool handle_schema_key(AppState& state, const term::KeyEvent& key);
void apply_schema_dialog(AppState& state);

}  // namespace ql::tui
