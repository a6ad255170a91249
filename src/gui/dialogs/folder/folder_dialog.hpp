// The folder dialog: a folder name typed to create a folder, rename one, or create one and
// move a connection into it; confirming changes the configuration or says why not.
#pragma once

#include "engine/config/config.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ql::gui::dialogs {

enum class FolderDialogKind : std::uint8_t { Create, Rename, CreateAndMove };

struct FolderDialog {
    FolderDialogKind kind = FolderDialogKind::Create;
    // Create: the parent folder (empty = root); Rename: the folder's path; CreateAndMove:
    // the connection to move.
    std::string context;
    std::string name;
    std::optional<std::string> error;
    bool focus_pending = true;
};

[[nodiscard]] FolderDialog open_folder_dialog(FolderDialogKind kind, std::string context);
[[nodiscard]] std::string_view folder_dialog_title(FolderDialogKind kind);
[[nodiscard]] std::string_view folder_dialog_button(FolderDialogKind kind);
[[nodiscard]] std::string folder_dialog_message(const FolderDialog& dialog);
[[nodiscard]] std::string join_folder_path(std::string_view parent, std::string_view name);

// Applies the dialog to the configuration: the new or renamed folder's path on success,
// else the message, with the configuration as it was.
[[nodiscard]] std::expected<std::string, std::string> confirm_folder(engine::config::AppConfig& config,
                                                                     const FolderDialog& dialog);

}  // namespace ql::gui::dialogs
