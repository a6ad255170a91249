#include "tui/key_handlers/dialogs.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tui/key_handlers/plain_keys.hpp"
#include "tui/actions/transfer.hpp"
#include "tui/key_handlers/transfer_keys.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

namespace transfer_keys {

bool is_char(const KeyEvent& k, char32_t c) { return plain_char(k, c); }

void hide(svc::PathCompletion& completion) {
    completion.visible = false;
    completion.candidates.clear();
    completion.selected = 0;
}

bool dropdown_shown(const svc::PathCompletion& completion) {
    return completion.visible && !completion.candidates.empty();
}

// Tab on a path field: cycle a shown list, else fill it from the file system.
void complete(svc::PathCompletion& completion, std::string_view text) {
    if (dropdown_shown(completion)) {
        completion.selected = (completion.selected + 1) % completion.candidates.size();
        return;
    }
    svc::complete_path_input(completion, text);
    completion.visible = !completion.candidates.empty();
}

// Enter on a shown list: the chosen candidate becomes the field.
void accept(svc::PathCompletion& completion, std::string& text, std::size_t& cursor) {
    if (auto taken = svc::take_selected_path_candidate(completion)) {
        text = std::move(*taken);
        cursor = text.size();
    }
    hide(completion);
}

// Esc: a shown suggestion list closes first, then the dialog.
void escape(AppState& state, svc::PathCompletion& completion) {
    if (dropdown_shown(completion)) {
        hide(completion);
    } else {
        close_modal(state);
    }
}

// The editing keys of one text field; the list is hidden first.
bool edit_field(svc::PathCompletion* completion, std::string& text, std::size_t& cursor, const KeyEvent& k) {
    if (completion != nullptr) {
        hide(*completion);
    }
    if (k.code == Key::Char && (k.mods & (term::kCtrl | term::kAlt)) != 0) {
        return false;
    }
    return edit_line(text, cursor, k);
}

// Up, Down, Space, "a" and "n" of a checklist; true when the key was one of them.
bool checklist_key(std::vector<TableChoice>& tables, std::size_t& selected, std::size_t& scroll, const KeyEvent& k) {
    if (k.code == Key::Up) {
        if (selected > 0) {
            --selected;
            scroll = std::min(scroll, selected);
        }
        return true;
    }
    if (k.code == Key::Down) {
        if (selected + 1 < tables.size()) {
            ++selected;
            if (selected >= scroll + kListWindow) {
                scroll = selected - (kListWindow - 1);
            }
        }
        return true;
    }
    if (is_char(k, U' ')) {
        if (selected < tables.size()) {
            tables[selected].ticked = !tables[selected].ticked;
        }
        return true;
    }
    if (is_char(k, U'a') || is_char(k, U'n')) {
        const bool tick = k.ch == U'a';
        for (auto& t : tables) {
            t.ticked = tick;
        }
        return true;
    }
    return false;
}

bool any_ticked(const std::vector<TableChoice>& tables) {
    return std::any_of(tables.begin(), tables.end(), [](const TableChoice& t) { return t.ticked; });
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool confirmed(AppState& state) {
    state.pending_action = state.modal;
    return true;
}

// The answer to "replace the existing file(s)?": only "y" goes on, any other key keeps them.
bool answer_replace(AppState& state, const KeyEvent& k, std::string_view kept) {
    if (is_char(k, U'y')) {
        return confirmed(state);
    }
    set_status_message(state, kept);
    return false;
}

svc::ExportFormat other_format(svc::ExportFormat format) {
    return format == svc::ExportFormat::Csv ? svc::ExportFormat::SqlInsert : svc::ExportFormat::Csv;
}

// The keys every transfer dialog gives its path field: Esc closes a shown list before the
// dialog, Enter takes the list's choice, Tab completes. False leaves the key to the dialog.
bool path_field_key(AppState& state, const PathField& field, const KeyEvent& k) {
    switch (k.code) {
        case Key::Esc:
            escape(state, field.completion);
            return true;
        case Key::Enter:
            if (field.focused && dropdown_shown(field.completion)) {
                accept(field.completion, field.text, field.cursor);
                return true;
            }
            return false;
        case Key::Tab:
            if (field.focused) {
                field.completion.folders_only = field.folders_only;
                complete(field.completion, field.text);
                return true;
            }
            return false;
        default:
            return false;
    }
}

// The folder field's and the table list's keys, shared by the batch export and import
// dialogs; Enter and Tab/BackTab, which differ, are the dialog's own.
void folder_or_list_key(PathField folder, std::vector<TableChoice>& tables, std::size_t& selected,
                        std::size_t& scroll, const KeyEvent& k) {
    if (folder.focused) {
        if (k.code != Key::Delete && k.code != Key::Up && k.code != Key::Down) {
            edit_field(&folder.completion, folder.text, folder.cursor, k);
        }
    } else if (k.code == Key::Up || k.code == Key::Down || k.code == Key::Char) {
        checklist_key(tables, selected, scroll, k);
    }
}

}  // namespace transfer_keys

using namespace transfer_keys;

bool handle_transfer_key(AppState& state, const KeyEvent& key) {
    switch (state.modal) {
        case TuiModal::Export:
            return state.export_state ? export_key(state, key) : false;
        case TuiModal::Import:
            return state.import_state ? import_key(state, key) : false;
        case TuiModal::Truncate:
            return truncate_key(state, key);
        case TuiModal::BatchExport:
            return state.batch_export ? batch_export_key(state, key) : false;
        case TuiModal::BatchImport:
            return state.batch_import ? batch_import_key(state, key) : false;
        case TuiModal::BatchTruncate:
            return state.batch_truncate ? batch_truncate_key(state, key) : false;
        default:
            return false;
    }
}

}  // namespace ql::tui
