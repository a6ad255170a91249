/*
 * Turns a key pressed in the query editor into an edit, a cursor move, a selection change, a
 * completion step or the closing of a tab. Positions are byte offsets into the active tab's UTF-8
 * text, so single-character moves and deletions go through prev_boundary and next_boundary. The
 * selection is a pair of such offsets shared through the state: the first end is the anchor, the
 * second follows the cursor. An open completion list takes Enter, Up, Down and Esc before the text
 * does. Running a query is only requested here, through pending_run.
 */
#include "tui/key_handlers/panels.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "tui/key_handlers/plain_keys.hpp"
#include "tui/actions/completion.hpp"
#include "tui/actions/console.hpp"
#include "tui/state/editor_cursor.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

using term::Key;
using term::KeyEvent;

namespace {

// The index is not checked, so active_tab must stay below the number of tabs. The reference does
// not survive an erase or insert in query_tabs.
engine::config::QueryTab& active_tab(AppState& state) { return state.query_tabs[state.active_tab]; }

}  // namespace

// True means the key was used, even if there was nothing to do, as for Ctrl+C without a selection;
// false leaves it to another handler.
bool handle_editor_key(AppState& state, const KeyEvent& k) {
    auto& tab = active_tab(state);
    // Read before any edit, so it is stale once a selection has been deleted; the typing branch
    // reads the cursor again for that reason.
    const std::size_t cursor = active_cursor(state);
    const bool ctrl = has(k, term::kCtrl);
    const bool shift = has(k, term::kShift);
    const bool selecting = state.editor_selection.first && state.editor_selection.second;
    // Without a selection, the anchor becomes the cursor's place before the move; afterwards only
    // the second end changes. From offset 3 in ASCII text, Shift+Right twice gives {3, 4} and then
    // {3, 5}, while Shift+Left gives {3, 2}, so the ends may be in descending order.
    const auto extend = [&](auto move) {
        if (!selecting) {
            state.editor_selection = {cursor, cursor};
        }
        move();
        state.editor_selection.second = static_cast<std::size_t>(tab.cursor_position);
    };
    switch (k.code) {
        case Key::Char: {
            // Ctrl together with Alt is no shortcut here and falls through to typing, so a
            // character that a terminal reports with both modifiers, as AltGr may be, is still
            // inserted.
            if (ctrl && !has(k, term::kAlt)) {
                switch (k.ch) {
                    case U' ':
                        refresh_completions(state);
                        return true;
                    case U'a':
                    case U'A':
                        state.editor_selection = {std::size_t{0}, tab.query.size()};
                        return true;
                    case U'c':
                    case U'C':
                        if (auto text = selected_editor_text(state); text && selecting) {
                            // The characters are counted before the text is moved into the
                            // clipboard call; the other way round would count a moved-from string.
                            set_status_message(state, fmt::format("Copied {} characters", base::char_count(*text)));
                            copy_to_clipboard(state, std::move(*text));
                        }
                        return true;
                    case U'x':
                    case U'X':
                        if (selecting) {
                            if (auto cut = delete_editor_selection(state)) {
                                set_status_message(state, fmt::format("Cut {} characters", base::char_count(*cut)));
                                copy_to_clipboard(state, std::move(*cut));
                            }
                        }
                        return true;
                    case U'w':
                    case U'W': {
                        // One tab has to remain, because the active tab is indexed without a check
                        // on every key.
                        if (state.query_tabs.size() < 2) {
                            set_status_message(state, "Cannot close the last tab");
                            return true;
                        }
                        // The erase invalidates `tab`, so this branch returns without touching it
                        // again.
                        state.query_tabs.erase(state.query_tabs.begin() +
                                               static_cast<std::ptrdiff_t>(state.active_tab));
                        // Closing the last of three tabs (index 2) leaves two, and min(2, 1)
                        // selects index 1. Closing an earlier one keeps the index, which now names
                        // the tab that followed it.
                        state.active_tab = std::min(state.active_tab, state.query_tabs.size() - 1);
                        // The selection belongs to the closed tab.
                        state.editor_selection = {};
                        return true;
                    }
                    default:
                        // Other Ctrl chords are handed on, which is how Ctrl+S or Ctrl+T reach the
                        // global handler.
                        return false;
                }
            }
            // Typing replaces the selection. The deletion has to come before the insert position
            // is read, since the old offset could lie past the end of the shortened text.
            delete_editor_selection(state);
            std::string bytes;
            base::append_utf8(bytes, k.ch);
            const std::size_t at = active_cursor(state);
            tab.query.insert(at, bytes);
            // The cursor advances by encoded bytes, not by one: é takes two bytes in UTF-8, so
            // typing it at offset 4 leaves the cursor at 6.
            tab.cursor_position = at + bytes.size();
            tab.is_modified = true;
            // Typing narrows a list that is already open but does not open one.
            if (state.completion_open) {
                refresh_completions(state);
            }
            return true;
        }
        case Key::Enter:
            // Tested before the completion list, so Ctrl+Enter asks for a run even while
            // suggestions are showing.
            if (ctrl) {
                state.pending_run = RunRequest::AtCursor;
                return true;
            }
            if (state.completion_open) {
                accept_completion(state);
                return true;
            }
            tab.query.insert(cursor, "\n");
            tab.cursor_position = cursor + 1;
            tab.is_modified = true;
            close_completion(state);
            return true;
        case Key::Backspace:
        case Key::Delete:
            // Deleting closes the list instead of refreshing it, unlike typing.
            close_completion(state);
            // With a selection, both keys remove just the selected text and no neighbouring
            // character.
            if (selecting) {
                delete_editor_selection(state);
            } else if (k.code == Key::Backspace && cursor > 0) {
                const std::size_t from = prev_boundary(tab.query, cursor);
                tab.query.erase(from, cursor - from);
                tab.cursor_position = from;
                tab.is_modified = true;
            } else if (k.code == Key::Delete && cursor < tab.query.size()) {
                // The cursor stays where it is, because the following text closes up to it. Delete
                // at the end and Backspace at offset 0 change nothing but still count as used.
                tab.query.erase(cursor, next_boundary(tab.query, cursor) - cursor);
                tab.is_modified = true;
            }
            return true;
        case Key::Left:
        case Key::Right:
        case Key::Up:
        case Key::Down:
        case Key::Home:
        case Key::End: {
            // While the list is open, Left and Right are reported as unused and the cursor stays
            // put; Up and Down walk the list instead of the lines.
            if (state.completion_open && (k.code == Key::Left || k.code == Key::Right)) {
                return false;
            }
            if (state.completion_open && (k.code == Key::Up || k.code == Key::Down)) {
                const std::size_t n = state.completions.size();
                if (n > 0) {
                    // The choice wraps at both ends. With three entries, Down from 2 gives 3 % 3 =
                    // 0, and Up from 0 gives 3 - 1 = 2 without an unsigned underflow. The check on
                    // n keeps an empty list away from the modulo.
                    state.completion_index = k.code == Key::Down ? (state.completion_index + 1) % n
                                                                 : (state.completion_index == 0 ? n : state.completion_index) - 1;
                }
                return true;
            }
            const auto move = [&] {
                switch (k.code) {
                    case Key::Left: tab.cursor_position = prev_boundary(tab.query, cursor); break;
                    case Key::Right: tab.cursor_position = next_boundary(tab.query, cursor); break;
                    case Key::Up: cursor_line_up(state); break;
                    case Key::Down: cursor_line_down(state); break;
                    case Key::Home: tab.cursor_position = line_start(tab.query, cursor); break;
                    default: tab.cursor_position = line_end(tab.query, cursor); break;
                }
            };
            if (shift) {
                extend(move);
            } else {
                // Home and End keep the selection; the arrows drop it.
                if (k.code != Key::Home && k.code != Key::End) {
                    state.editor_selection = {};
                }
                move();
            }
            return true;
        }
        case Key::Esc:
            // Esc undoes one layer at a time: the open list first, and the selection only on a
            // later press.
            if (state.completion_open) {
                close_completion(state);
                return true;
            }
            // No list is open yet, so the key is still reported as unused after the call.
            if (state.completion_refresh_pending) {
                close_completion(state);
                return false;
            }
            if (selecting) {
                state.editor_selection = {};
                return true;
            }
            return false;
        default:
            return false;
    }
}

}  // namespace ql::tui
