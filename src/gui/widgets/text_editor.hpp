// The code editor widget: coloured, wrapping, multi- or one-line, or read-only for large
// values. Text is the caller's; caret, selection, history and layout live in the widget
// memory under the editor's id.
#pragma once

#include "gui/widgets/editor_layout.hpp"
#include "gui/widgets/text_model.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/ui.hpp"

#include <optional>
#include <string>
#include <utility>

namespace ql::gui::widgets::editor {

struct EditorOptions {
    bool multiline = true;
    bool read_only = false;
    bool wrap = true;
    float min_height = 0.0F;
    float width = 0.0F;  // 0: all the available width
    std::string_view hint;
    Colouring colouring;
    std::uint64_t colouring_key = 0;
    TextStyle style = TextStyle::Mono;
    // Every character shown as a bullet; the text is never copied or cut.
    bool password = false;
    // A form field: a stop of Tab among the fields (ImGui's tabbing), Escape leaves it with
    // what was typed, the submitting key (Enter, or Ctrl+Enter when multi-line) leaves it
    // and is left to the form, a click elsewhere leaves it.
    bool field = false;
    bool select_all_on_focus = false;
    bool tabs = true;  // multi-line: Tab types a tab (else it moves to the next field)
};

struct EditorOutput {
    bool changed = false;
    bool focused = false;
    bool submitted = false;
    bool lost_focus = false;
    std::size_t cursor = 0;
    std::optional<std::pair<std::size_t, std::size_t>> selection;  // ordered, never empty
    std::shared_ptr<const Galley> galley;
    Rect caret;
};

// Between frames; kept in the widget memory.
struct EditorMemory {
    EditState edit;
    LayoutCache layout;
    float preferred_x = -1.0F;
    bool placed = false;  // a caret was set (else it starts at the end of the text)
    double last_click = -10.0;
    int last_click_pass = -10;
    ImVec2 last_click_pos{};
    int clicks = 0;
    Selection click_unit;  // the word or line a double or triple click chose, kept while dragging
    bool dragging = false;
    // Where and since when the caret blinks (it restarts shown after a move or an edit).
    Selection blink_selection;
    double blink_start = 0.0;
    bool blink_focused = false;
    float scroll_x = 0.0F;  // one-line: how far the text is scrolled left to show the caret
    bool had_focus = false;
};

EditorOutput text_editor(Ui& ui, WidgetId id, std::string& text, const EditorOptions& options);
// Places the caret (e.g. where a console was left) before the editor is drawn.
void set_editor_cursor(Ui& ui, WidgetId id, std::size_t byte);
// Replaces bytes [begin, end) of the editor's text as one step of its undo history (an
// accepted completion, a formatting), the caret after the new text.
bool editor_replace(Ui& ui, WidgetId id, std::string& text, std::size_t begin, std::size_t end, std::string_view with);

}  // namespace ql::gui::widgets::editor
