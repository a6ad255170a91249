// Keyboard focus among our widgets: one owner at a time, moved on
// request, dropped by a click elsewhere; the owner may keep Tab and the arrows from ImGui.
#pragma once

#include "gui/widgets/ids.hpp"
#include "gui/widgets/input.hpp"

#include <optional>
#include <string>

namespace ql::gui::widgets {

class Ui;

class Focus {
public:
    [[nodiscard]] bool has(WidgetId id) const { return owner_ == id; }
    [[nodiscard]] bool any() const { return owner_.has_value(); }
    // The widget takes the focus when it is next drawn.
    void request(WidgetId id) { requested_ = id; }
    [[nodiscard]] bool requested(WidgetId id) const { return requested_ == id; }
    // Called by a widget that was clicked or that applies a request, while it is drawn.
    void claim(WidgetId id);
    // While a dialog is open the focus stays inside its window: an owner elsewhere is
    // dropped at the end of the frame. Called each frame the dialog is drawn.
    void keep_in_window(ImGuiID root_window) { keep_window_ = root_window; }
    void surrender(WidgetId id);
    // The owner keeps these keys from ImGui for the next frame; called while it is drawn.
    void lock(WidgetId id, KeyLock keys);
    [[nodiscard]] KeyLock next_lock() const { return next_lock_; }

    void begin_frame();
    // A press of the pointer that no widget claimed clears the focus.
    void end_frame(bool pointer_pressed, bool imgui_item_active);

private:
    std::optional<WidgetId> owner_;
    std::optional<WidgetId> requested_;
    ImGuiID owner_window_ = 0;
    ImGuiID keep_window_ = 0;
    bool claimed_this_frame_ = false;
    KeyLock lock_this_frame_;
    KeyLock next_lock_;
};

}  // namespace ql::gui::widgets
