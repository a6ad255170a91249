// Small widgets drawn the same way everywhere: button kinds, icon buttons, hover texts,
// styled labels (weak, strong, italic, small, coloured, underlined, struck, code), cut
// labels, links, menu items, spinner, colour dot, badge, section triangle, indent guides
// and the selected-row mark.
#pragma once

#include "gui/widgets/layout.hpp"
#include "gui/widgets/ui.hpp"

#include <imgui_internal.h>

#include <imgui.h>

#include <string_view>

namespace ql::gui::widgets {

enum class ButtonKind { Normal, Primary, Danger };
bool button(std::string_view label, ButtonKind kind = ButtonKind::Normal, bool enabled = true);
bool icon_button(char32_t icon, std::string_view hover = {});
// Hover text of the last item, also while it is disabled.
void hover_text(std::string_view text);

struct LabelStyle {
    TextStyle font = TextStyle::Body;
    bool weak = false;
    bool strong = false;
    ImU32 colour = 0;  // 0: the style's text colour
    bool underline = false;
    bool strike = false;
    bool code = false;  // code background behind the text
    float max_width = 0.0F;  // above 0: a longer text is cut to this width with "…"
    // One line, cut with "…" to `max_width` (or to the room left on the row when that is 0);
    // whatever is hidden, cut or on later lines, shows whole on hover.
    bool elide = false;
};
// Returns the label's rectangle.
Rect label(Ui& ui, std::string_view text, const LabelStyle& style = {});
// One line cut with "…" to `width`; the whole text shows on hover when cut.
void elided(Ui& ui, std::string_view text, float width);
// `text` cut with "…" to `width` in the current font (whole characters only).
[[nodiscard]] std::string elide(std::string_view text, float width);
// A clickable text in the link colour, underlined and with a hand pointer on hover.
bool link(Ui& ui, std::string_view text);

bool menu_item(char32_t icon, std::string_view label, bool red = false, bool enabled = true);

// A turning arc as high as the text; keeps frames coming while it is drawn.
void spinner(Ui& ui, float size = 0.0F);
void colour_dot(ImU32 colour, float radius = 4.0F);
// A small outlined tag in the weak colour (e.g. "PK").
void badge(Ui& ui, std::string_view text);
// The open/closed triangle of a section; returns true when clicked.
bool section_triangle(bool open);
// A vertical guide from the current line down `height`, `depth` indents in.
void indent_guide(Ui& ui, int depth, float height);
// Background and 3-point accent bar of the selected row spanning `rect`.
void selected_row(Ui& ui, const ImRect& rect);

// Escape closes the topmost combo or menu only (ImGui leaves them open without keyboard
// navigation). Returns whether it did.
bool escape_closes_popup(Ui& ui);

}  // namespace ql::gui::widgets
