#include "gui/dialogs/dispatch/show_modal.hpp"

#include "gui/widgets/text_field.hpp"
#include "gui/app/table_dialogs.hpp"
#include "gui/dialogs/update/update.hpp"

#include "gui/dialogs/connection_form/connection_form_view.hpp"
#include "gui/dialogs/history/history_popup.hpp"
#include "gui/dialogs/table_search/table_search_view.hpp"
#include "gui/dialogs/transfer/transfer_sql_view.hpp"
#include "gui/dialogs/transfer/transfer_nosql_view.hpp"
#include "gui/dialogs/structure/structure_view.hpp"
#include "gui/dialogs/nosql_forms/nosql_forms_view.hpp"
#include "gui/dialogs/mongo_index/mongo_index_view.hpp"
#include "gui/dialogs/document_editor/document_editor_view.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/input.hpp"
#include "gui/widgets/theme.hpp"
#include "gui/tabs/console_outcomes.hpp"

#include <fmt/format.h>

#include <imgui_internal.h>

#include <algorithm>

namespace ql::gui {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

app::ModalAction to_action(const FrameResult& result, app::ModalAction pressed) {
    if (result.cancel()) {
        return app::modal_action::Cancel{};
    }
    if (result.none()) {
        return app::modal_action::Nothing{};
    }
    return pressed;
}

app::ModalAction confirm_dialog_body(ModalContext& context, const std::string& title, const std::string& message,
                                     const std::vector<std::string>& lines, const std::string& button) {
    ModalFrame frame(title, std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(0, button, ButtonStyle::Danger));
    const int code = modal_frame(context, frame, [&] {
        widgets::label(context.ui, message);
        if (!lines.empty()) {
            ImGui::Dummy(ImVec2(0.0F, 4.0F));
            for (const auto& line : lines) {
                widgets::label(context.ui, fmt::format("• {}", line));
            }
        }
    });
    if (code == 0) {
        return app::modal_action::Confirm{};
    }
    return code == FRAME_CANCEL ? app::ModalAction(app::modal_action::Cancel{}) : app::modal_action::Nothing{};
}

app::ModalAction quit_dialog(ModalContext& context, const app::QuitDialog& dialog) {
    std::vector<std::string> lines;
    if (dialog.unsent_tabs != 0) {
        lines.push_back(fmt::format("{} onglet(s) ont des modifications non envoyées.", dialog.unsent_tabs));
    }
    for (const auto& [name, count] : dialog.open_transactions) {
        lines.push_back(fmt::format("{} : transaction non validée ({} instruction(s)), elle sera annulée.", name, count));
    }
    return confirm_dialog_body(context, "Quitter ?", "En quittant maintenant :", lines, "Quitter quand même");
}

app::ModalAction delete_connection_dialog(ModalContext& context, app::App& app, const app::DeleteConnectionDialog& d) {
    // Counted each frame; a cell still being typed in one of its tabs counts as an edit.
    const auto tabs = app.count_tabs_of(d.name);
    const auto unsaved = app.count_unsaved_tabs(d.name);
    const auto statements = app.open_statements(d.name);
    ModalFrame frame("Supprimer la connexion", std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(0, "Supprimer", ButtonStyle::Danger));
    std::string warning = dialogs::delete_connection_warning(unsaved, statements);
    if (!warning.empty()) {
        frame.message = ModalMessage{std::move(warning), MessageTone::Error};
    }
    const int code = modal_frame(context, frame, [&] {
        widgets::label(context.ui, fmt::format("Supprimer « {} » ? Cette action est définitive.", d.name));
        if (tabs != 0) {
            widgets::label(context.ui, fmt::format("Ses {} onglet(s) seront fermés et ses consoles oubliées.", tabs));
        }
    });
    if (code == 0) {
        return app::modal_action::Confirm{};
    }
    return code == FRAME_CANCEL ? app::ModalAction(app::modal_action::Cancel{}) : app::modal_action::Nothing{};
}

app::ModalAction end_transaction_dialog(ModalContext& context, app::App& app, const app::EndTransactionDialog& d) {
    ModalFrame frame("Terminer la transaction ?", std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(1, "Rollback", ButtonStyle::Danger));
    frame.buttons.push_back(modal_button(0, "Commit", ButtonStyle::Primary));
    const int code = modal_frame(context, frame, [&] {
        widgets::label(context.ui, fmt::format("La transaction de {} contient {} instruction(s) non validée(s).",
                                               d.connection, app.open_statements(d.connection)));
    });
    switch (code) {
        case 0: return app::modal_action::Commit{};
        case 1: return app::modal_action::Rollback{};
        case FRAME_CANCEL: return app::modal_action::Cancel{};
        default: break;
    }
    return app::modal_action::Nothing{};
}

app::ModalAction folder_dialog(ModalContext& context, app::FolderDialog& d) {
    ModalFrame frame(std::string(dialogs::folder_dialog_title(d.kind)), 0xE258, ModalSize::Small);
    frame.buttons.push_back(
        modal_button(1, std::string(dialogs::folder_dialog_button(d.kind)), ButtonStyle::Primary));
    if (d.error) {
        frame.message = ModalMessage{*d.error, MessageTone::Error};
    }
    const auto field = widgets::WidgetId::of("folder_dialog_name");
    const int code = modal_frame(context, frame, [&] {
        widgets::label(context.ui, "Nom");
        if (std::exchange(d.focus_pending, false)) {
            context.ui.focus().request(field);
        }
        ImGui::PushItemWidth(-FLT_MIN);
        (void)widgets::text_field(context.ui, field, d.name, {.hint = "Nom du dossier"});
        ImGui::PopItemWidth();
        widgets::label(context.ui, dialogs::folder_dialog_message(d), widgets::LabelStyle{.weak = true});
    });
    if (code == 1) {
        return app::modal_action::ConfirmFolder{};
    }
    return code == FRAME_CANCEL ? app::ModalAction(app::modal_action::Cancel{}) : app::modal_action::Nothing{};
}

// A console run whose statements would destroy data: each warning in red with the start of
// its statement, and a Danger button only (Enter never runs it).
app::ModalAction dangerous_command_dialog(ModalContext& context, const app::DangerousCommandDialog& d) {
    ModalFrame frame("Commande dangereuse", 0xE4E0, ModalSize::Medium);
    frame.buttons.push_back(modal_button(1, "Exécuter quand même", ButtonStyle::Danger));
    const int code = modal_frame(context, frame, [&] {
        widgets::label(context.ui, "Ces commandes vont être exécutées :");
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        for (const auto& warning : d.warnings) {
            wrapped_text(fmt::format("• {}", warning.message), widgets::kErrorText);
            widgets::label(context.ui, tabs::truncate_first_line(warning.statement, 160),
                           widgets::LabelStyle{.font = widgets::TextStyle::Mono, .weak = true});
        }
    });
    if (code == 1) {
        return app::modal_action::Confirm{};
    }
    return code == FRAME_CANCEL ? app::ModalAction(app::modal_action::Cancel{}) : app::modal_action::Nothing{};
}

app::ModalAction pending_changes_dialog(ModalContext& context, const std::string& message, const std::string& hover) {
    ModalFrame frame("Abandonner les modifications ?", std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(1, "Abandonner", ButtonStyle::Danger));
    frame.buttons.push_back(modal_button(0, "Submit", ButtonStyle::Primary, true, hover));
    const int code = modal_frame(context, frame, [&] { widgets::label(context.ui, message); });
    switch (code) {
        case 0: return app::modal_action::ApplyThenContinue{};
        case 1: return app::modal_action::Discard{};
        case FRAME_CANCEL: return app::modal_action::Cancel{};
        default: break;
    }
    return app::modal_action::Nothing{};
}

app::ModalAction close_console_dialog(ModalContext& context, const app::CloseConsoleDialog& d) {
    if (d.kind >= 2) {
        return pending_changes_dialog(context, "Les modifications en attente de cet onglet seront perdues.",
                                      "Appliquer, puis fermer si tout a réussi");
    }
    ModalFrame frame("Fermer la console ?", std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(0, "Fermer", ButtonStyle::Danger));
    const int code = modal_frame(context, frame, [&] {
        if (d.kind == 1) {
            widgets::label(context.ui, "Son contenu sera perdu.");
        }
        if (d.unsent_edits) {
            widgets::label(context.ui, "Des résultats ont des modifications non envoyées : elles seront perdues.");
        }
    });
    if (code == 0) {
        return app::modal_action::Discard{};
    }
    return code == FRAME_CANCEL ? app::ModalAction(app::modal_action::Cancel{}) : app::modal_action::Nothing{};
}

// The form's answer as the window acts on it; what the form shows of the window (a sign-in
// its test waits for, the edited connection's open transaction) is read here.
app::ModalAction connection_form(ModalContext& context, app::App& app, app::ConnectionForm& form) {
    dialogs::ConnectionFormShown shown;
    if (form.testing && !form.tested.empty()) {
        if (auto it = app.pending_sign_ins.find(form.tested.back().name); it != app.pending_sign_ins.end()) {
            shown.sign_in = *it;
        }
    }
    if (form.saved_name) {
        shown.open_statements = app.open_statements(*form.saved_name);
    }
    const int code = dialogs::connection_form_dialog(context, form, shown);
    if (code == dialogs::FORM_SAVE || code == dialogs::FORM_TEST || code == dialogs::FORM_CANCEL_SIGN_IN) {
        return app::modal_action::FormButton{static_cast<std::uint8_t>(code)};
    }
    return code == FRAME_CANCEL ? app::ModalAction(app::modal_action::Cancel{}) : app::modal_action::Nothing{};
}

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

app::ModalAction show_modal(ModalContext& context, app::App& app, app::Modal& dialog) {
    return std::visit(
        Overloaded{
            [&](app::QuitDialog& d) { return quit_dialog(context, d); },
            [&](app::ConnectionForm& d) { return connection_form(context, app, d); },
            [&](app::DeleteConnectionDialog& d) { return delete_connection_dialog(context, app, d); },
            [&](app::HistoryPopup& d) {
                return popup_action(dialogs::history_dialog(context, app.history, app.history_revision, d),
                                    [](std::size_t index) { return app::modal_action::PickHistory{index}; });
            },
            [&](app::TableSearchPopup& d) {
                return popup_action(dialogs::table_search_dialog(context, app.config, d),
                                    [](std::size_t index) { return app::modal_action::PickTable{index}; });
            },
            [&](app::EndTransactionDialog& d) { return end_transaction_dialog(context, app, d); },
            [&](app::FolderDialog& d) { return folder_dialog(context, d); },
            [&](app::PendingChangesDialog&) {
                return pending_changes_dialog(context, "Les modifications en attente seront perdues.",
                                              "Appliquer, puis continuer si tout a réussi");
            },
            [&](app::CloseConsoleDialog& d) { return close_console_dialog(context, d); },
            [&](app::DiscardUnpinnedDialog&) {
                return confirm_dialog_body(context, "Abandonner les modifications ?",
                                           "L'exécution remplace les résultats non épinglés : leurs modifications en "
                                           "attente seront perdues.",
                                           {}, "Abandonner");
            },
            [&](app::UpdateDialog&) { return dialogs::show_update_dialog(context, app.update.status); },
            [&](dialogs::StructureDialog& d) {
                const auto view = app::structure_view(app, d, context.ui.theme().dark_in_use());
                const auto result = dialogs::show_structure(context, d, view);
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
                return to_action(dialogs::show_confirm(context, d), app::modal_action::Confirm{});
            },
            [&](app::DangerousCommandDialog& d) { return dangerous_command_dialog(context, d); },
            [&](dialogs::NameInputDialog& d) {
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
