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

using Modal = std::variant<QuitDialog>;

namespace modal_action {
struct Confirm {};
struct Cancel {};
struct Nothing {};
}  // namespace modal_action
using ModalAction = std::variant<modal_action::Confirm, modal_action::Cancel, modal_action::Nothing>;

namespace modal_outcome {
struct None {};
struct QuitAnyway {};
struct CancelQuit {};
}  // namespace modal_outcome
using ModalOutcome = std::variant<modal_outcome::None, modal_outcome::QuitAnyway, modal_outcome::CancelQuit>;

enum class ModalKeep : std::uint8_t { Keep, Close };

// The user's intent for this frame: none while the dialog simply stays shown; a backdrop
// click or Escape counts as cancel.
[[nodiscard]] std::optional<ModalOutcome> dialog_outcome(const Modal& dialog, const ModalAction& action,
                                                        bool close_requested);

}  // namespace ql::gui::app
