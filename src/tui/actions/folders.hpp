// Folders of the connections panel: the one-line prompt that creates, renames and moves
// them (and puts a connection into one), deleting a folder, and saving with a report.
#pragma once

#include "tui/state/app_state.hpp"

namespace ql::tui {

void open_folder_prompt(AppState& state, FolderPromptKind kind, std::string initial);
// Creates, renames or moves what the prompt is about, with its text.
void submit_folder_prompt(AppState& state);
void delete_selected_folder(AppState& state);
// Writes the configuration; the failure text, or none.
std::optional<std::string> save_config_reporting(AppState& state);
// The selected folder, else the selected connection's folder.
[[nodiscard]] std::optional<std::string> current_folder_path(const AppState& state);

}  // namespace ql::tui
