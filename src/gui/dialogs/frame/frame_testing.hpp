// For the tests: one dialog drawn the way the window's dialog layer draws it, Escape and a
// backdrop click (unless the dialog keeps typed work) coming back as the frame's cancel.
#pragma once

#include "gui/dialogs/frame/dialog_frame.hpp"

namespace ql::gui {

template <class Draw>
FrameResult draw_in_layer(widgets::Ui& ui, Draw draw, ModalSize size = ModalSize::Medium) {
    FrameResult result;
    const auto layer = modal_layer(ui, widgets::WidgetId::of("dialog_under_test"), size,
                                   [&](ModalContext& context) { result = draw(context); });
    if (result.none() && layer.cancel) {
        result = FrameResult::of(FRAME_CANCEL);
    }
    return result;
}

}  // namespace ql::gui
