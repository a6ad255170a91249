// The frame these dialogs are drawn in: title row with its close button, body, message
// line and button bar (cancel, then Normal, Danger and Primary buttons, left to right),
// with Escape cancelling and Enter pressing the first enabled Primary button.
#pragma once

#include "gui/widgets/controls.hpp"
#include "gui/widgets/ui.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ql::gui::dialogs {

enum class DialogSize { Small, Medium, Large };
enum class Tone { Error, Weak, Success };

struct FrameMessage {
    std::string text;
    Tone tone = Tone::Error;
};

struct FrameButton {
    int code = 0;
    std::string label;
    std::optional<std::string> hover;  // shown on the enabled and on the disabled button
    bool enabled = true;
    widgets::ButtonKind style = widgets::ButtonKind::Normal;
};

[[nodiscard]] inline FrameButton frame_button(int code, std::string label, widgets::ButtonKind style,
                                             bool enabled = true, std::optional<std::string> hover = {}) {
    return FrameButton{code, std::move(label), std::move(hover), enabled, style};
}

struct FrameLook {
    std::string title;
    std::optional<char32_t> icon;
    DialogSize size = DialogSize::Medium;
    std::optional<FrameMessage> message;
    std::optional<std::string> cancel_label = std::string("Annuler");
    std::vector<FrameButton> buttons;
    // The dialog holds typed work: a click on the backdrop must not throw it away (the
    // close button, "Annuler" and Escape still do).
    bool keep_on_backdrop = false;
};

struct FrameResult {
    enum class Kind { None, Button, Cancel };
    Kind kind = Kind::None;
    int code = 0;  // the pressed button's
    [[nodiscard]] bool none() const { return kind == Kind::None; }
    [[nodiscard]] bool cancel() const { return kind == Kind::Cancel; }
    [[nodiscard]] bool pressed(int c) const { return kind == Kind::Button && code == c; }
};

// In a two-column form table: a new row with its label, leaving the cursor in the field's
// column.
void form_row(widgets::Ui& ui, std::string_view label);

// A multi-line text field over a growing string, with a hint drawn while it is empty.
bool multiline_text(const char* id, std::string& text, ImVec2 size, const char* hint = "", bool tabs = false);

// The buttons' indices in drawing order, left to right: Normal, Danger, then Primary,
// each group in the given order.
[[nodiscard]] std::vector<std::size_t> button_order(const std::vector<FrameButton>& buttons);

// Draws the dialog inside the window's dialog layer (begun here) and resolves the frame:
// a button, the close or cancel button, Escape or a backdrop click (cancel), Enter.
[[nodiscard]] FrameResult dialog_frame(widgets::Ui& ui, const FrameLook& look, const std::function<void()>& body);

}  // namespace ql::gui::dialogs
