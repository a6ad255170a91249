/*
 * Handles one key of the batch export dialog, in a fixed order of precedence. A running export
 * ignores the key, an open question about existing files takes it next, then the folder field, and
 * only then Enter, Tab and the focused format or table list. The result is false unless confirmed
 * or answer_replace supplies it.
 */
#include "tui/key_handlers/transfer_keys.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "tui/actions/transfer.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui::transfer_keys {

bool batch_export_key(AppState& state, const KeyEvent& k) {
    auto& st = *state.batch_export;
    if (st.progress) {
        return false;
    }
    if (!st.existing_files.empty()) {
        // Cleared before the answer is handled, so the question takes a single key; a later Enter
        // looks at the folder again.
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
            // File names are built for the ticked tables only, and one that already exists is
            // enough to hold the export back until the next key answers.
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
            // The fields are 0 for the format, 1 for the folder and 2 for the tables. Going back
            // from 0 must wrap to 2 explicitly, as 0 - 1 would be no field.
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

}  // namespace ql::tui::transfer_keys
