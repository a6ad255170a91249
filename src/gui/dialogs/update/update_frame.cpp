/*
 * Draws one dialog from top to bottom: title row, body, optional message, then the button bar, and
 * answers with a single code. The code starts as `nothing_code`, a click replaces it, and Enter is
 * looked at only if it is still unchanged. `cancel_code` and the button codes must therefore
 * differ from `nothing_code`, although the two frame fields both default to 0.
 */
#include "gui/dialogs/update/update_frame.hpp"

#include "gui/widgets/icons.hpp"
#include "gui/widgets/input.hpp"

#include <imgui.h>

#include <algorithm>

namespace ql::gui::dialogs {

namespace {

// Sort key for the button bar, where a higher rank stands further right. Primary leaves the switch
// by `break`, so every path returns a value.
int rank(widgets::ButtonKind style) {
    switch (style) {
        case widgets::ButtonKind::Normal:
            return 0;
        case widgets::ButtonKind::Danger:
            return 1;
        case widgets::ButtonKind::Primary:
            break;
    }
    return 2;
}

}  // namespace

std::uint8_t update_dialog_frame(widgets::Ui& ui, const UpdateDialogFrame& frame, bool just_opened,
                          const std::function<void()>& body) {
    std::uint8_t code = frame.nothing_code;
    const std::string title =
        frame.icon ? widgets::icons::utf8(*frame.icon) + " " + frame.title : frame.title;
    widgets::label(ui, title, widgets::LabelStyle{.font = widgets::TextStyle::Heading});
    // Puts the close button at the right edge, leaving room one frame height wide: with the edge
    // at 600 and a frame height of 24 it starts at 576.
    ImGui::SameLine(ImGui::GetContentRegionMax().x - ImGui::GetFrameHeight());
    if (widgets::icon_button(0xE4F6, "Fermer (Échap)")) {
        code = frame.cancel_code;
    }
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0.0F, 2.0F));

    // The dialog layer limits the dialog's height; a long body scrolls with it.
    body();

    if (frame.message) {
        // At most three rows; a longer error scrolls inside them.
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        const float width = ImGui::GetContentRegionAvail().x;
        // Measured with the same wrap width as the child window, so a short message takes only the
        // height it needs. With 16-pixel lines, five lines measure 80 and are cut to 48.
        const float text_height = ImGui::CalcTextSize(frame.message->text.c_str(), nullptr, false, width).y;
        const float height = std::min(text_height, ImGui::GetTextLineHeight() * 3.0F);
        ImGui::BeginChild("update_frame_message", ImVec2(width, height), false);
        ImGui::PushStyleColor(ImGuiCol_Text, frame.message->colour);
        ImGui::PushTextWrapPos(0.0F);
        ImGui::TextUnformatted(frame.message->text.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        ImGui::EndChild();
    }
    ImGui::Separator();

    // Left to right: cancel, then Normal, Danger and Primary buttons (each group in order).
    std::vector<std::size_t> order(frame.buttons.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Sorts indices because `frame` is const. Styles Primary, Normal, Danger, Normal give the
    // order 1, 3, 2, 0; the stable sort keeps the two Normal buttons as the caller listed them.
    std::ranges::stable_sort(order, {}, [&](std::size_t i) { return rank(frame.buttons[i].style); });
    float bar = 0.0F;
    // Text, padding on both sides and one gap: a 50-pixel text with padding 8 and spacing 8 counts
    // as 74.
    const auto width_of = [](const std::string& label) {
        return ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2.0F +
               ImGui::GetStyle().ItemSpacing.x;
    };
    if (frame.cancel_label) {
        bar += width_of(*frame.cancel_label);
    }
    for (const auto& button : frame.buttons) {
        bar += width_of(button.label);
    }
    // Aligns the bar to the right. If it is wider than the window the difference goes negative,
    // and `max` keeps the cursor at the left edge instead.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetContentRegionMax().x - bar));
    bool first = true;
    if (frame.cancel_label) {
        if (widgets::button(*frame.cancel_label)) {
            code = frame.cancel_code;
        }
        first = false;
    }
    for (std::size_t i : order) {
        const auto& button = frame.buttons[i];
        // SameLine joins an item to the one before it, so the first button must skip it or it
        // would land on the separator's row.
        if (!first) {
            ImGui::SameLine();
        }
        first = false;
        if (widgets::button(button.label, button.style, button.enabled)) {
            code = button.code;
        }
        if (button.hover) {
            widgets::hover_text(*button.hover);
        }
    }

    // Enter counts only when no click set a code, no widget is active or taking text, and no
    // modifier is held. Skipping the opening frame keeps the Enter that opened the dialog from
    // also confirming it.
    if (code == frame.nothing_code && !just_opened && !ImGui::IsAnyItemActive() &&
        !ImGui::GetIO().WantTextInput && ui.keys().modifiers() == widgets::kNoMods) {
        const auto primary = std::ranges::find_if(frame.buttons, [](const UpdateFrameButton& b) {
            return b.enabled && b.style == widgets::ButtonKind::Primary;
        });
        // The key is consumed last, once an enabled primary button is known to exist; otherwise
        // Enter stays available to other code.
        if (primary != frame.buttons.end() && ui.keys().consume(widgets::kNoMods, widgets::Key::Enter) > 0) {
            code = primary->code;
        }
    }
    return code;
}

}  // namespace ql::gui::dialogs
