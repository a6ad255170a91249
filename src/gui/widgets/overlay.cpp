#include "gui/widgets/overlay.hpp"

#include "gui/widgets/controls.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <optional>

namespace ql::gui::widgets {

namespace {

struct ModalState {
    int last_pass = -10;
    bool armed = false;  // the pointer went down on the backdrop while the dialog was on top
    int shown = 0;       // frames since it opened
    ImVec2 size;         // last frame's, to tell when it grew or shrank
    // Once the dialog has been seen, its top edge stays put while its content grows or
    // shrinks: re-centring would move its buttons under the pointer. Kept with the window
    // size it was placed for; a resized window centres it anew.
    std::optional<float> top;
    ImVec2 placed_in;
};

bool on_top(const ImGuiContext& g, ImGuiID popup) {
    return g.OpenPopupStack.Size > 0 && g.OpenPopupStack.back().PopupId == popup;
}

}  // namespace

float dialog_width(DialogWidth width) {
    switch (width) {
    case DialogWidth::Narrow: return 360.0F;
    case DialogWidth::Wide: return 720.0F;
    case DialogWidth::Normal: break;
    }
    return 520.0F;
}

ModalResponse ModalLayer::begin(Ui& ui, WidgetId id, DialogWidth width) {
    return begin(ui, id, dialog_width(width) - 2.0F * ImGui::GetStyle().WindowPadding.x);
}

ModalResponse ModalLayer::begin(Ui& ui, WidgetId id, float content_width) {
    ModalResponse response;
    ModalState& state = ui.memory().temp<ModalState>(id.with("modal"), ui.pass());
    response.just_opened = state.last_pass != ui.pass() - 1;
    state.last_pass = ui.pass();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiID popup = id.value();
    if (!ImGui::IsPopupOpen(popup, ImGuiPopupFlags_None)) {
        ImGui::OpenPopupEx(popup, ImGuiPopupFlags_None);
    }
    if (response.just_opened) {
        // The key that opened the dialog must not also confirm it.
        ui.keys().consume(kNoMods, Key::Enter);
        state.shown = 0;
    }
    // A new window measures itself first and is centred with its size a frame later.
    if (state.shown < 3) {
        ++state.shown;
        ui.repaint();
    }
    // Escape: closes a combo or menu of the dialog first, else the dialog.
    if (!escape_closes_popup(ui) && ui.keys().consume(kNoMods, Key::Escape) > 0) {
        response.close_requested = true;
    }

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Centred from the size it had last frame: ImGui's own pivot can lag behind a dialog
    // that grew, leaving its bottom row outside the window.
    const ImVec2 centre = viewport->GetCenter();
    if (state.top && (state.placed_in.x != viewport->WorkSize.x || state.placed_in.y != viewport->WorkSize.y)) {
        state.top.reset();
        state.shown = 1;  // measured again before it is held
        ui.repaint();
    }
    if (response.just_opened) {
        state.top.reset();
    }
    float top = std::max(viewport->WorkPos.y, centre.y - state.size.y * 0.5F);
    if (state.top) {
        // Grown past the window's bottom: up only as far as it must.
        const float bottom = viewport->WorkPos.y + viewport->WorkSize.y;
        top = std::max(viewport->WorkPos.y, std::min(*state.top, bottom - state.size.y));
    } else if (state.shown >= 3) {
        state.top = top;  // measured: from now on it stays where it is
        state.placed_in = viewport->WorkSize;
    }
    ImGui::SetNextWindowPos(ImVec2(std::max(viewport->WorkPos.x, centre.x - state.size.x * 0.5F), top), ImGuiCond_Always);
    const float w = content_width + 2.0F * ImGui::GetStyle().WindowPadding.x;
    ImGui::SetNextWindowSizeConstraints(ImVec2(w, 0.0F), ImVec2(w, viewport->WorkSize.y * 0.9F));
    // ImGui fades the backdrop in over several frames; a window that draws only on change
    // would stop part way, so it shows at full strength at once.
    g.DimBgRatio = 1.0F;
    const ImGuiWindowFlags flags = ImGuiWindowFlags_Modal | ImGuiWindowFlags_NoTitleBar |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoMove;
    // The backdrop colour is the style's (black at 100 of 255), read when ImGui renders.
    // Opaque, the in-window file chooser as much as any dialog: the panels' texts must not
    // show through it.
    ImVec4 background = ImGui::GetStyleColorVec4(ImGuiCol_PopupBg);
    background.w = 1.0F;
    ImGui::PushStyleColor(ImGuiCol_PopupBg, background);
    response.visible = ImGui::BeginPopupEx(popup, flags);
    ImGui::PopStyleColor();
    if (!response.visible) {
        return response;
    }
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ui.focus().keep_in_window(window->RootWindow->ID);
    // A dialog whose content changed size is placed from its new size next frame.
    if (window->Size.x != state.size.x || window->Size.y != state.size.y) {
        state.size = window->Size;
        ui.repaint();
    }

    // The backdrop: a press and its release both outside the dialog, with nothing above it.
    // The modal keeps the pointer from every window but the dialog's own (a list it floats
    // past its edge), so over the backdrop ImGui hovers nothing.
    const ImRect frame = window->Rect();
    const bool over_backdrop = !frame.Contains(ImGui::GetIO().MousePos) && g.HoveredWindow == nullptr;
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        state.armed = on_top(g, popup) && over_backdrop && !response.just_opened;
    }
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
        if (state.armed && on_top(g, popup) && over_backdrop) {
            response.close_requested = true;
            response.backdrop = true;
        }
        state.armed = false;
    }
    return response;
}

