/*
 * Handles the results panel: scrolling by column, paging, filtering, and opening the actions on
 * the selected row. handle_results_key works in layers, and the order matters: an error box takes
 * the keys first, then navigation, then the NoSQL actions, then those on SQL rows. "/" turns on
 * result_filter_active, and edit_result_filter edits the text until Enter or Esc. A return of
 * false leaves the key to the global keys.
 */
#include "tui/key_handlers/panels.hpp"

#include <limits>
#include <string_view>

#include "tui/key_handlers/plain_keys.hpp"
#include "tui/actions/nosql.hpp"
#include "tui/actions/nosql_edit.hpp"
#include "tui/actions/nosql_transfer.hpp"
#include "tui/actions/row_edit.hpp"
#include "tui/state/result_rows.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

using term::Key;
using term::KeyEvent;

// Enter and Esc both end typing and keep the filter text. Clearing it takes another Esc, handled
// in handle_results_key.
void edit_result_filter(AppState& state, const KeyEvent& k) {
    if (k.code == Key::Enter || k.code == Key::Esc) {
        state.result_filter_active = false;
        return;
    }
    // Backspace and Delete refresh the view whatever edit_line returns. The offset restarts at 0
    // because the filter may leave fewer rows than were scrolled past.
    if (edit_line(state.result_filter, state.result_filter_cursor, k) || k.code == Key::Backspace ||
        k.code == Key::Delete) {
        state.result_offset = 0;
        keep_result_selection_visible(state);
    }
}

bool handle_results_key(AppState& state, const KeyEvent& k) {
    if (state.connection_error) {
        // The error box hides the rows: no key acts on them unseen. Esc shows them again.
        if (k.code == Key::Esc) {
            state.connection_error.reset();
            return true;
        }
        // Keys that would act on the hidden rows are consumed here. The rest, such as Ctrl and Alt
        // chords, return false and still reach the global keys.
        switch (k.code) {
            case Key::Enter:
            case Key::Delete:
            case Key::Up:
            case Key::Down:
            case Key::Left:
            case Key::Right:
            case Key::Home:
            case Key::End:
            case Key::PageUp:
            case Key::PageDown: return true;
            case Key::Char:
                return !has(k, term::kCtrl) && !has(k, term::kAlt) && std::u32string_view(U"dax/vjk").find(k.ch) !=
                                                                          std::u32string_view::npos;
            default: return false;
        }
    }
    const std::size_t columns = state.result ? state.result->columns.size() : 0;
    switch (k.code) {
        case Key::Right:
            // The offset stops at the last column: with 4 columns it goes no further than 3.
            // Adding 1 on the left avoids columns - 1, which would wrap round with no columns.
            if (state.result && state.result_col_offset + 1 < columns) {
                ++state.result_col_offset;
            }
            return true;
        case Key::Left:
            if (state.result_col_offset > 0) {
                --state.result_col_offset;
            }
            return true;
        case Key::Home:
            if (has(k, term::kCtrl)) {
                // A huge page count stands for "to the first row". The + 1 keeps the value
                // negatable, since the negative of the smallest long does not fit in a long.
                page_result_selection(state, std::numeric_limits<long>::min() + 1);
            } else {
                state.result_col_offset = 0;
            }
            return true;
        case Key::End:
            if (has(k, term::kCtrl)) {
                page_result_selection(state, std::numeric_limits<long>::max());
            } else if (state.result) {
                state.result_col_offset = columns == 0 ? 0 : columns - 1;
            }
            return true;
        case Key::PageDown: page_result_selection(state, 1); return true;
        case Key::PageUp: page_result_selection(state, -1); return true;
        case Key::Esc:
            // Esc is used just when there is a filter to clear; otherwise it is passed on.
            if (state.result_filter.empty()) {
                return false;
            }
            state.result_filter.clear();
            state.result_filter_cursor = 0;
            state.result_offset = 0;
            return true;
        default:
            break;
    }
    // This block must come before the row actions below, which share Enter, Delete, "a" and "d".
    // Keys it does not take, such as "/", go on to the common code.
    if (is_nosql(current_engine(state))) {
        if (typed_char(k, U'v')) {
            open_value_viewer(state);
            return true;
        }
        if (typed_char(k, U'x')) {
            export_nosql_result(state);
            return true;
        }
        if (k.code == Key::Enter && !has(k, term::kCtrl)) {
            // The selection is brought into view before the action opens, so that the user sees
            // the row it concerns. Deleting does the same.
            keep_result_selection_visible(state);
            edit_nosql_value(state, false);
            return true;
        }
        if (typed_char(k, U'a')) {
            edit_nosql_value(state, true);
            return true;
        }
        if (k.code == Key::Delete || typed_char(k, U'd')) {
            keep_result_selection_visible(state);
            open_nosql_delete(state);
            return true;
        }
    }
    if (k.code == Key::Enter && !has(k, term::kCtrl)) {
        keep_result_selection_visible(state);
        open_edit_row(state);
        return true;
    }
    if (k.code == Key::Delete || typed_char(k, U'd')) {
        keep_result_selection_visible(state);
        open_delete_row(state);
        return true;
    }
    if (typed_char(k, U'a')) {
        open_add_row(state);
        return true;
    }
    if (typed_char(k, U'/')) {
        if (state.result) {
            state.result_filter_active = true;
            // An existing filter is kept and the cursor put at its end, so typing extends it.
            state.result_filter_cursor = state.result_filter.size();
        }
        return true;
    }
    return false;
}

}  // namespace ql::tui
