/*
 * Lays out a spinner, a text, a copy button and an optional cancel button as one line that wraps
 * when the window is narrow. It keeps no state: the caller draws it each frame and stops the wait
 * on true.
 */
#include "gui/dialogs/sign_in/sign_in.hpp"

#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"

#include <fmt/format.h>

#include <imgui.h>

namespace ql::gui::dialogs {

namespace {

// Puts the next item on this line when it fits, else wraps to a new line.
void flow(float width) {
    // Space left after the last item, in window coordinates. With the content edge at 400, that
    // item ending at 300 and a spacing of 8, room is 92: a width of 90 stays, 100 wraps.
    const float room = ImGui::GetContentRegionMax().x - (ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x) -
                       ImGui::GetStyle().ItemSpacing.x;
    if (width <= room) {
        ImGui::SameLine();
    }
}

float button_width(std::string_view label) {
    return ImGui::CalcTextSize(label.data(), label.data() + label.size()).x + 2.0F * ImGui::GetStyle().FramePadding.x;
}

}  // namespace

bool sign_in_notice(widgets::Ui& ui, std::string_view connection, std::string_view address, bool show_cancel) {
    widgets::spinner(ui);
    const std::string text = fmt::format("Terminez la connexion à {} dans votre navigateur…", connection);
    // flow measures from the item drawn just before, so each call must directly precede its item.
    flow(ImGui::CalcTextSize(text.c_str()).x);
    widgets::label(ui, text);
    // The address is never shown: only copied.
    const std::string copy = fmt::format("{} Copier le lien", widgets::icons::utf8(0xE1CA));
    flow(button_width(copy));
    if (widgets::button(copy)) {
        ui.clipboard().set(address);
    }
    widgets::hover_text("Si le navigateur ne s'est pas ouvert, collez ce lien dans sa barre d'adresse");
    bool cancelled = false;
    if (show_cancel) {
        flow(button_width("Annuler"));
        cancelled = widgets::button("Annuler");
    }
    return cancelled;
}

}  // namespace ql::gui::dialogs
