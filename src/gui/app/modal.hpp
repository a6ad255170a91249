// The one open dialog, what the user answered in it this frame, and what the application
// does about it. Only the dialogs the shell itself opens exist so far; the others join as
// their screens are built.
#pragma once

#include "gui/dialogs/document_editor.hpp"
#include "gui/dialogs/mongo_index.hpp"
#include "gui/dialogs/nosql_forms.hpp"
#include "gui/dialogs/structure.hpp"
#include "gui/dialogs/transfer_nosql.hpp"
#include "gui/dialogs/transfer_sql.hpp"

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

using Modal = std::variant<QuitDialog,
                           UpdateDialog,
                           dialogs::StructureDialog,
                           dialogs::TruncateDialog,
                           dialogs::SqlTransferDialog,
                           dialogs::ConfirmDialog,
                           dialogs::NameInputDialog,
                           dialogs::NewRedisKeyDialog,
                           dialogs::MongoIndexDialog,
                           dialogs::DocumentEditorDialog,
                           dialogs::NosqlTransferDialog>;

namespace modal_action {
struct Confirm {};
struct Cancel {};
struct Nothing {};
// The update dialog's button (`UpdateChoice` codes 0 to 3).
struct UpdateChoice {
    std::uint8_t choice = 0;
};
struct StructureAction {
    int code = 0;
};
struct StartSqlTransfer {};
struct Submit {};
struct Index {
    dialogs::IndexAction action;
};
}  // namespace modal_action
using ModalAction = std::variant<modal_action::Confirm, modal_action::Cancel, modal_action::Nothing,
                                 modal_action::UpdateChoice,
                                 modal_action::StructureAction,
                                 modal_action::StartSqlTransfer,
                                 modal_action::Submit,
                                 modal_action::Index>;

namespace modal_outcome {
struct None {};
struct QuitAnyway {};
struct CancelQuit {};
// The update dialog's answer; a cancelled dialog gives `Later`.
struct UpdateChoice {
    std::uint8_t choice = 0;
};
struct Truncate {
    std::string connection;
    std::vector<std::string> tables;
};
struct Structure {
    int code = 0;
};
struct SqlTransfer {
    dialogs::SqlTransferRequest request;
};
struct Confirmed {
    std::string connection;
    worker::NosqlWriteRequest request;
};
struct SubmitForm {};
struct IndexAction {
    dialogs::IndexAction action;
};
struct NosqlTransfer {
    dialogs::NosqlTransferRequest request;
};
}  // namespace modal_outcome
using ModalOutcome = std::variant<modal_outcome::None, modal_outcome::QuitAnyway, modal_outcome::CancelQuit,
                                  modal_outcome::UpdateChoice,
                                  modal_outcome::Truncate,
                                  modal_outcome::Structure,
                                  modal_outcome::SqlTransfer,
                                  modal_outcome::Confirmed,
                                  modal_outcome::SubmitForm,
                                  modal_outcome::IndexAction,
                                  modal_outcome::NosqlTransfer>;

enum class ModalKeep : std::uint8_t { Keep, Close };

// The user's intent for this frame: none while the dialog simply stays shown; a backdrop
// click or Escape counts as cancel.
[[nodiscard]] std::optional<ModalOutcome> dialog_outcome(const Modal& dialog, const ModalAction& action,
                                                        bool close_requested);

}  // namespace ql::gui::app
