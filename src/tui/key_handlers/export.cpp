/*
 * Handles the keys of the export dialog, where focus 0 is the format and focus 1 the path. A
 * pending overwrite question takes the key first, then the path field with its completion, then
 * the dialog's own keys, and what remains edits the path. True tells the caller to run the export.
 */
#include "tui/key_handlers/transfer_keys.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "tui/actions/transfer.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui::transfer_keys {

bool export_key(AppState& state, const KeyEvent& k) {
    auto& ex = *state.export_state;
    if (ex.confirm_overwrite) {
        // The question is withdrawn before the answer is read, so one key settles it and a new
        // Enter has to ask again.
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
            // Only a path that exists needs the extra answer; an empty one goes straight to
            // confirmed.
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
                // Left and Right both switch to the other format. The new extension can change the
                // path's length, so the cursor is put at its end.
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

}  // namespace ql::tui::transfer_keys
