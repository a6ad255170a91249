/*
 * Draws the application's small controls on Dear ImGui, within a window already begun. Some wrap a
 * stock widget and push colours around it; others paint into the window's draw list and reserve
 * their space with an item of the same size. The painted ones read the cursor first, because
 * submitting an item moves it. Tooltips come last, since they test the hover of the latest item.
 * `Ui` supplies the fonts, palette, clock, mouse cursor and key presses.
 */
#include "gui/widgets/controls.hpp"

#include "gui/widgets/icons.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace ql::gui::widgets {

namespace {

// Where a text item starts: the cursor, lowered to the line's text baseline.
ImVec2 text_line_position() {
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The offset is 0 on a fresh line and becomes the frame padding after a framed widget: with a
    // padding of 3, the text starts 3 pixels lower.
    return ImVec2(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
}

// Lays out a text item drawn at `pos` the way the toolkit's own text is, so the line keeps
// its height and the item can be hovered.
void add_text_item(ImVec2 pos, ImVec2 size) {
    // A baseline of 0, instead of the default that ignores baselines, makes the layout count the
    // same lowering that `text_line_position` applied. `pos` must therefore be taken before this
    // call, which moves the cursor. The item has id 0: it can be hovered but never becomes active.
    ImGui::ItemSize(size, 0.0F);
    ImGui::ItemAdd(ImRect(pos, ImVec2(pos.x + size.x, pos.y + size.y)), 0);
}

// The first match wins: an explicit colour, then weak, then strong. Because 0 means "not set", a
// caller cannot ask for fully transparent black. A label both weak and strong gets the weak
// colour, though `label` may still pick the strong font for it.
ImU32 text_colour(Ui& ui, const LabelStyle& s) {
    if (s.colour != 0) {
        return s.colour;
    }
    if (s.weak) {
        return ui.style().extra.weak_text;
    }
    if (s.strong) {
        return ui.style().extra.strong_text;
    }
    return ImGui::GetColorU32(ImGuiCol_Text);
}

}  // namespace

bool button(std::string_view label, ButtonKind kind, bool enabled) {
    // Counts the pushes so that one pop at the end undoes exactly those; it stays 0 for a normal
    // button. A new kind that pushes colours must set it too.
    int colours = 0;
    // Disabled, a primary or danger button looks like any disabled one: its own colours,
    // even dimmed, read as a button that acts.
    if (!enabled) {
        kind = ButtonKind::Normal;
    }
    if (kind == ButtonKind::Primary) {
        ImGui::PushStyleColor(ImGuiCol_Button, kAccent);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(196, 138, 255));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(150, 80, 230));
        ImGui::PushStyleColor(ImGuiCol_Text, rgb(255, 255, 255));
        colours = 4;
    } else if (kind == ButtonKind::Danger) {
        ImGui::PushStyleColor(ImGuiCol_Button, kErrorText);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(240, 120, 134));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(200, 70, 86));
        ImGui::PushStyleColor(ImGuiCol_Text, rgb(255, 255, 255));
        colours = 4;
    }
    ImGui::BeginDisabled(!enabled);
    // The toolkit wants a terminated string, which a view does not guarantee.
    const std::string text(label);
    const bool clicked = ImGui::Button(text.c_str());
    ImGui::EndDisabled();
    ImGui::PopStyleColor(colours);
    return clicked && enabled;
}

// The glyph is also the widget's id, so two buttons with the same icon in one id scope need a
// `PushID` around them.
bool icon_button(char32_t icon, std::string_view hover) {
    const std::string text = icons::utf8(icon);
    // Only the resting background is made transparent; the hovered and pressed colours still show.
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    const bool clicked = ImGui::Button(text.c_str());
    ImGui::PopStyleColor();
    if (!hover.empty()) {
        hover_text(hover);
    }
    return clicked;
}

void hover_text(std::string_view text) {
    // Speaks of the last item submitted, so it must be called right after the control it explains.
    // A disabled control still gets its tooltip, which can say why it is disabled.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::EndTooltip();
    }
}

