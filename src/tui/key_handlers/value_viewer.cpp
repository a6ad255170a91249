/*
 * Scrolls the open value viewer by lines or by pages of 20, and closes it.
 */
#include "tui/key_handlers/dialogs.hpp"

#include <algorithm>

#include "tui/key_handlers/plain_keys.hpp"

namespace ql::tui {

using term::Key;
using term::KeyEvent;

void handle_value_viewer_key(AppState& state, const KeyEvent& k) {
    // A modal left open without its viewer has nothing to act on, so any key closes it.
    if (!state.nosql.value_viewer) {
        close_modal(state);
        return;
    }
    auto& v = *state.nosql.value_viewer;
    // The largest scroll puts the last line at the top; an empty value gives 0 instead of wrapping
    // below zero.
    const std::size_t last = v.lines.empty() ? 0 : v.lines.size() - 1;
    if (k.code == Key::Enter || k.code == Key::Esc || plain_char(k, U'q') || plain_char(k, U'v')) {
        state.nosql.value_viewer.reset();
        close_modal(state);
    } else if (k.code == Key::Down || plain_char(k, U'j')) {
        v.scroll = std::min(v.scroll + 1, last);
    } else if (k.code == Key::Up || plain_char(k, U'k')) {
        v.scroll = v.scroll > 0 ? v.scroll - 1 : 0;
    } else if (k.code == Key::PageDown) {
        v.scroll = std::min(v.scroll + 20, last);
    } else if (k.code == Key::PageUp) {
        v.scroll = v.scroll >= 20 ? v.scroll - 20 : 0;
    } else if (k.code == Key::Home) {
        v.scroll = 0;
    } else if (k.code == Key::End) {
        v.scroll = last;
    }
}

}  // namespace ql::tui
