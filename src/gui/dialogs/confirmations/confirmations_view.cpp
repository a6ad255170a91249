/*
 * Draws the short confirmation dialogs and hands back the code of the button pressed, or one of
 * the frame's own answers. Each dialog builds a ModalFrame with its title and buttons, gives
 * modal_frame a callback that writes the body, and returns what modal_frame returns. These
 * functions keep nothing between calls, so counts and names are read afresh from the arguments on
 * each draw. Acting on the answer, such as closing or deleting something, is left to the caller.
 */
#include "gui/dialogs/confirmations/confirmations_view.hpp"

#include "gui/widgets/controls.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <imgui.h>

#include <optional>

namespace ql::gui::dialogs {

namespace {

// The single button is a Danger one, so Enter does not confirm. The body callback captures the
// arguments by reference, so it has to run before modal_frame returns.
int confirm_dialog_body(ModalContext& context, const std::string& title, const std::string& message,
                        const std::vector<std::string>& lines, const std::string& button) {
    ModalFrame frame(title, std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(CONFIRM_GO, button, ButtonStyle::Danger));
    return modal_frame(context, frame, [&] {
        widgets::label(context.ui, message);
        // With no lines only the message is drawn, without a stray gap under it.
        if (!lines.empty()) {
            ImGui::Dummy(ImVec2(0.0F, 4.0F));
            for (const auto& line : lines) {
                widgets::label(context.ui, fmt::format("• {}", line));
            }
        }
    });
}

// Shared by pending_changes_dialog and by close_console_dialog for kinds from 2 up, so both answer
// the same two codes. Apply is 0 and discard is 1; CONFIRM_GO is also 0, so a code means something
// only together with the dialog that gave it.
int pending_changes_body(ModalContext& context, const std::string& message, const std::string& hover) {
    ModalFrame frame("Abandonner les modifications ?", std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(PENDING_DISCARD, "Abandonner", ButtonStyle::Danger));
    frame.buttons.push_back(modal_button(PENDING_APPLY, "Submit", ButtonStyle::Primary, true, hover));
    return modal_frame(context, frame, [&] { widgets::label(context.ui, message); });
}

}  // namespace

// For 2 unsent tabs and one transaction {"pg", 3} the list has two lines, one for the tabs and one
// for pg. With neither, the list is empty and only the question is left.
int quit_dialog(ModalContext& context, std::uint64_t unsent_tabs,
                const std::vector<std::pair<std::string, std::uint64_t>>& open_transactions) {
    std::vector<std::string> lines;
    if (unsent_tabs != 0) {
        lines.push_back(fmt::format("{} onglet(s) ont des modifications non envoyées.", unsent_tabs));
    }
    for (const auto& [name, count] : open_transactions) {
        lines.push_back(fmt::format("{} : transaction non validée ({} instruction(s)), elle sera annulée.", name, count));
    }
    return confirm_dialog_body(context, "Quitter ?", "En quittant maintenant :", lines, "Quitter quand même");
}

int delete_connection_dialog(ModalContext& context, const DeleteConnectionDialog& dialog,
                             const DeleteConnectionShown& shown) {
    ModalFrame frame("Supprimer la connexion", std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(CONFIRM_GO, "Supprimer", ButtonStyle::Danger));
    // An empty warning leaves frame.message unset, so no error banner is asked for when there is
    // nothing to report.
    std::string warning = delete_connection_warning(shown.unsaved_tabs, shown.open_statements);
    if (!warning.empty()) {
        frame.message = ModalMessage{std::move(warning), MessageTone::Error};
    }
    return modal_frame(context, frame, [&] {
        widgets::label(context.ui, fmt::format("Supprimer « {} » ? Cette action est définitive.", dialog.name));
        if (shown.tabs != 0) {
            widgets::label(context.ui,
                           fmt::format("Ses {} onglet(s) seront fermés et ses consoles oubliées.", shown.tabs));
        }
    });
}

// Commit is the Primary button, so Enter commits, while a rollback takes a deliberate click.
int end_transaction_dialog(ModalContext& context, const EndTransactionDialog& dialog,
                           std::uint64_t open_statements) {
    ModalFrame frame("Terminer la transaction ?", std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(TRANSACTION_ROLLBACK, "Rollback", ButtonStyle::Danger));
    frame.buttons.push_back(modal_button(TRANSACTION_COMMIT, "Commit", ButtonStyle::Primary));
    return modal_frame(context, frame, [&] {
        widgets::label(context.ui, fmt::format("La transaction de {} contient {} instruction(s) non validée(s).",
                                               dialog.connection, open_statements));
    });
}

int pending_changes_dialog(ModalContext& context) {
    return pending_changes_body(context, "Les modifications en attente seront perdues.",
                                "Appliquer, puis continuer si tout a réussi");
}

int close_console_dialog(ModalContext& context, const CloseConsoleDialog& dialog) {
    // Only kinds from 2 up offer to apply the changes first. This path returns early and does not
    // look at unsent_edits.
    if (dialog.kind >= 2) {
        return pending_changes_body(context, "Les modifications en attente de cet onglet seront perdues.",
                                    "Appliquer, puis fermer si tout a réussi");
    }
    ModalFrame frame("Fermer la console ?", std::nullopt, ModalSize::Small);
    // The label differs from "Abandonner", but the code is the same PENDING_DISCARD, so the caller
    // can treat both forms of this dialog alike.
    frame.buttons.push_back(modal_button(PENDING_DISCARD, "Fermer", ButtonStyle::Danger));
    return modal_frame(context, frame, [&] {
        if (dialog.kind == 1) {
            widgets::label(context.ui, "Son contenu sera perdu.");
        }
        // Checked apart from the kind, so a console of kind 1 with unsent edits shows both
        // sentences.
        if (dialog.unsent_edits) {
            widgets::label(context.ui, "Des résultats ont des modifications non envoyées : elles seront perdues.");
        }
    });
}

// Its "Abandonner" answers CONFIRM_GO (0), unlike the button with the same label in
// pending_changes_dialog, which answers PENDING_DISCARD (1).
int discard_unpinned_dialog(ModalContext& context) {
    return confirm_dialog_body(context, "Abandonner les modifications ?",
                               "L'exécution remplace les résultats non épinglés : leurs modifications en "
                               "attente seront perdues.",
                               {}, "Abandonner");
}

// Each warning in red with the start of its statement, and a Danger button only (Enter
// never runs it).
int dangerous_command_dialog(ModalContext& context, const std::vector<DangerousStatement>& statements) {
    ModalFrame frame("Commande dangereuse", 0xE4E0, ModalSize::Medium);
    frame.buttons.push_back(modal_button(CONFIRM_GO, "Exécuter quand même", ButtonStyle::Danger));
    return modal_frame(context, frame, [&] {
        widgets::label(context.ui, "Ces commandes vont être exécutées :");
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        // Statements are drawn in the order given, each warning directly above its own text, so
        // the user can match the two.
        for (const auto& statement : statements) {
            wrapped_text(fmt::format("• {}", statement.warning), widgets::kErrorText);
            widgets::label(context.ui, statement.start,
                           widgets::LabelStyle{.font = widgets::TextStyle::Mono, .weak = true});
        }
    });
}

}  // namespace ql::gui::dialogs
