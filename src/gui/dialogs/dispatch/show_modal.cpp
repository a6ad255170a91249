/*
 * Draws the open dialog and turns what the user did into a ModalAction for the window. show_modal
 * visits the Modal variant and hands the active dialog to its drawing function, which answers
 * either with an integer code or with a small result struct; the helpers above it translate both
 * kinds. A frame without an answer yields Nothing, so the call can be repeated every frame while
 * the dialog stays open. Counts and sign-in state shown by some dialogs are read from the app on
 * each call and not stored in the dialog. modal_size is a second visit over the same variant and
 * has to be kept in step with it.
 */
#include "gui/dialogs/dispatch/show_modal.hpp"

#include "gui/app/table_dialogs.hpp"
#include "gui/dialogs/update/update.hpp"

#include "gui/dialogs/confirmations/confirmations_view.hpp"
#include "gui/dialogs/connection_form/connection_form_view.hpp"
#include "gui/dialogs/folder/folder_dialog_view.hpp"
#include "gui/dialogs/history/history_popup.hpp"
#include "gui/dialogs/table_search/table_search_view.hpp"
#include "gui/dialogs/transfer/transfer_sql_view.hpp"
#include "gui/dialogs/transfer/transfer_nosql_view.hpp"
#include "gui/dialogs/structure/structure_view.hpp"
#include "gui/dialogs/nosql_forms/nosql_forms_view.hpp"
#include "gui/dialogs/mongo_index/mongo_index_view.hpp"
#include "gui/dialogs/document_editor/document_editor_view.hpp"
#include "gui/tabs/console_outcomes.hpp"

#include <cstdint>
#include <vector>

