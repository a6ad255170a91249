// The one open dialog, what the user answered in it this frame, and what the application
// does about it. Only the dialogs the shell itself opens exist so far; the others join as
// their screens are built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ql::gui::app {

// Asked when the window is closed over uncommitted transactions or unsent edits; the
// counts are those taken when it opened.
struct QuitDialog {
    std::vector<std::pair<std::string, std::uint64_t>> open_transactions;  // name, statements
    std::uint64_t unsent_tabs = 0;
};

// The update dialog keeps nothing of its own: every frame it shows the update status.
struct UpdateDialog {};

// The update dialog's choices, as its buttons and its answer carry them.
namespace update_choice {
inline constexpr std::uint8_t Install = 0;
inline constexpr std::uint8_t SkipVersion = 1;
inline constexpr std::uint8_t RestartNow = 2;
inline constexpr std::uint8_t Retry = 3;
inline constexpr std::uint8_t Later = 255;
}  // namespace update_choice

using Modal = std::variant<QuitDialog, UpdateDialog>;

namespace modal_action {
struct Confirm {};
struct Cancel {};
struct Nothing {};
// The update dialog's button (`UpdateChoice` codes 0 to 3).
struct UpdateChoice {
    std::uint8_t choice = 0;
};
}  // namespace modal_action
using ModalAction =
    std::variant<modal_action::Confirm, modal_action::Cancel, modal_action::Nothing, modal_action::UpdateChoice>;

namespace modal_outcome {
struct None {};
struct QuitAnyway {};
struct CancelQuit {};
// The update dialog's answer; a cancelled dialog gives `Later`.
struct UpdateChoice {
    std::uint8_t choice = 0;
};
}  // namespace modal_outcome
using ModalOutcome = std::variant<modal_outcome::None, modal_outcome::QuitAnyway, modal_outcome::CancelQuit,
                                  modal_outcome::UpdateChoice>;

enum class ModalKeep : std::uint8_t { Keep, Close };

// The user's intent for this frame: none while the dialog simply stays shown; a backdrop
// click or Escape counts as cancel.
[[nodiscard]] std::optional<ModalOutcome> dialog_outcome(const Modal& dialog, const ModalAction& action,
                                                        bool close_requested);

}  // namespace ql::gui::app