void ModalLayer::end(const ModalResponse& response) {
    if (response.visible) {
        ImGui::EndPopup();
    }
}

void ModalLayer::end(Ui& ui, const ModalResponse& response) {
    if (response.visible) {
        const ImGuiWindow* window = ImGui::GetCurrentWindow();
        const float height = window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y;
        if (height != window->ContentSize.y) {
            ui.repaint();
        }
    }
    end(response);
}

void open_popup_above_modal(WidgetId id) { ImGui::OpenPopupEx(id.value(), ImGuiPopupFlags_None); }

bool popup_above_modal(Ui& ui, WidgetId id, const std::function<void()>& body, std::optional<ImVec2> pos) {
    const ImGuiID popup = id.value();
    if (!ImGui::IsPopupOpen(popup, ImGuiPopupFlags_None)) {
        return false;
    }
    // Escape belongs to the topmost popup. Inside a dialog the dialog's own Escape rule has
    // already closed it; outside one nothing else would (ImGui needs keyboard navigation).
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const bool on_top = g.OpenPopupStack.back().PopupId == popup;
    // A press on the backdrop reaches no window (the dialog swallows it), so ImGui would keep
    // the popup open; like any press outside it, it closes the popup.
    const bool backdrop_press = g.HoveredWindow == nullptr && (ImGui::IsMouseClicked(ImGuiMouseButton_Left) ||
                                                               ImGui::IsMouseClicked(ImGuiMouseButton_Right));
    if (on_top && (backdrop_press || ui.keys().consume(kNoMods, Key::Escape) > 0)) {
        ImGui::ClosePopupToLevel(g.BeginPopupStack.Size, true);
        ui.repaint();
        return false;
    }
    if (pos) {
        ImGui::SetNextWindowPos(*pos);
    }
    // A popup of the dialog's level sits in front of it in ImGui's order, and the backdrop
    // is drawn behind the dialog, so nothing dims it and the modal lets it take the pointer.
    if (!ImGui::BeginPopupEx(popup, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
        return false;
    }
    if (ImGui::IsWindowAppearing()) {
        ui.repaint();  // it measures itself in its first frame and shows in the next
    }
    body();
    ImGui::EndPopup();
    return true;
}

}  // namespace ql::gui::widgets
