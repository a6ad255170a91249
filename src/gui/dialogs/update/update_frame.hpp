// The frame the update dialog is drawn in: title row with its close button, a scrolling
// body, an optional message line and the button bar. Drawn inside the dialog layer.
#pragma once

#include "gui/widgets/controls.hpp"
#include "gui/widgets/ui.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ql::gui::dialogs {

struct UpdateFrameButton {
    std::uint8_t code = 0;
    std::string label;
    widgets::ButtonKind style = widgets::ButtonKind::Normal;
    std::optional<std::string> hover;
    bool enabled = true;
};

struct UpdateFrameMessage {
    std::string text;
    ImU32 colour = 0;
};

struct UpdateDialogFrame {
    std::string title;
    std::optional<char32_t> icon;
    std::optional<UpdateFrameMessage> message;
    std::optional<std::string> cancel_label;
    std::vector<UpdateFrameButton> buttons;
    std::uint8_t nothing_code = 0;  // what the frame answers when nothing happened
    std::uint8_t cancel_code = 0;   // the close and cancel buttons
};

// Draws one dialog; the clicked button's code, or on a plain Enter (no widget focused,
// not the frame that opened it) the first enabled primary button's; else `nothing_code`.
// Escape and the backdrop belong to the dialog layer.
std::uint8_t update_dialog_frame(widgets::Ui& ui, const UpdateDialogFrame& frame, bool just_opened,
                          const std::function<void()>& body);

}  // namespace ql::gui::dialogs