namespace ql::gui {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the one whose parameter fits
// the active dialog. The using declaration puts every inherited call operator into one overload
// set; without it the calls would be ambiguous between the bases.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The caller builds `pressed` before the result is known, and it is dropped on cancel or none. The
// button's code is not looked at here: a dialog that must tell its buttons apart has to put the
// code into `pressed`, as the structure dialog does.
app::ModalAction to_action(const FrameResult& result, app::ModalAction pressed) {
    if (result.cancel()) {
        return app::modal_action::Cancel{};
    }
    if (result.none()) {
        return app::modal_action::Nothing{};
    }
    return pressed;
}

// The frame's code of a dialog with one answer besides cancel: `button` gives `pressed`.
app::ModalAction answer_of(int code, int button, app::ModalAction pressed) {
    if (code == button) {
        return pressed;
    }
    // Cancel and Nothing are different types, so one branch is converted to ModalAction by hand to
    // give the conditional a common type. Any code that is neither `button` nor FRAME_CANCEL
    // counts as no answer.
    return code == FRAME_CANCEL ? app::ModalAction(app::modal_action::Cancel{}) : app::modal_action::Nothing{};
}

// Submit applies the pending changes and then goes on; Abandonner (or a tab's Fermer) drops them.
app::ModalAction pending_action(int code) {
    // Shared by the pending changes and close console dialogs, which therefore must both answer
    // with the PENDING codes.
    switch (code) {
        case dialogs::PENDING_APPLY: return app::modal_action::ApplyThenContinue{};
        case dialogs::PENDING_DISCARD: return app::modal_action::Discard{};
        case FRAME_CANCEL: return app::modal_action::Cancel{};
        default: break;
    }
    return app::modal_action::Nothing{};
}

// All three counts are looked up under the name of the connection to delete, so the dialog follows
// changes made while it is open.
app::ModalAction delete_connection_dialog(ModalContext& context, app::App& app, const app::DeleteConnectionDialog& d) {
    // Counted each frame; a cell still being typed in one of its tabs counts as an edit.
    const dialogs::DeleteConnectionShown shown{
        .tabs = app.count_tabs_of(d.name),
        .unsaved_tabs = app.count_unsaved_tabs(d.name),
        .open_statements = app.open_statements(d.name),
    };
    return answer_of(dialogs::delete_connection_dialog(context, d, shown), dialogs::CONFIRM_GO,
                     app::modal_action::Confirm{});
}

// Has two answers besides cancel, which is why it switches on the code instead of going through
// answer_of. The number of open statements is asked for again on each call.
app::ModalAction end_transaction_dialog(ModalContext& context, app::App& app, const app::EndTransactionDialog& d) {
    switch (dialogs::end_transaction_dialog(context, d, app.open_statements(d.connection))) {
        case dialogs::TRANSACTION_COMMIT: return app::modal_action::Commit{};
        case dialogs::TRANSACTION_ROLLBACK: return app::modal_action::Rollback{};
        case FRAME_CANCEL: return app::modal_action::Cancel{};
        default: break;
    }
    return app::modal_action::Nothing{};
}

// Each warning with the start of its statement, cut to one line.
app::ModalAction dangerous_command_dialog(ModalContext& context, const app::DangerousCommandDialog& d) {
    std::vector<dialogs::DangerousStatement> statements;
    statements.reserve(d.warnings.size());
    for (const auto& warning : d.warnings) {
        // One entry per warning, in the order of the warnings. The message is passed whole; only
        // the statement is shortened, with 160 as its limit.
        statements.push_back({warning.message, tabs::truncate_first_line(warning.statement, 160)});
    }
    return answer_of(dialogs::dangerous_command_dialog(context, statements), dialogs::CONFIRM_GO,
                     app::modal_action::Confirm{});
}

// The form's answer as the window acts on it; what the form shows of the window (a sign-in
// its test waits for, the edited connection's open transaction) is read here.
app::ModalAction connection_form(ModalContext& context, app::App& app, app::ConnectionForm& form) {
    dialogs::ConnectionFormShown shown;
    // The emptiness test guards back(), which is undefined on an empty container. Only the entry
    // tested last is looked up, so a sign-in pending for another connection is not shown here.
    if (form.testing && !form.tested.empty()) {
        if (auto it = app.pending_sign_ins.find(form.tested.back().name); it != app.pending_sign_ins.end()) {
            shown.sign_in = *it;
        }
    }
    // Looked up under the saved name because the form's own name field may have been edited since.
    // Without a saved name the count stays 0.
    if (form.saved_name) {
        shown.open_statements = app.open_statements(*form.saved_name);
    }
    const int code = dialogs::connection_form_dialog(context, form, shown);
    // The form's three codes go on unchanged inside FormButton; being 0, 1 and 2 they fit the
    // 8-bit cast. They are tested before FRAME_CANCEL, so that constant must not share a value
    // with them, and a further form button has to be added here or its press ends up as Nothing.
    if (code == dialogs::FORM_SAVE || code == dialogs::FORM_TEST || code == dialogs::FORM_CANCEL_SIGN_IN) {
        return app::modal_action::FormButton{static_cast<std::uint8_t>(code)};
    }
    return code == FRAME_CANCEL ? app::ModalAction(app::modal_action::Cancel{}) : app::modal_action::Nothing{};
}

// A template because each popup passes its own lambda type. `pick` runs only for Kind::Pick, so
// the index is not used when the popup was cancelled or gave no answer.
template <class Pick>
app::ModalAction popup_action(const dialogs::PopupAnswer& answer, Pick pick) {
    switch (answer.kind) {
        case dialogs::PopupAnswer::Kind::Pick: return pick(answer.index);
        case dialogs::PopupAnswer::Kind::Cancel: return app::modal_action::Cancel{};
        case dialogs::PopupAnswer::Kind::Nothing: break;
    }
    return app::modal_action::Nothing{};
}

}  // namespace

