// The one open dialog, what the user answered in it this frame, and what the application
// does about it.
#pragma once

#include "gui/dialogs/confirmations.hpp"
#include "gui/dialogs/connection_form.hpp"
#include "gui/dialogs/folder_dialog.hpp"
#include "gui/dialogs/history.hpp"
#include "gui/dialogs/table_search.hpp"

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

using dialogs::CloseConsoleDialog;
using dialogs::ConnectionForm;
using dialogs::DeleteConnectionDialog;
using dialogs::DiscardUnpinnedDialog;
using dialogs::EndTransactionDialog;
using dialogs::FolderDialog;
using dialogs::HistoryPopup;
using dialogs::PendingChangesDialog;
using dialogs::TableSearchPopup;

using Modal = std::variant<
    QuitDialog,
    ConnectionForm,
    DeleteConnectionDialog,
    HistoryPopup,
    TableSearchPopup,
    EndTransactionDialog,
    FolderDialog,
    PendingChangesDialog,
    CloseConsoleDialog,
    DiscardUnpinnedDialog>;

namespace modal_action {
struct Confirm {};
struct Cancel {};
struct Nothing {};
struct Commit {};
struct Rollback {};
// The connection form's button: 0 save, 1 test, 2 cancel the running test.
struct FormButton {
    std::uint8_t code = 0;
};
struct PickHistory {
    std::size_t index = 0;
};
struct PickTable {
    std::size_t index = 0;
};
struct ConfirmFolder {};
struct ApplyThenContinue {};
struct Discard {};
}  // namespace modal_action
using ModalAction = std::variant<
    modal_action::Confirm,
    modal_action::Cancel,
    modal_action::Nothing,
    modal_action::Commit,
    modal_action::Rollback,
    modal_action::FormButton,
    modal_action::PickHistory,
    modal_action::PickTable,
    modal_action::ConfirmFolder,
    modal_action::ApplyThenContinue,
    modal_action::Discard>;

namespace modal_outcome {
struct None {};
struct QuitAnyway {};
struct CancelQuit {};
struct DeleteConnection {
    std::string name;
};
struct EndTransaction {
    std::string connection;
    bool commit = false;
};
struct ConnectionForm {
    std::uint8_t code = 0;
};
struct InsertHistory {
    std::size_t index = 0;
};
struct OpenTable {
    std::string connection;
    std::string schema;
    std::string table;
};
struct Folder {};
// 0 apply then continue, 1 discard, 2 cancel.
struct PendingChoice {
    std::uint64_t tab_id = 0;
    std::uint8_t choice = 2;
};
struct ApplyThenCloseTab {
    std::uint64_t tab_id = 0;
};
struct CloseTab {
    std::uint64_t tab_id = 0;
};
struct RunAnyway {
    std::uint64_t tab_id = 0;
};
}  // namespace modal_outcome
using ModalOutcome = std::variant<
    modal_outcome::None,
    modal_outcome::QuitAnyway,
    modal_outcome::CancelQuit,
    modal_outcome::DeleteConnection,
    modal_outcome::EndTransaction,
    modal_outcome::ConnectionForm,
    modal_outcome::InsertHistory,
    modal_outcome::OpenTable,
    modal_outcome::Folder,
    modal_outcome::PendingChoice,
    modal_outcome::ApplyThenCloseTab,
    modal_outcome::CloseTab,
    modal_outcome::RunAnyway>;

enum class ModalKeep : std::uint8_t { Keep, Close };

// The user's intent for this frame: none while the dialog simply stays shown; a backdrop
// click or Escape counts as cancel.
[[nodiscard]] std::optional<ModalOutcome> dialog_outcome(const Modal& dialog, const ModalAction& action,
                                                        bool close_requested);
// The outcome of every dialog but the quit dialog; `cancel` when the frame cancelled it.
[[nodiscard]] ModalOutcome other_dialog_outcome(const Modal& dialog, const ModalAction& action, bool cancel);

}  // namespace ql::gui::app
