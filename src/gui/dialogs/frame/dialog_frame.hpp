// The common dialog frame every dialog of the window is drawn in (title row with its close
// button, scrolling body, message line, button bar, the Enter rule) and the dialog layer
// around it (the modal container, Escape and backdrop clicks as cancel).
#pragma once

#include "gui/widgets/controls.hpp"
#include "gui/widgets/file_chooser.hpp"
#include "gui/widgets/ui.hpp"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ql::gui {

enum class ButtonStyle : std::uint8_t { Primary = 0, Normal = 1, Danger = 2 };
enum class ModalSize : std::uint8_t { Small = 0, Medium = 1, Large = 2 };
enum class MessageTone : std::uint8_t { Error, Weak, Success };

// What a frame resolved to: a button's code, the dialog's cancel, or nothing.
inline constexpr int FRAME_NOTHING = -1;
inline constexpr int FRAME_CANCEL = -2;

struct ModalButton {
    int code = 0;
    std::string label;
    std::optional<std::string> hover;  // shown on the enabled and on the disabled button
    bool enabled = true;
    ButtonStyle style = ButtonStyle::Normal;
};

struct ModalMessage {
    std::string text;
    MessageTone tone = MessageTone::Error;
};

struct ModalFrame {
    ModalFrame() = default;
    ModalFrame(std::string title_text, std::optional<char32_t> icon_glyph, ModalSize width)
        : title(std::move(title_text)), icon(icon_glyph), size(width) {}
    std::string title;
    std::optional<char32_t> icon;
    ModalSize size = ModalSize::Small;
    std::optional<ModalMessage> message;
    std::optional<std::string> cancel_label = std::string("Annuler");
    std::vector<ModalButton> buttons;
    // The dialog holds typed work: a click on the backdrop must not throw it away (the
    // close button, the cancel button and Escape still do).
    bool keep_on_backdrop = false;
};

// A button with no hover text unless given.
[[nodiscard]] ModalButton modal_button(int code, std::string label, ButtonStyle style, bool enabled = true,
                                       std::optional<std::string> hover = std::nullopt);
[[nodiscard]] float modal_width(ModalSize size, float window_width);
// Button order on screen, left to right: cancel, Normal, Danger, Primary.
[[nodiscard]] std::vector<int> sort_modal_entries(const std::vector<ModalButton>& buttons, bool with_cancel);

// Per frame of the dialog layer.
struct ModalContext {
    explicit ModalContext(widgets::Ui& frame_ui) : ui(frame_ui) {}
    widgets::Ui& ui;
    bool just_opened = false;
    bool popup_before = false;
    // Set by the frame: a backdrop click must not cancel this dialog this frame.
    bool keep_on_backdrop = false;
    // The desktop's file and folder choosers, for the dialogs that ask for paths.
    widgets::FileDialogs* file_dialogs = nullptr;
    // Asks the desktop for a file; the chosen path comes back in `picked` in a later frame,
    // with the field it is for. Absent where no file dialog is available.
    std::function<void(std::string title, std::vector<widgets::FileFilter> filters, int field)> pick_file;
    std::optional<std::pair<int, std::string>> picked;
    // Opens a link in the browser (https only, never through a shell).
    std::function<void(std::string_view)> open_url;
    // Where each button of the bar was drawn, by label (pointer tests click them).
    std::vector<std::pair<std::string, ImVec2>> button_centres;
};

// Draws the frame around `body` and resolves the frame's code: a button's, FRAME_CANCEL for
// the close and cancel buttons, Enter as the first enabled Primary button; else FRAME_NOTHING.
int modal_frame(ModalContext& context, const ModalFrame& frame, const std::function<void()>& body);

// The dialog layer around one dialog: the modal container at the dialog's width, the
// context its frame is drawn with, and whether Escape or a backdrop click (unless the
// dialog keeps its typed work) asked to cancel it.
struct ModalLayerResult {
    bool visible = false;
    bool cancel = false;
};
ModalLayerResult modal_layer(widgets::Ui& ui, widgets::WidgetId id, ModalSize size,
                             const std::function<void(ModalContext&)>& draw,
                             const std::function<void(ModalContext&)>& prepare = {});

// A frame's code as the dialogs of one Primary button report it.
struct FrameResult {
    enum class Kind { None, Button, Cancel };
    Kind kind = Kind::None;
    int code = 0;  // the pressed button's
    [[nodiscard]] static FrameResult of(int frame_code);
    [[nodiscard]] bool none() const { return kind == Kind::None; }
    [[nodiscard]] bool cancel() const { return kind == Kind::Cancel; }
    [[nodiscard]] bool pressed(int c) const { return kind == Kind::Button && code == c; }
};

// In a two-column form table: a new row with its label set on the fields' text baseline,
// leaving the cursor in the field's column.
void form_row(widgets::Ui& ui, std::string_view label);
// A label for a field on the same row, set on the field's text baseline.
void form_label(widgets::Ui& ui, std::string_view label, const widgets::LabelStyle& style = {});

// A text wrapped at the dialog's width (0: the style's text colour).
void wrapped_text(std::string_view text, ImU32 colour = 0);

}  // namespace ql::gui
