// Drawing of the code editor: selection under the text, the visible rows, the caret.
#pragma once

#include "gui/widgets/text_model.hpp"
#include "gui/widgets/text_layout.hpp"
#include "gui/widgets/theme.hpp"

#include <optional>
#include <string_view>

namespace ql::gui::widgets::editor {

struct RenderInput {
    ImVec2 origin;  // top-left of the text
    ImVec4 clip;
    Selection selection;
    bool caret = false;
    std::string_view hint;  // shown while the text is empty
    ImU32 hint_colour = 0;
    ImU32 caret_colour = 0;
    ImU32 selection_fill = kSelectionFill;
};

// The caret blinks as ImGui's own fields do: shown 0.8 s of every 1.2 s, counted from its
// last move or edit, and stays shown once the editor has been left alone a few seconds: each
// blink draws the whole window, which an idle window should not keep doing. `next`: seconds
// until it shows or hides again, none once it has stopped.
struct CaretBlink {
    bool shown = true;
    std::optional<double> next;
};
inline constexpr double kCaretBlinkSeconds = 6.0;
[[nodiscard]] CaretBlink caret_blink(double since_move);

void render_editor(ImDrawList* list, const Galley& galley, const RenderInput& in);

}  // namespace ql::gui::widgets::editor
