// The one open dialog, what the user answered in it this frame, and what the application
// does about it.
#pragma once

#include "gui/dialogs/confirmations/confirmations.hpp"
#include "gui/dialogs/connection_form/connection_form.hpp"
#include "gui/dialogs/folder/folder_dialog.hpp"
#include "gui/dialogs/history/history.hpp"
#include "gui/dialogs/table_search/table_search.hpp"
#include "gui/dialogs/document_editor/document_editor.hpp"
#include "gui/dialogs/mongo_index/mongo_index.hpp"
#include "gui/dialogs/nosql_forms/nosql_forms.hpp"
#include "gui/dialogs/structure/structure.hpp"
#include "gui/dialogs/transfer/transfer_nosql.hpp"
#include "gui/dialogs/transfer/transfer_sql.hpp"
#include "engine/nosql/nosql.hpp"
#include "gui/tabs/console_outcomes.hpp"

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

// A MongoDB or Redis console run held back until its dangerous statements are confirmed;
// the run goes back to its tab unchanged when the user runs it anyway.
// A console run held back because it would replace unpinned results holding edits; the run
// goes ahead as it was asked (statement at the cursor, selection or script) once confirmed.
struct DiscardUnpinnedDialog {
    tabs::RunRequest run;
    std::uint64_t tab_id = 0;
};

struct DangerousCommandDialog {
    std::vector<engine::nosql::ScriptWarning> warnings;  // in script order
    tabs::RunRequest run;
    std::uint64_t tab_id = 0;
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

using dialogs::CloseConsoleDialog;
using dialogs::ConnectionForm;
using dialogs::DeleteConnectionDialog;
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
    DiscardUnpinnedDialog,
    UpdateDialog,
    dialogs::StructureDialog,
    dialogs::TruncateDialog,
    dialogs::SqlTransferDialog,
    dialogs::ConfirmDialog,
    DangerousCommandDialog,
    dialogs::NameInputDialog,
    dialogs::NewRedisKeyDialog,
    dialogs::MongoIndexDialog,
    dialogs::DocumentEditorDialog,
    dialogs::NosqlTransferDialog>;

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
    modal_action::Discard,
    modal_action::UpdateChoice,
    modal_action::StructureAction,
    modal_action::StartSqlTransfer,
    modal_action::Submit,
    modal_action::Index>;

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
    tabs::RunRequest run;
    std::uint64_t tab_id = 0;
};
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
struct RunDangerous {
    tabs::RunRequest run;
    std::uint64_t tab_id = 0;
};
struct SubmitForm {};
struct IndexAction {
    dialogs::IndexAction action;
};
struct NosqlTransfer {
    dialogs::NosqlTransferRequest request;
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
    modal_outcome::RunAnyway,
    modal_outcome::UpdateChoice,
    modal_outcome::Truncate,
    modal_outcome::Structure,
    modal_outcome::SqlTransfer,
    modal_outcome::Confirmed,
    modal_outcome::RunDangerous,
    modal_outcome::SubmitForm,
    modal_outcome::IndexAction,
    modal_outcome::NosqlTransfer>;

enum class ModalKeep : std::uint8_t { Keep, Close };

// The user's intent for this frame: none while the dialog simply stays shown; a backdrop
// click or Escape counts as cancel.
[[nodiscard]] std::optional<ModalOutcome> dialog_outcome(const Modal& dialog, const ModalAction& action,
                                                        bool close_requested);
// The outcome of every dialog but the quit dialog; `cancel` when the frame cancelled it.
[[nodiscard]] ModalOutcome other_dialog_outcome(const Modal& dialog, const ModalAction& action, bool cancel);

}  // namespace ql::gui::app
