// The keys no panel or dialog used: focus and tab changes, running, export and import,
// saving, new connection, panel sizes, help and quitting; and the aliases that turn one
// key into another before any handler sees it.
#pragma once

#include "lib/term/input.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

[[nodiscard]] term::KeyEvent normalize_key(const term::KeyEvent& key, Focus focus);
void handle_global_key(AppState& state, const term::KeyEvent& key);

}  // namespace ql::tui
