/*
 * Changes the folder tree from the folder prompt or the selection, then saves the configuration.
 * Each change is made in state.config first; if that is refused, the error becomes the status and
 * nothing is saved. After a change, selected_folder and collapsed_folders are brought in line
 * where paths appeared, moved or went, since both refer to folders by their full path. report
 * comes last and joins the change's message with any save error.
 */
#include "tui/actions/folders.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/config/folders.hpp"

#include "tui/state/text_edit.hpp"

namespace ql::tui {

namespace cfg = engine::config;

namespace {

std::string trim(std::string_view s, std::string_view chars = " \t\r\n") {
    const auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) {
        return {};
    }
    // For "  ab " the first kept index is 2 and the last is 3, so two characters are taken.
    return std::string(s.substr(b, s.find_last_not_of(chars) - b + 1));
}

// Opens the folder and every ancestor, as one collapsed ancestor would still hide it: "a/b/c"
// clears "a", "a/b" and "a/b/c".
void expand_folder_path(AppState& state, std::string_view path) {
    for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
        state.collapsed_folders.erase(std::string(path.substr(0, at)));
    }
    state.collapsed_folders.erase(std::string(path));
}

// Makes the folder itself visible without changing whether it is collapsed; a top-level path has
// no parent to open.
void expand_parent(AppState& state, std::string_view path) {
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
        expand_folder_path(state, path.substr(0, slash));
    }
}

// The message of a change, with a failed save after it: the change is done in memory
// but not on disk, and the user must know.
void report(AppState& state, const std::string& message) {
    if (auto failed = save_config_reporting(state)) {
        set_status_message(state, fmt::format("{} — {}", message, *failed));
    } else {
        set_status_message(state, message);
    }
}

}  // namespace

// Needs folder_prompt to be set, as it is dereferenced unchecked. Every refusal returns before the
// prompt is reset, so it stays open with the typed text for another try.
void submit_folder_prompt(AppState& state) {
    auto& prompt = *state.folder_prompt;
    const std::string text = trim(prompt.input);
    std::string message;
    if (const auto* move = std::get_if<folder_prompt::MoveConnection>(&prompt.kind)) {
        const std::string name = move->connection;
        std::optional<std::string> target;
        // A folder made only for this move goes again when the move fails.
        cfg::AppConfig before = state.config;
        // Input of only slashes and blanks, such as "//", leaves the target empty, which moves the
        // connection to the root.
        if (!trim(trim(text, "/")).empty()) {
            target = text;
            if (!cfg::folder_exists(state.config, text)) {
                (void)cfg::create_folder(state.config, text);
            }
        }
        auto moved = cfg::set_connection_folder(state.config.connections, name, target);
        if (!moved) {
            state.config = std::move(before);
            set_status_message(state, moved.error());
            return;
        }
        const auto* connection = cfg::find_connection(state.config.connections, name);
        // Reads the folder back from the connection, so the message and the expanded path show
        // what was stored rather than what was typed.
        if (connection != nullptr && connection->folder) {
            expand_folder_path(state, *connection->folder);
            message = fmt::format("Moved {} to {}", name, *connection->folder);
        } else {
            message = fmt::format("Moved {} to the root", name);
        }
    } else if (std::holds_alternative<folder_prompt::NewFolder>(prompt.kind)) {
        auto created = cfg::create_folder(state.config, text);
        if (!created) {
            set_status_message(state, created.error());
            return;
        }
        expand_parent(state, *created);
        state.selected_folder = *created;
        message = fmt::format("Created folder: {}", *created);
    } else {
        const std::string old_path = std::get<folder_prompt::RenameFolder>(prompt.kind).path;
        auto target = cfg::normalize_folder_path(text);
        if (!target) {
            set_status_message(state, target.error());
            return;
        }
        if (auto moved = cfg::move_folder(state.config, old_path, *target); !moved) {
            set_status_message(state, moved.error());
            return;
        }
        // Carries the collapsed marks over to the new path: renaming "a/b" to "x" turns "a/b/c"
        // into "x/c". The slash in the prefix test keeps a sibling such as "a/bc" out of it.
        std::set<std::string> collapsed;
        for (const auto& path : state.collapsed_folders) {
            if (path == old_path || path.starts_with(old_path + "/")) {
                collapsed.insert(*target + path.substr(old_path.size()));
            } else {
                collapsed.insert(path);
            }
        }
        state.collapsed_folders = std::move(collapsed);
        expand_parent(state, *target);
        state.selected_folder = *target;
        message = fmt::format("Renamed folder {} to {}", old_path, *target);
    }
    // `prompt` refers into this optional, so the reset has to follow its last use.
    state.folder_prompt.reset();
    close_modal(state);
    report(state, message);
}

std::optional<std::string> current_folder_path(const AppState& state) {
    if (state.selected_folder) {
        return state.selected_folder;
    }
    if (state.selected_connection < state.config.connections.size()) {
        return state.config.connections[state.selected_connection].folder;
    }
    return std::nullopt;
}

// Returns the error text besides showing it, so that report can replace the status with one that
// also names the change.
std::optional<std::string> save_config_reporting(AppState& state) {
    if (auto saved = save_state_config(state); !saved) {
        const std::string text = fmt::format("Failed to save the configuration: {}", saved.error());
        set_status_message(state, text);
        return text;
    }
    return std::nullopt;
}

void open_folder_prompt(AppState& state, FolderPromptKind kind, std::string initial) {
    // Measured before `initial` is moved; the cursor starts at the end, at 7 for "work/db".
    const std::size_t cursor = initial.size();
    state.folder_prompt = FolderPromptState{std::move(kind), std::move(initial), cursor};
    state.modal = TuiModal::FolderPrompt;
}

void delete_selected_folder(AppState& state) {
    if (!state.selected_folder) {
        return;
    }
    // A copy, because selected_folder is reassigned below while the path is still needed for the
    // message.
    const std::string path = *state.selected_folder;
    if (auto deleted = cfg::delete_folder(state.config, path); !deleted) {
        set_status_message(state, deleted.error());
        return;
    }
    // Marks left behind would make a folder created later under the same path start out collapsed.
    std::erase_if(state.collapsed_folders,
                  [&](const std::string& p) { return p == path || p.starts_with(path + "/"); });
    // The selection moves to the parent: deleting "a/b" selects "a", and deleting "a" leaves no
    // folder selected.
    if (const auto slash = path.rfind('/'); slash != std::string::npos) {
        state.selected_folder = path.substr(0, slash);
    } else {
        state.selected_folder.reset();
    }
    report(state, fmt::format("Deleted folder: {}", path));
}

}  // namespace ql::tui
