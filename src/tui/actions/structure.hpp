// The structure dialog: see a table's columns, add, change, rename or drop one.
#pragma once

#include "tui/state/app_state.hpp"

namespace ql::tui {

void open_schema_dialog(AppState& state);
void apply_schema_dialog(AppState& state);

}  // namespace ql::tui
