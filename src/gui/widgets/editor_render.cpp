/*
 * Draws the editor's contents and times its caret. render_editor paints from back to front,
 * selection, hint, text and caret, so the text stays readable over the fill. caret_blink depends
 * only on the time since the caret was last used and tells the caller when the next change is due.
 */
#include "gui/widgets/editor_render.hpp"

#include <algorithm>
#include <cmath>

namespace ql::gui::widgets::editor {

CaretBlink caret_blink(double since_move) {
    constexpr double kShown = 0.8;
    constexpr double kPeriod = 1.2;
    if (since_move >= kCaretBlinkSeconds) {
        return CaretBlink{true, std::nullopt};
    }
    // The caret shows for 0.8 s and hides for 0.4 s: at 0.5 it is shown with 0.3 to go, at 1.0
    // hidden with 0.2 to go.
    const double phase = std::fmod(std::max(0.0, since_move), kPeriod);
    return phase < kShown ? CaretBlink{true, kShown - phase} : CaretBlink{false, kPeriod - phase};
}

void render_editor(ImDrawList* list, const Galley& galley, const RenderInput& in) {
    const float h = galley.row_height();
    const auto& rows = galley.rows();
    if (!in.selection.empty() && h > 0.0F) {
        const std::size_t b = in.selection.begin();
        const std::size_t e = in.selection.end();
        // Rows above the clip are skipped: with the clip at 250, the origin at 50 and rows 20
        // high, filling starts at row 10 at the earliest.
        const std::size_t first = std::max(galley.row_of(b), static_cast<std::size_t>(std::max(0.0F, (in.clip.y - in.origin.y) / h)));
        for (std::size_t r = first; r < rows.size() && rows[r].begin <= e; ++r) {
            const float y = in.origin.y + h * static_cast<float>(r);
            if (y > in.clip.w) break;
            const float x0 = galley.x_of(r, std::max(b, rows[r].begin));
            float x1 = galley.x_of(r, std::min(e, rows[r].end));
            // A selected newline shows as a little space after the row.
            if (e > rows[r].end && rows[r].end < galley.text().size()) x1 += h * 0.3F;
            // A row that begins right where the selection ends has no width and is left out, while
            // an empty row inside the selection shows through the newline space.
            if (x1 > x0) list->AddRectFilled({in.origin.x + x0, y}, {in.origin.x + x1, y + h}, in.selection_fill);
        }
    }
    if (galley.text().empty() && !in.hint.empty()) {
        list->AddText(nullptr, 0.0F, in.origin, in.hint_colour, in.hint.data(), in.hint.data() + in.hint.size());
    }
    galley.draw(list, in.origin, in.clip);
    if (in.caret) {
        const ImVec2 p = galley.pos_of(in.selection.cursor);
        list->AddLine({in.origin.x + p.x, in.origin.y + p.y}, {in.origin.x + p.x, in.origin.y + p.y + h}, in.caret_colour,
                      1.5F);
    }
}

}  // namespace ql::gui::widgets::editor
