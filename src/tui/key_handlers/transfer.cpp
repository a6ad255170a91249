#include "tui/key_handlers/dialogs.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/services/export_import.hpp"
#include "engine/services/path_completion.hpp"
#include "tui/actions/transfer.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

namespace svc = engine::services;
using term::Key;
using term::KeyEvent;

namespace {

constexpr std::size_t kListWindow = 15;

bool is_char(const KeyEvent& k, char32_t c) {
    return k.code == Key::Char && k.ch == c && (k.mods & (term::kCtrl | term::kAlt)) == 0;
}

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

bool export_key(AppState& state, const KeyEvent& k) {
    auto& ex = *state.export_state;
    if (ex.confirm_overwrite) {
        ex.confirm_overwrite = false;
        return answer_replace(state, k, fmt::format("Export cancelled: {} kept", ex.path));
    }
    if (path_field_key(state, PathField{ex.completion, ex.path, ex.cursor, ex.focus == 1, false}, k)) {
        return false;
    }
    const auto other_field = [&] {
        hide(ex.completion);
        ex.focus = ex.focus == 0 ? 1 : 0;
        if (ex.focus == 1) {
            ex.cursor = ex.path.size();
        }
    };
    switch (k.code) {
        case Key::Enter:
            if (!ex.path.empty() && path_exists(ex.path)) {
                ex.confirm_overwrite = true;
                set_status_message(state, fmt::format("{} exists: press y to replace it", ex.path));
                return false;
            }
            return confirmed(state);
        case Key::Up:
        case Key::Down:
        case Key::BackTab:
        case Key::Tab:
            other_field();
            return false;
        case Key::Left:
        case Key::Right:
            if (ex.focus == 0) {
                ex.format = other_format(ex.format);
                svc::ExportPromptPath prompt{ex.path, ex.cursor};
                svc::set_export_extension(prompt, ex.format);
                ex.path = std::move(prompt.path);
                ex.cursor = ex.path.size();
                return false;
            }
            break;
        default:
            break;
    }
    if (ex.focus == 1) {
        edit_field(&ex.completion, ex.path, ex.cursor, k);
    }
    return false;
}

bool import_key(AppState& state, const KeyEvent& k) {
    auto& im = *state.import_state;
    if (path_field_key(state, PathField{im.completion, im.file, im.cursor, im.focus == 0, false}, k)) {
        return false;
    }
    switch (k.code) {
        case Key::Enter:
            return confirmed(state);
        case Key::Up:
        case Key::Down:
        case Key::BackTab:
        case Key::Tab:
            hide(im.completion);
            im.focus = im.focus == 0 ? 1 : 0;
            im.cursor = (im.focus == 0 ? im.file : im.table).size();
            return false;
        default:
            edit_field(&im.completion, im.focus == 0 ? im.file : im.table, im.cursor, k);
            return false;
    }
}

bool truncate_key(AppState& state, const KeyEvent& k) {
    // Emptying a table cannot be undone: only an explicit "y" confirms it.
    if (is_char(k, U'y')) {
        return confirmed(state);
    }
    if (is_char(k, U'n') || k.code == Key::Esc) {
        state.truncate_target.reset();
        state.truncate_rows.reset();
        close_modal(state);
        set_status_message(state, "Truncate cancelled");
    }
    return false;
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

bool batch_export_key(AppState& state, const KeyEvent& k) {
    auto& st = *state.batch_export;
    if (st.progress) {
        return false;
    }
    if (!st.existing_files.empty()) {
        st.existing_files.clear();
        return answer_replace(state, k, "Batch export cancelled: existing files kept");
    }
    const PathField folder{st.completion, st.folder, st.cursor, st.focus == 1, true};
    if (path_field_key(state, folder, k)) {
        return false;
    }
    const auto move_focus = [&](int to) {
        hide(st.completion);
        st.focus = to;
        if (to == 1) {
            st.cursor = st.folder.size();
        }
    };
    switch (k.code) {
        case Key::Enter: {
            if (!any_ticked(st.tables)) {
                set_status_message(state, "No tables selected for export");
                return false;
            }
            const auto ext = svc::export_format_extension(st.format);
            for (const auto& [schema, table] : ticked_tables(st.tables)) {
                const std::string name = svc::table_export_file_name(schema, table, ext);
                if (path_exists(std::filesystem::path(st.folder) / name)) {
                    st.existing_files.push_back(name);
                }
            }
            if (!st.existing_files.empty()) {
                set_status_message(state, fmt::format("{} file(s) exist in {}: press y to replace them",
                                                      st.existing_files.size(), st.folder));
                return false;
            }
            return confirmed(state);
        }
        case Key::Tab:
            move_focus((st.focus + 1) % 3);
            return false;
        case Key::BackTab:
            move_focus(st.focus == 0 ? 2 : st.focus - 1);
            return false;
        default:
            break;
    }
    if (st.focus == 0) {
        if (k.code == Key::Left || k.code == Key::Right) {
            st.format = other_format(st.format);
        }
        return false;
    }
    folder_or_list_key(folder, st.tables, st.selected, st.scroll, k);
    return false;
}

bool batch_import_key(AppState& state, const KeyEvent& k) {
    auto& st = *state.batch_import;
    if (st.progress) {
        return false;
    }
    const PathField folder{st.completion, st.folder, st.cursor, st.focus == 0, true};
    if (path_field_key(state, folder, k)) {
        return false;
    }
    switch (k.code) {
        case Key::Enter:
            if (!any_ticked(st.tables)) {
                set_status_message(state, "No tables selected for import");
                return false;
            }
            return confirmed(state);
        case Key::Tab:
        case Key::BackTab:
            // Two fields: either key goes to the other one.
            hide(st.completion);
            st.focus = st.focus == 0 ? 1 : 0;
            if (st.focus == 0) {
                st.cursor = st.folder.size();
            }
            return false;
        default:
            break;
    }
    // The ticks stay the user's: a new folder only changes which files are found.
    folder_or_list_key(folder, st.tables, st.selected, st.scroll, k);
    return false;
}

bool batch_truncate_key(AppState& state, const KeyEvent& k) {
    auto& st = *state.batch_truncate;
    if (st.progress) {
        return false;
    }
    if (st.confirm) {
        if (is_char(k, U'y')) {
            return confirmed(state);
        }
        if (is_char(k, U'n') || k.code == Key::Esc) {
            st.confirm.reset();
        }
        return false;
    }
    if (k.code == Key::Esc) {
        state.batch_truncate.reset();
        close_modal(state);
        return false;
    }
    if (k.code == Key::Enter) {
        if (!any_ticked(st.tables)) {
            return false;
        }
        ask_batch_truncate(state);
        return false;
    }
    checklist_key(st.tables, st.selected, st.scroll, k);
    return false;
}

}  // namespace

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
