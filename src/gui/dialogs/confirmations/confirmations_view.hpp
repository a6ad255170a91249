// The short confirmations, drawn in the dialog frame. Each answers one of its codes below,
// FRAME_CANCEL or FRAME_NOTHING; what it shows of the window (counts, names) is passed in.
#pragma once

#include "gui/dialogs/confirmations/confirmations.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ql::gui::dialogs {

// The Danger button of a dialog that only asks whether to go ahead.
inline constexpr int CONFIRM_GO = 0;
// The transaction dialog's buttons.
inline constexpr int TRANSACTION_COMMIT = 0;
inline constexpr int TRANSACTION_ROLLBACK = 1;
// The pending-changes buttons, also those of closing a tab (its "Fermer" discards).
inline constexpr int PENDING_APPLY = 0;
inline constexpr int PENDING_DISCARD = 1;

// `open_transactions`: connection name and statements of each open transaction.
int quit_dialog(ModalContext& context, std::uint64_t unsent_tabs,
                const std::vector<std::pair<std::string, std::uint64_t>>& open_transactions);

// What the delete dialog shows of the connection's tabs and transaction, counted each frame.
struct DeleteConnectionShown {
    std::size_t tabs = 0;
    std::uint64_t unsaved_tabs = 0;
    std::uint64_t open_statements = 0;
};
int delete_connection_dialog(ModalContext& context, const DeleteConnectionDialog& dialog,
                             const DeleteConnectionShown& shown);

int end_transaction_dialog(ModalContext& context, const EndTransactionDialog& dialog,
                           std::uint64_t open_statements);

int pending_changes_dialog(ModalContext& context);

int close_console_dialog(ModalContext& context, const CloseConsoleDialog& dialog);

int discard_unpinned_dialog(ModalContext& context);

// One statement of a run that would destroy data: its warning and the start of its text.
struct DangerousStatement {
    std::string warning;
    std::string start;
};
int dangerous_command_dialog(ModalContext& context, const std::vector<DangerousStatement>& statements);

}  // namespace ql::gui::dialogs
