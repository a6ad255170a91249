// Keyboard and clipboard input of the code editor, applied to its model. Row moves
// (arrows, Home/End, pages) follow the laid-out rows, so wrapped text moves as drawn.
#pragma once

#include "gui/widgets/text_model.hpp"
#include "gui/widgets/text_layout.hpp"
#include "gui/widgets/ui.hpp"

namespace ql::gui::widgets::editor {

struct InputResult {
    bool changed = false;
    bool moved = false;      // the caret moved (scroll it into view)
    bool submitted = false;  // Enter in a one-line editor
};

// Moves the caret `rows` rows down (negative: up), keeping the column it was aimed at.
void move_rows(TextModel& model, const Galley& galley, float& preferred_x, int rows, bool extend);

// Rows a page move covers: the visible rows less one, at least one.
[[nodiscard]] int page_rows(float view_height, float row_height);

struct KeyOptions {
    bool multiline = true;
    bool tabs = true;        // multi-line: Tab types a tab
    bool can_copy = true;    // false for a password
    // The submitting key (Enter, Ctrl+Enter when multi-line) is read but left to the form.
    bool leave_submit = false;
};

InputResult apply_keys(Ui& ui, TextModel& model, const Galley& galley, float& preferred_x, const KeyOptions& options,
                       float view_height);

}  // namespace ql::gui::widgets::editor
