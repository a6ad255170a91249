// The database a MongoDB or Redis console works on: the tab's own choice, else the one
// the connection names.
#pragma once

#include <optional>
#include <string>

#include "tui/state/app_state.hpp"

namespace ql::tui {

[[nodiscard]] std::string console_scope(const AppState& state);
void set_console_scope(AppState& state, std::optional<std::string> scope);

}  // namespace ql::tui
