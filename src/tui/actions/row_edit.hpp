// Editing, adding and deleting one row of a result: the dialogs' keys and the actions
// they confirm (in debug mode the statement goes into the console instead).
#pragma once

#include "tui/state/app_state.hpp"

namespace ql::tui {

void open_edit_row(AppState& state);
void open_add_row(AppState& state);
void open_delete_row(AppState& state);
[[nodiscard]] std::optional<std::string> editable_result_table(const AppState& state);

void save_edited_row(AppState& state);
void insert_new_row(AppState& state);
void delete_selected_row(AppState& state);

}  // namespace ql::tui
