#include "gui/widgets/focus.hpp"

#include "gui/widgets/ui.hpp"

#include <imgui_stdlib.h>

#include <imgui_internal.h>

namespace ql::gui::widgets {

void Focus::claim(WidgetId id) {
    owner_ = id;
    claimed_this_frame_ = true;
    const ImGuiWindow* window = ImGui::GetCurrentContext() != nullptr ? ImGui::GetCurrentWindowRead() : nullptr;
    owner_window_ = window != nullptr ? window->RootWindow->ID : 0;
    if (requested_ == id) {
        requested_.reset();
    }
}

void Focus::surrender(WidgetId id) {
    if (owner_ == id) {
        owner_.reset();
    }
}

void Focus::lock(WidgetId id, KeyLock keys) {
    if (owner_ == id) {
        lock_this_frame_ = keys;
    }
}

void Focus::begin_frame() {
    claimed_this_frame_ = false;
    lock_this_frame_ = {};
    keep_window_ = 0;
}

void Focus::end_frame(bool pointer_pressed, bool imgui_item_active) {
    if (pointer_pressed && !claimed_this_frame_ && !imgui_item_active) {
        owner_.reset();
    }
    if (keep_window_ != 0 && owner_ && owner_window_ != keep_window_) {
        owner_.reset();
    }
    next_lock_ = owner_ ? lock_this_frame_ : KeyLock{};
}

TextFieldResponse text_field(Ui& ui, WidgetId id, std::string& text, const TextFieldOptions& options) {
    TextFieldResponse response;
    Focus& focus = ui.focus();
    const bool had_focus = focus.has(id);
    // Taken before ImGui sees them: Escape must not revert, Enter is read, not taken.
    const bool escape = had_focus && ui.keys().consume(kNoMods, Key::Escape) > 0;
    const bool enter = had_focus && ui.keys().peek(kNoMods, Key::Enter) > 0;
    ImGui::PushOverrideID(id.value());
    const bool requested = focus.requested(id);
    if (requested) {
        ImGui::SetKeyboardFocusHere();
        ui.repaint();  // ImGui activates the field in the next frame
    }
    if (options.width != 0.0F) {  // negative: up to the right edge less that much
        ImGui::SetNextItemWidth(options.width);
    }
    ImGuiInputTextFlags flags = options.password ? ImGuiInputTextFlags_Password : 0;
    if (options.select_all) flags |= ImGuiInputTextFlags_AutoSelectAll;
    response.changed = ImGui::InputTextWithHint("##text", options.hint, &text, flags);
    bool active = ImGui::IsItemActive();
    if (active && escape) {
        ImGui::ClearActiveID();
        active = false;
    }
    ImGui::PopID();
    if (active) {
        focus.claim(id);
    } else if (had_focus && !requested) {
        focus.surrender(id);
        response.lost_focus = true;
        response.submitted = enter && !escape;
    }
    response.focused = active;
    return response;
}

}  // namespace ql::gui::widgets
