// The dialog layer: one dialog at a time over a black backdrop (alpha 100) that takes the
// clicks meant for the panels; a backdrop click or Escape asks to close it.
#pragma once

#include "gui/widgets/ui.hpp"

#include <functional>
#include <optional>

namespace ql::gui::widgets {

enum class DialogWidth { Narrow, Normal, Wide };
[[nodiscard]] float dialog_width(DialogWidth width);

struct ModalResponse {
    bool close_requested = false;  // backdrop clicked, or Escape with no combo or menu open above
    bool just_opened = false;      // first frame shown; the Enter that opened it is dropped
    bool visible = false;          // contents may be drawn (ImGui began the dialog's window)
    bool backdrop = false;         // the close request came from a backdrop click
};

class ModalLayer {
public:
    // Begins the dialog `id` (opening it when it is not open); draw its contents when
    // `visible` and call `end` with the response in any case. Not calling `begin` in a
    // frame closes the dialog.
    static ModalResponse begin(Ui& ui, WidgetId id, DialogWidth width = DialogWidth::Normal);
    // The same with the content given exactly `content_width` points.
    static ModalResponse begin(Ui& ui, WidgetId id, float content_width);
    static void end(const ModalResponse& response);
    // The same, asking for another frame when the content changed size this frame (the
    // dialog fits itself to it in the next one).
    static void end(Ui& ui, const ModalResponse& response);
};

// A menu or list opened from inside a dialog, drawn above the dialog and its backdrop: it
// takes the pointer there (a click in it is never a backdrop click), and a click outside it
// or Escape closes it alone, the dialog staying open. Open and draw it in the same place,
// inside the dialog's contents (ImGui pairs a popup with the dialog it was opened in);
// outside any dialog it works the same over the panels. `pos` places its top-left corner,
// else it opens at the pointer. Returns whether it was drawn.
void open_popup_above_modal(WidgetId id);
bool popup_above_modal(Ui& ui, WidgetId id, const std::function<void()>& body, std::optional<ImVec2> pos = {});

}  // namespace ql::gui::widgets