Rect label(Ui& ui, std::string_view text, const LabelStyle& s) {
    TextStyle font = s.font;
    // Only the body font has its strong variant substituted; with any other font, `strong` changes
    // just the colour.
    if (s.strong && font == TextStyle::Body) {
        font = TextStyle::Strong;
    }
    ui.fonts().note_missing(text, font);
    ImGui::PushFont(ui.fonts().font(font));
    float max_width = s.max_width;
    // Declared out here because `shown`, and later `begin` and `end`, point into it until the text
    // is drawn.
    std::string first_line;
    std::string_view shown = text;
    if (s.elide) {
        // Without a given limit, the rest of the content region is the limit. The floor of 1 keeps
        // it positive when no room is left, since 0 would mean "no limit" below.
        if (max_width <= 0.0F) {
            max_width = std::max(1.0F, ImGui::GetContentRegionAvail().x);
        }
        // Only the first line is shown: "ab\r\ncd" becomes "ab …", with the carriage return
        // removed too.
        if (const auto newline = text.find('\n'); newline != std::string_view::npos) {
            std::string_view first = text.substr(0, newline);
            if (first.ends_with('\r')) {
                first.remove_suffix(1);
            }
            first_line = std::string(first) + " …";
            shown = first_line;
        }
    }
    const char* begin = shown.data();
    const char* end = shown.data() + shown.size();
    const ImVec2 full = ImGui::CalcTextSize(begin, end);
    // The limit applies even without `elide`: a 120-pixel text with a limit of 80 takes 80.
    // `elide` adds the default limit, the first-line rule and the tooltip.
    const bool cut = max_width > 0.0F && full.x > max_width;
    const ImVec2 size(cut ? max_width : full.x, full.y);
    // On the text baseline of the line, as the toolkit's own text: beside a field, or after
    // AlignTextToFramePadding, the label sits level with the field's text, not above it.
    const ImVec2 pos = text_line_position();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Painted before the text so that it lies underneath. It reaches 2 pixels past each side
    // without being counted in the item's size, so neighbours do not move.
    if (s.code) {
        dl->AddRectFilled(ImVec2(pos.x - 2, pos.y), ImVec2(pos.x + size.x + 2, pos.y + size.y),
                          ui.style().extra.code_background, 3.0F);
    }
    const ImU32 colour = text_colour(ui, s);
    // Drawn straight into the list, so the toolkit's text log (copying a window's text)
    // is told of it as of its own labels.
    if (ImGui::GetCurrentContext()->LogEnabled) {
        ImGui::LogRenderedText(&pos, begin, end);
    }
    if (cut) {
        // The ellipsis call takes its colour from the style, not from an argument, so the colour
        // is pushed around it.
        ImGui::PushStyleColor(ImGuiCol_Text, colour);
        const float right = pos.x + size.x;
        ImGui::RenderTextEllipsis(dl, pos, ImVec2(right, pos.y + size.y), right, right, begin, end, &full);
        ImGui::PopStyleColor();
    } else {
        dl->AddText(pos, colour, begin, end);
    }
    if (s.underline) {
        // Puts the line on the centre of a pixel row so that it stays sharp: a bottom edge at 33.2
        // gives 32.2, then 32, then 32.5.
        const float y = std::floor(pos.y + size.y - 1.0F) + 0.5F;
        dl->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + size.x, y), colour);
    }
    if (s.strike) {
        const float y = std::floor(pos.y + size.y * 0.55F) + 0.5F;
        dl->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + size.x, y), colour);
    }
    add_text_item(pos, size);
    // Popped before the tooltip, which then uses the surrounding font rather than the label's.
    ImGui::PopFont();
    if (s.elide && (cut || shown.size() != text.size())) {
        hover_text(text);
    }
    // The area as shown, at its cut width and without the code background's side margins.
    return Rect{pos, ImVec2(pos.x + size.x, pos.y + size.y)};
}

// Measures in the current font, so the font the result will be drawn with must already be pushed.
// Each shortening is measured again, which makes a long text in a narrow width costly.
std::string elide(std::string_view text, float width) {
    if (ImGui::CalcTextSize(text.data(), text.data() + text.size()).x <= width) {
        return std::string(text);
    }
    std::string out(text);
    while (!out.empty()) {
        do {
            out.pop_back();
        } while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0U) == 0x80U);
        const std::string candidate = out + "…";
        if (ImGui::CalcTextSize(candidate.c_str()).x <= width) {
            return candidate;
        }
    }
    // Returned even when the ellipsis itself is wider than `width`, so the result can exceed a
    // very small width.
    return "…";
}

// Takes exactly `width` however short the text is, so what follows lines up from row to row;
// `label` shrinks to its text instead.
void elided(Ui& /*ui*/, std::string_view text, float width) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const ImVec2 pos = text_line_position();
    const float height = ImGui::GetTextLineHeight();
    const float full = ImGui::CalcTextSize(begin, end).x;
    const ImVec2 max(pos.x + width, pos.y + height);
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), pos, max, max.x, max.x, begin, end, nullptr);
    add_text_item(pos, ImVec2(width, height));
    if (full > width) {
        hover_text(text);
    }
}

// The text is also the id, so equal links in one scope need a `PushID`. It must not be empty,
// because an invisible button needs a non-zero size.
bool link(Ui& ui, std::string_view text) {
    const std::string id(text);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::CalcTextSize(id.c_str(), nullptr, true);
    const bool clicked = ImGui::InvisibleButton(id.c_str(), size);
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 colour = ui.style().extra.link;
    dl->AddText(pos, colour, text.data(), text.data() + text.size());
    if (hovered) {
        const float y = std::floor(pos.y + size.y - 1.0F) + 0.5F;
        dl->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + size.x, y), colour);
        ui.set_cursor(Cursor::Hand);
    }
    return clicked;
}

bool menu_item(char32_t icon, std::string_view label, bool red, bool enabled) {
    // An icon of 0 means none, and the gap is then dropped as well.
    const std::string text = (icon != 0 ? icons::utf8(icon) + "  " : std::string()) + std::string(label);
    if (red) {
        ImGui::PushStyleColor(ImGuiCol_Text, kErrorText);
    }
    const bool clicked = ImGui::MenuItem(text.c_str(), nullptr, false, enabled);
    if (red) {
        ImGui::PopStyleColor();
    }
    return clicked;
}

