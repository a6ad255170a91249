/*
 * Turns one pass of clipboard, text and key events into model edits and caret moves. apply_keys
 * takes the clipboard events first, then the fed events in the order they came, so typing and
 * moves within one frame keep their sequence. Keys that were used are gathered and consumed after
 * the loop, and the others are left for later readers. Vertical moves go through move_rows and
 * share `preferred_x`, the column aimed at, which the caller keeps between passes.
 */
#include "gui/widgets/editor_input.hpp"

#include <algorithm>
#include <cmath>

namespace ql::gui::widgets::editor {

void move_rows(TextModel& model, const Galley& galley, float& preferred_x, int rows, bool extend) {
    const std::size_t cursor = model.selection().cursor;
    const std::size_t row = galley.row_of(cursor);
    // A negative value means no column is aimed at yet, so the caret's own x is taken. Later moves
    // reuse it: from x 80 through a short row, the caret returns to about 80 on the next long one.
    if (preferred_x < 0.0F) preferred_x = galley.x_of(row, cursor);
    const auto last = static_cast<long>(galley.rows().size()) - 1;
    const long target = static_cast<long>(row) + rows;
    std::size_t pos = 0;
    // Past the first row goes to the start of the text and past the last to its end: from row 2, a
    // move of -5 aims at row -3 and lands on byte 0.
    if (target < 0) {
        pos = 0;
    } else if (target > last) {
        pos = model.text().size();
    } else {
        pos = galley.byte_at_x(static_cast<std::size_t>(target), preferred_x);
    }
    const float keep = preferred_x;
    model.set_cursor(pos, extend);
    preferred_x = keep;
}

// A view 200 high with rows of 20 holds 10 and moves 9, so one row stays in sight; a view lower
// than one row still moves 1. The lower bound on the row height keeps the division from meeting
// zero.
int page_rows(float view_height, float row_height) {
    const float h = std::max(row_height, 1.0F);
    return std::max(1, static_cast<int>(std::floor(view_height / h)) - 1);
}

InputResult apply_keys(Ui& ui, TextModel& model, const Galley& galley, float& preferred_x, const KeyOptions& options,
                       float view_height) {
    const bool multiline = options.multiline;
    InputResult result;
    // Clipboard first: it takes Ctrl+C/X/V, Ctrl+Ins and Shift+Del/Ins out of the keys.
    for (const ClipboardEvent& event : ui.clipboard_events()) {
        // With `can_copy` off this stays empty, so the clipboard is left as it was, and the test
        // below keeps a cut from deleting what it did not copy. Copying with nothing selected
        // leaves the clipboard alone too.
        const std::string selected = options.can_copy ? model.selected_text() : std::string();
        if (event.action != ClipboardAction::Paste && !selected.empty()) ui.clipboard().set(selected);
        if (event.action == ClipboardAction::Cut && options.can_copy) result.changed |= model.insert("");
        if (event.action == ClipboardAction::Paste) {
            std::string text = event.text;
            if (!multiline) std::ranges::replace(text, '\n', ' ');
            result.changed |= model.insert(text);
        }
    }
    Keys& keys = ui.keys();
    std::vector<std::pair<bool, Key>> handled;
    for (const FedEvent& fed : keys.events()) {
        if (fed.consumed) continue;
        if (const auto* text = std::get_if<TextEvent>(&fed.event)) {
            std::string typed = text->text;
            // Enter and Tab also arrive as keys and are inserted there, so their characters are
            // dropped here to keep them from going in twice.
            std::erase_if(typed, [](char c) { return c == '\n' || c == '\r' || c == '\t'; });
            if (!typed.empty()) result.changed |= model.type(typed);
            continue;
        }
        const auto* key = std::get_if<KeyEvent>(&fed.event);
        if (key == nullptr || !key->pressed) continue;
        const bool ctrl = key->mods.any_ctrl();
        const bool shift = key->mods.shift;
        bool row_move = false;
        bool used = true;
        switch (key->key) {
            case Key::ArrowLeft: model.move_left(ctrl, shift); break;
            case Key::ArrowRight: model.move_right(ctrl, shift); break;
            case Key::ArrowUp:
            case Key::ArrowDown:
                if (!multiline) {
                    used = false;
                    break;
                }
                move_rows(model, galley, preferred_x, key->key == Key::ArrowUp ? -1 : 1, shift);
                row_move = true;
                break;
            case Key::PageUp:
            case Key::PageDown: {
                if (!multiline) {
                    used = false;
                    break;
                }
                const int n = page_rows(view_height, galley.row_height());
                move_rows(model, galley, preferred_x, key->key == Key::PageUp ? -n : n, shift);
                row_move = true;
                break;
            }
            case Key::Home:
                if (ctrl) {
                    model.move_text_start(shift);
                } else {
                    model.set_cursor(galley.rows()[galley.row_of(model.selection().cursor)].begin, shift);
                }
                break;
            case Key::End:
                if (ctrl) {
                    model.move_text_end(shift);
                } else {
                    model.set_cursor(galley.rows()[galley.row_of(model.selection().cursor)].end, shift);
                }
                break;
            case Key::Backspace: result.changed |= model.backspace(ctrl); break;
            case Key::Delete: result.changed |= model.delete_forward(ctrl); break;
            case Key::Enter:
                if (multiline && !ctrl) {
                    result.changed |= model.insert("\n", EditKind::Typing);
                } else {
                    result.submitted = true;
                    used = !options.leave_submit;
                }
                break;
            case Key::Tab:
                used = multiline && options.tabs && !ctrl;
                if (used) result.changed |= model.type("\t");
                break;
            // The comma runs select_all only once Ctrl without Shift is confirmed, then yields
            // true; other presses of A stay unused.
            case Key::A: used = ctrl && !shift && (model.select_all(), true); break;
            case Key::Z:
                used = ctrl;
                if (used) result.changed |= shift ? model.redo() : model.undo();
                break;
            case Key::Y:
                used = ctrl;
                if (used) result.changed |= model.redo();
                break;
            default: used = false; break;
        }
        // Keys used before the submitting one still reach the consuming loop below.
        if (result.submitted && options.leave_submit) break;  // the field is left: the rest is the form's
        if (!used) continue;
        // A used key other than a row move drops the aimed column, so the next arrow up or down
        // starts from where the caret then is.
        if (!row_move) preferred_x = -1.0F;
        // Set for each used key even when the caret stayed put, so Left at the start of the text
        // still scrolls it into view.
        result.moved = true;
        handled.emplace_back(ctrl, key->key);
    }
    // Done after the loop because that loop skips consumed events: consuming inside it could hide
    // a second press of the same key in this batch.
    for (const auto& [ctrl, key] : handled) {
        const int n = keys.consume(ctrl ? kCtrl : kNoMods, key);
        (void)n;
    }
    keys.consume_text();
    return result;
}

}  // namespace ql::gui::widgets::editor
