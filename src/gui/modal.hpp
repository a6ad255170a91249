// The common dialog frame (title row, close button, body, message line, button bar, the
// Enter and Escape rules) and the dispatcher that draws the open dialog.
#pragma once

#include "gui/app/app.hpp"
#include "gui/widgets/file_chooser.hpp"
#include "gui/widgets/ui.hpp"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
    std::optional<std::string> hover;
    bool enabled = true;
    ButtonStyle style = ButtonStyle::Normal;
};

struct ModalMessage {
    std::string text;
    MessageTone tone = MessageTone::Error;
};

struct ModalFrame {
    ModalFrame(std::string title_text, std::optional<char32_t> icon_glyph, ModalSize width)
        : title(std::move(title_text)), icon(icon_glyph), size(width) {}
    std::string title;
    std::optional<char32_t> icon;
    ModalSize size = ModalSize::Small;
    std::optional<ModalMessage> message;
    std::optional<std::string> cancel_label = std::string("Annuler");
    std::vector<ModalButton> buttons;
};

// A button with no hover text.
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
    // Asks the desktop for a file; the chosen path comes back in `picked` in a later frame,
    // with the field it is for. Absent where no file dialog is available.
    std::function<void(std::string title, std::vector<widgets::FileFilter> filters, int field)> pick_file;
    std::optional<std::pair<int, std::string>> picked;
    // Opens a link in the browser (https only, never through a shell).
    std::function<void(std::string_view)> open_url;
    // Where each button of the bar was drawn, by label (pointer tests click them).
    std::vector<std::pair<std::string, ImVec2>> button_centres;
};

// Draws the frame around `body` and resolves the frame's code.
int modal_frame(ModalContext& context, const ModalFrame& frame, const std::function<void()>& body);

// Draws the open dialog (editing its state in place) and returns this frame's action.
app::ModalAction show_modal(ModalContext& context, app::App& app, app::Modal& dialog);

// Whether a backdrop click would throw away something the user typed.
[[nodiscard]] bool holds_unsaved_input(const app::Modal& dialog);

}  // namespace ql::gui