void spinner(Ui& ui, float size) {
    const float height = size > 0.0F ? size : ImGui::GetTextLineHeight();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Leaves room for the 2-pixel stroke: a height of 16 gives a radius of 6.5, so the outer edge
    // is at 7.5 of the 8 available.
    const float radius = height / 2.0F - 1.5F;
    const ImVec2 centre(pos.x + height / 2.0F, pos.y + height / 2.0F);
    // Four radians per second, about 1.6 seconds a turn. The remainder is taken in double before
    // narrowing, so the motion stays smooth after a long run.
    const float start = static_cast<float>(std::fmod(ui.time() * 4.0, 2.0 * std::numbers::pi));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(centre, radius, start, start + std::numbers::pi_v<float> * 1.5F, 24);
    dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0F);
    ImGui::Dummy(ImVec2(height, height));
    // Asks for the next frame; without it the arc would stand still until something else caused a
    // redraw.
    ui.repaint();
}

void colour_dot(ImU32 colour, float radius) {
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetTextLineHeight();
    // On the middle of the line's text, or of the row when it follows a taller item (a
    // button, a toggle): at the line's top it sat above the text beside it.
    const float middle = std::max(window->DC.CurrLineTextBaseOffset + height / 2.0F, window->DC.CurrLineSize.y / 2.0F);
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(pos.x + radius, pos.y + middle), radius, colour, 16);
    ImGui::Dummy(ImVec2(radius * 2.0F, height));
}

void badge(Ui& ui, std::string_view text) {
    ImGui::PushFont(ui.fonts().font(TextStyle::Small));
    // Measured after the small font is pushed, or the frame would not fit. A text of 30 by 12
    // gives a badge of 38 by 14.
    const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 pad(4.0F, 1.0F);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 colour = ui.style().extra.weak_text;
    dl->AddRect(pos, ImVec2(pos.x + size.x + 2 * pad.x, pos.y + size.y + 2 * pad.y), colour, 3.0F);
    dl->AddText(ImVec2(pos.x + pad.x, pos.y + pad.y), colour, text.data(), text.data() + text.size());
    ImGui::Dummy(ImVec2(size.x + 2 * pad.x, size.y + 2 * pad.y));
    ImGui::PopFont();
}

// Keeps no open state: the caller flips its own on true. The id is fixed, so each section needs
// its own id scope.
bool section_triangle(bool open) {
    const float h = ImGui::GetTextLineHeight();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("##triangle", ImVec2(h, h));
    // At a scale of 0.7, an offset of 0.15 of the height leaves equal space above and below the
    // arrow.
    ImGui::RenderArrow(ImGui::GetWindowDrawList(), ImVec2(pos.x + h * 0.15F, pos.y + h * 0.15F),
                       ImGui::GetColorU32(ImGuiCol_Text), open ? ImGuiDir_Down : ImGuiDir_Right, 0.7F);
    return clicked;
}

// Submits no item and leaves the cursor where it was, so it must be called before the row's
// content moves it.
void indent_guide(Ui& ui, int depth, float height) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float indent = ImGui::GetStyle().IndentSpacing;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int d = 0; d < depth; ++d) {
        // One line in the middle of each indent step: from x 100 with a spacing of 20, depth 2
        // draws at 110.5 and 130.5.
        const float x = std::floor(pos.x + indent * static_cast<float>(d) + indent / 2.0F) + 0.5F;
        // Keeps the weak colour's red, green and blue and replaces its alpha with 0x60, 96 of 255.
        dl->AddLine(ImVec2(x, pos.y), ImVec2(x, pos.y + height), (ui.style().extra.weak_text & 0x00FFFFFFU) | 0x60000000U);
    }
}

// The draw list paints in order, so call this before the row's content or it will cover it. The
// 3-pixel stripe follows the fill for the same reason.
void selected_row(Ui& ui, const ImRect& rect) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(rect.Min, rect.Max, ui.style().extra.selection_fill);
    dl->AddRectFilled(rect.Min, ImVec2(rect.Min.x + 3.0F, rect.Max.y), ui.style().extra.selection_stroke);
}

bool escape_closes_popup(Ui& ui) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // Returns before touching the key, which leaves Escape for other handlers when no popup is
    // open.
    if (g.OpenPopupStack.Size == 0) {
        return false;
    }
    const ImGuiPopupData& top = g.OpenPopupStack.back();
    // A popup that was opened but has not yet been drawn has no window.
    const bool is_modal = top.Window != nullptr && (top.Window->Flags & ImGuiWindowFlags_Modal) != 0;
    // The modal test comes first so that Escape is not consumed for a modal, which is left to
    // handle it itself.
    if (is_modal || ui.keys().consume(kNoMods, Key::Escape) == 0) {
        return false;
    }
    // Closes the topmost popup only, keeping those beneath it, and gives the focus back to the
    // window under it.
    ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, true);
    return true;
}

}  // namespace ql::gui::widgets