// The dialog is taken by mutable reference because drawing edits its state in place. std::visit
// needs the same return type from every handler, here ModalAction, and a variant alternative
// without a handler does not compile.
app::ModalAction show_modal(ModalContext& context, app::App& app, app::Modal& dialog) {
    return std::visit(
        Overloaded{
            [&](app::QuitDialog& d) {
                return answer_of(dialogs::quit_dialog(context, d.unsent_tabs, d.open_transactions),
                                 dialogs::CONFIRM_GO, app::modal_action::Confirm{});
            },
            [&](app::ConnectionForm& d) { return connection_form(context, app, d); },
            [&](app::DeleteConnectionDialog& d) { return delete_connection_dialog(context, app, d); },
            [&](app::HistoryPopup& d) {
                // The popup answers with an index, and the lambda wraps it as PickHistory; the
                // table search below does the same with PickTable, so the receiver can tell which
                // list the index belongs to.
                return popup_action(dialogs::history_dialog(context, app.history, app.history_revision, d),
                                    [](std::size_t index) { return app::modal_action::PickHistory{index}; });
            },
            [&](app::TableSearchPopup& d) {
                return popup_action(dialogs::table_search_dialog(context, app.config, d),
                                    [](std::size_t index) { return app::modal_action::PickTable{index}; });
            },
            [&](app::EndTransactionDialog& d) { return end_transaction_dialog(context, app, d); },
            [&](app::FolderDialog& d) {
                return answer_of(dialogs::folder_dialog(context, d), dialogs::FOLDER_CONFIRM,
                                 app::modal_action::ConfirmFolder{});
            },
            [&](app::PendingChangesDialog&) { return pending_action(dialogs::pending_changes_dialog(context)); },
            [&](app::CloseConsoleDialog& d) { return pending_action(dialogs::close_console_dialog(context, d)); },
            [&](app::DiscardUnpinnedDialog&) {
                return answer_of(dialogs::discard_unpinned_dialog(context), dialogs::CONFIRM_GO,
                                 app::modal_action::Confirm{});
            },
            [&](app::UpdateDialog&) { return dialogs::show_update_dialog(context, app.update.status); },
            [&](dialogs::StructureDialog& d) {
                // The view is rebuilt from the app and the theme in use on every call, before the
                // dialog is drawn from it.
                const auto view = app::structure_view(app, d, context.ui.theme().dark_in_use());
                const auto result = dialogs::show_structure(context, d, view);
                // The code is copied into the action even when no button was pressed; to_action
                // then returns Cancel or Nothing and the copy is discarded.
                return to_action(result, app::modal_action::StructureAction{result.code});
            },
            [&](dialogs::TruncateDialog& d) {
                return to_action(dialogs::show_truncate(context, d), app::modal_action::Confirm{});
            },
            [&](dialogs::SqlTransferDialog& d) {
                return to_action(dialogs::show_sql_transfer(context, d, context.file_dialogs),
                                 app::modal_action::StartSqlTransfer{});
            },
            [&](dialogs::ConfirmDialog& d) {
                // Confirm carries no data, and the quit, delete, discard, truncate and dangerous
                // command dialogs answer with it too. Whoever handles it must know which dialog
                // was open.
                return to_action(dialogs::show_confirm(context, d), app::modal_action::Confirm{});
            },
            [&](app::DangerousCommandDialog& d) { return dangerous_command_dialog(context, d); },
            [&](dialogs::NameInputDialog& d) {
                // Submit is shared in the same way by the name, Redis key, NoSQL transfer and
                // document editor dialogs. What was typed stays in the dialog object and does not
                // travel with the action.
                return to_action(dialogs::show_name_input(context, d), app::modal_action::Submit{});
            },
            [&](dialogs::NewRedisKeyDialog& d) {
                return to_action(dialogs::show_new_key(context, d), app::modal_action::Submit{});
            },
            [&](dialogs::NosqlTransferDialog& d) {
                return to_action(dialogs::show_nosql_transfer(context, d, context.file_dialogs),
                                 app::modal_action::Submit{});
            },
            [&](dialogs::DocumentEditorDialog& d) {
                return to_action(dialogs::show_document_editor(context, d), app::modal_action::Submit{});
            },
            [&](dialogs::MongoIndexDialog& d) -> app::ModalAction {
                // This dialog has its own result struct, so to_action does not fit. Cancel is
                // tested first and wins if an action is set as well. The lambda spells out its
                // return type because its three returns have different types.
                const auto frame = dialogs::show_mongo_index(context, d);
                if (frame.cancel) {
                    return app::modal_action::Cancel{};
                }
                if (frame.action) {
                    return app::modal_action::Index{*frame.action};
                }
                return app::modal_action::Nothing{};
            },
        },
        dialog);
}

// The last handler is generic and catches each dialog not named above it, such as the quit, folder
// and truncate dialogs, as Small. Overload resolution prefers the named handlers to it. A new
// dialog type therefore compiles here without an entry and comes out Small, while show_modal
// refuses to build until it has a handler.
ModalSize modal_size(const app::Modal& dialog) {
    return std::visit(
        Overloaded{
            [](const app::ConnectionForm&) { return ModalSize::Medium; },
            [](const app::UpdateDialog&) { return ModalSize::Medium; },
            [](const app::HistoryPopup&) { return ModalSize::Large; },
            [](const app::TableSearchPopup&) { return ModalSize::Large; },
            [](const dialogs::StructureDialog&) { return ModalSize::Medium; },
            [](const dialogs::SqlTransferDialog&) { return ModalSize::Medium; },
            [](const app::DangerousCommandDialog&) { return ModalSize::Medium; },
            [](const dialogs::NewRedisKeyDialog&) { return ModalSize::Medium; },
            [](const dialogs::NosqlTransferDialog&) { return ModalSize::Medium; },
            [](const dialogs::MongoIndexDialog&) { return ModalSize::Medium; },
            [](const dialogs::DocumentEditorDialog&) { return ModalSize::Large; },
            [](const auto&) { return ModalSize::Small; },
        },
        dialog);
}

}  // namespace ql::gui
