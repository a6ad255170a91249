/*
 * Settles at the end of each frame which widget still owns the keyboard, from the claims, key
 * locks and window limit set since begin_frame.
 */
#include "gui/widgets/focus.hpp"

#include "gui/widgets/ui.hpp"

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
    // The window was recorded at the claim, so an owner outside the dialog loses the focus even
    // without a click.
    if (keep_window_ != 0 && owner_ && owner_window_ != keep_window_) {
        owner_.reset();
    }
    next_lock_ = owner_ ? lock_this_frame_ : KeyLock{};
}

}  // namespace ql::gui::widgets
