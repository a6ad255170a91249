// What the keys of the export, import and emptying dialogs share: path fields with their
// suggestion list, table checklists and the replace question. Each dialog's keys are in
// the file named after it; `handle_transfer_key` (transfer.cpp) picks the open one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/services/export_import.hpp"
#include "engine/services/path_completion.hpp"
#include "lib/term/input.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui::transfer_keys {

namespace svc = engine::services;
using term::Key;
using term::KeyEvent;

inline constexpr std::size_t kListWindow = 15;

bool is_char(const KeyEvent& k, char32_t c);

void hide(svc::PathCompletion& completion);

bool dropdown_shown(const svc::PathCompletion& completion);

// Tab on a path field: cycle a shown list, else fill it from the file system.
void complete(svc::PathCompletion& completion, std::string_view text);

// Enter on a shown list: the chosen candidate becomes the field.
void accept(svc::PathCompletion& completion, std::string& text, std::size_t& cursor);

// Esc: a shown suggestion list closes first, then the dialog.
void escape(AppState& state, svc::PathCompletion& completion);

// The editing keys of one text field; the list is hidden first.
bool edit_field(svc::PathCompletion* completion, std::string& text, std::size_t& cursor, const KeyEvent& k);

// Up, Down, Space, "a" and "n" of a checklist; true when the key was one of them.
bool checklist_key(std::vector<TableChoice>& tables, std::size_t& selected, std::size_t& scroll, const KeyEvent& k);

bool any_ticked(const std::vector<TableChoice>& tables);

bool path_exists(const std::filesystem::path& path);

bool confirmed(AppState& state);

// The answer to "replace the existing file(s)?": only "y" goes on, any other key keeps them.
bool answer_replace(AppState& state, const KeyEvent& k, std::string_view kept);

svc::ExportFormat other_format(svc::ExportFormat format);

// A dialog's path or folder field, and whether it has the focus.
struct PathField {
    svc::PathCompletion& completion;
    std::string& text;
    std::size_t& cursor;
    bool focused;
    bool folders_only;
};

// The keys every transfer dialog gives its path field: Esc closes a shown list before the
// dialog, Enter takes the list's choice, Tab completes. False leaves the key to the dialog.
bool path_field_key(AppState& state, const PathField& field, const KeyEvent& k);

// The folder field's and the table list's keys, shared by the batch export and import
// dialogs; Enter and Tab/BackTab, which differ, are the dialog's own.
void folder_or_list_key(PathField folder, std::vector<TableChoice>& tables, std::size_t& selected,
                        std::size_t& scroll, const KeyEvent& k);

// The keys of each dialog; true when it is confirmed.
bool export_key(AppState& state, const KeyEvent& k);
bool import_key(AppState& state, const KeyEvent& k);
bool truncate_key(AppState& state, const KeyEvent& k);
bool batch_export_key(AppState& state, const KeyEvent& k);
bool batch_import_key(AppState& state, const KeyEvent& k);
bool batch_truncate_key(AppState& state, const KeyEvent& k);

}  // namespace ql::tui::transfer_keys
