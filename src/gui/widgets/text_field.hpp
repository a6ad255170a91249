// The one text field of the window, single- or multi-line, over our own editor: it keeps
// every byte it is given (characters above U+FFFF, bytes that are not UTF-8) and adds only
// what the user types, which ImGui's 16-bit fields cannot.
#pragma once

#include "gui/widgets/text_editor.hpp"

#include <string>
#include <string_view>

namespace ql::gui::widgets {

struct TextFieldOptions {
    std::string_view hint{};
    bool password = false;  // shown as bullets, never copied
    float width = 0.0F;     // 0: ImGui's item width (multi-line: the whole line); negative: to the right edge less that
    bool select_all = false;  // all of the text is selected when the field takes the focus
    bool multiline = false;
    // Multi-line: the box's height, its text scrolled inside; 0: as high as the text.
    float height = 0.0F;
    bool read_only = false;
    bool tabs = false;  // multi-line: Tab types a tab instead of moving to the next field
    bool wrap = true;
    TextStyle style = TextStyle::Body;
    editor::Colouring colouring{};
    std::uint64_t colouring_key = 0;
};

struct TextFieldResponse {
    bool changed = false;
    bool focused = false;
    bool lost_focus = false;
    bool submitted = false;  // left with Enter (Ctrl+Enter when multi-line)
    editor::EditorOutput editor;  // caret, selection and layout, for a completion popup
};

// Takes part in our focus: it can be asked for the focus, Escape leaves it keeping what was
// typed, and it tells when it was left with Enter (which the form still reads).
TextFieldResponse text_field(Ui& ui, WidgetId id, std::string& text, const TextFieldOptions& options = {});

}  // namespace ql::gui::widgets
