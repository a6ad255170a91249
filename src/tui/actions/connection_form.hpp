// Opening the connection form: empty (in the selected folder) or on a saved connection.
#pragma once

#include <cstddef>

#include "tui/state/app_state.hpp"

namespace ql::tui {

void open_new_connection(AppState& state);
void open_edit_connection(AppState& state, std::size_t index);

}  // namespace ql::tui
