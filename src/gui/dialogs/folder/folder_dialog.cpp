/*
 * Holds the folder dialog's state, its wording and the change it makes to the configuration. One
 * context string serves the three kinds, as a parent folder, a folder path or a connection name,
 * so each function reads it according to the kind. confirm_folder first normalizes the typed name,
 * then creates, renames, or creates and moves, passing on the first error it meets.
 */
#include "gui/dialogs/folder/folder_dialog.hpp"

#include "engine/config/folders.hpp"

#include <fmt/format.h>

namespace ql::gui::dialogs {

FolderDialog open_folder_dialog(FolderDialogKind kind, std::string context) {
    FolderDialog dialog;
    dialog.kind = kind;
    // Renaming starts from the last part of the path, read here before context is moved from
    // below.
    if (kind == FolderDialogKind::Rename) {
        dialog.name = engine::config::folder_leaf_name(context);
    }
    dialog.context = std::move(context);
    return dialog;
}

std::string_view folder_dialog_title(FolderDialogKind kind) {
    return kind == FolderDialogKind::Rename ? "Renommer le dossier" : "Nouveau dossier";
}

std::string_view folder_dialog_button(FolderDialogKind kind) {
    switch (kind) {
        case FolderDialogKind::Create: return "Créer";
        case FolderDialogKind::Rename: return "Renommer";
        case FolderDialogKind::CreateAndMove: break;
    }
    return "Créer et déplacer";
}

std::string folder_dialog_message(const FolderDialog& dialog) {
    if (dialog.kind == FolderDialogKind::Create && !dialog.context.empty()) {
        return fmt::format("Dans « {} ». « / » crée des sous-dossiers.", dialog.context);
    }
    if (dialog.kind == FolderDialogKind::Rename) {
        // A folder at the root has no parent to name and falls through to the general hint.
        if (auto parent = engine::config::parent_folder(dialog.context); !parent.empty()) {
            return fmt::format("Dans « {} ».", parent);
        }
    }
    return "« / » sépare les sous-dossiers (ex. Clients/ACME).";
}

std::string join_folder_path(std::string_view parent, std::string_view name) {
    // An empty parent is the root, so no leading slash is added.
    return parent.empty() ? std::string(name) : fmt::format("{}/{}", parent, name);
}

std::expected<std::string, std::string> confirm_folder(engine::config::AppConfig& config, const FolderDialog& dialog) {
    auto path = engine::config::normalize_folder_path(dialog.name);
    if (!path) {
        return std::unexpected(path.error());
    }
    switch (dialog.kind) {
        case FolderDialogKind::Create: {
            // The typed name may hold several levels: "ACME/Prod" under "Clients" gives
            // "Clients/ACME/Prod".
            auto created = engine::config::create_folder(config, join_folder_path(dialog.context, *path));
            if (!created) {
                return std::unexpected(created.error());
            }
            return *created;
        }
        case FolderDialogKind::Rename: {
            // Only the last part is replaced: "Clients/ACME" renamed to "Globex" becomes
            // "Clients/Globex".
            const auto target = join_folder_path(engine::config::parent_folder(dialog.context), *path);
            if (auto moved = engine::config::move_folder(config, dialog.context, target); !moved) {
                return std::unexpected(moved.error());
            }
            return target;
        }
        case FolderDialogKind::CreateAndMove: break;
    }
    // A failed move must not leave behind the folder made for it, to be saved later.
    const auto folders_before = config.folders;
    // A folder that is already there is used as it stands, and the connection just moves in.
    if (!engine::config::folder_exists(config, *path)) {
        if (auto created = engine::config::create_folder(config, *path); !created) {
            return std::unexpected(created.error());
        }
    }
    // Here context is the name of the connection, which may no longer exist.
    if (auto moved = engine::config::set_connection_folder(config.connections, dialog.context, *path); !moved) {
        config.folders = folders_before;
        return std::unexpected(moved.error());
    }
    return *path;
}

}  // namespace ql::gui::dialogs
