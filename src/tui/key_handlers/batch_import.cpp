#include "tui/key_handlers/transfer_keys.hpp"

#include <algorithm>
#include <string>

#include "tui/actions/transfer.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui::transfer_keys {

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

}  // namespace ql::tui::transfer_keys
