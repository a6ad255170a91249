/*
 * Turns the update status into three pieces of interface: the modal dialog, the banner row and the
 * status bar widget. The dialog first translates the status into a frame and a `Body`, draws both,
 * and then maps the resulting code to a modal action. The banner calls the application directly,
 * while the status bar only reports that it was clicked. Nothing is kept between frames, so each
 * piece follows the status it is given on that frame.
 */
#include "gui/dialogs/update/update.hpp"

#include "gui/app/update.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"
#include "gui/dialogs/update/update_notes.hpp"
#include "gui/platform/open_url.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <imgui.h>

namespace ql::gui::dialogs {

namespace {

using namespace app::update_status;
namespace choice = app::update_choice;

constexpr char32_t kArrowCircleUp = 0xE030;
constexpr char32_t kCheckCircle = 0xE184;
constexpr char32_t kArrowOut = 0xE5DE;
constexpr char32_t kRestart = 0xE036;

// Shorthand for the dialog's buttons, which are all enabled; a state that does not offer a choice
// leaves its button out.
ModalButton button(std::uint8_t code, std::string label, ButtonStyle style,
                   std::optional<std::string> hover = std::nullopt) {
    return modal_button(code, std::move(label), style, true, std::move(hover));
}

std::string version_of(const updater::ReleaseInfo& release) { return updater::semver_text(release.version); }

// What the dialog shows between title and buttons, filled in by the status visitor and drawn by
// `update_dialog_body`. An empty optional leaves its section out, spacing included.
struct Body {
    bool busy = false;
    std::string message;
    std::optional<std::string> hint;
    std::optional<std::string> notes;
    std::optional<std::string> page;
};

void update_dialog_body(widgets::Ui& ui, const Body& body) {
    if (body.busy) {
        widgets::spinner(ui);
        ImGui::SameLine();
    }
    widgets::label(ui, body.message);
    if (body.hint) {
        widgets::label(ui, *body.hint, widgets::LabelStyle{.weak = true});
    }
    if (body.notes) {
        ImGui::Dummy(ImVec2(0.0F, 8.0F));
        // False means the notes held nothing to draw, so the user gets a line saying so. That
        // differs from an empty `body.notes`, where the whole section is missing.
        if (!release_notes_view(ui, *body.notes)) {
            widgets::label(ui, "Pas de notes pour cette version.", widgets::LabelStyle{.weak = true});
        }
    }
    if (body.page) {
        ImGui::Dummy(ImVec2(0.0F, 8.0F));
        if (widgets::link(ui, fmt::format("{} Voir sur la page", widgets::icons::utf8(kArrowOut)))) {
            // Refused unless it is a plain https address: the manifest comes from the network.
            (void)platform::open_url(*body.page);
        }
    }
}

}  // namespace

// Works in three steps: the visitor fills `frame` and `body`, `modal_frame` draws them, and the
// code it returns becomes the action. The visitor draws nothing itself.
app::ModalAction show_update_dialog(ModalContext& context, const app::UpdateStatus& status) {
    widgets::Ui& ui = context.ui;
    ModalFrame frame("Mise à jour", kArrowCircleUp, ModalSize::Medium);
    Body body;
    const std::string running(updater::VERSION);
    // Each status type picks its branch at compile time. The last branch reads `s.error`, so a new
    // status type without that member fails to compile until it gets a branch of its own.
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            // The default for states with nothing to put off; Available, Downloading and Installed
            // replace it below.
            frame.cancel_label = "Fermer";
            // Idle looks the same as Checking, so a dialog open before the check has begun already
            // shows the spinner.
            if constexpr (std::is_same_v<T, Idle> || std::is_same_v<T, Checking>) {
                body.busy = true;
                body.message = "Recherche d'une mise à jour…";
            } else if constexpr (std::is_same_v<T, UpToDate>) {
                body.message = fmt::format("Vous utilisez la dernière version ({}).", running);
            } else if constexpr (std::is_same_v<T, Available>) {
                body.message = fmt::format("La version {} est disponible (vous avez {}).", version_of(s.release), running);
                body.notes = s.release.notes;
                body.page = s.release.page_url;
                // The button codes are `update_choice` values and come back unchanged in
                // `UpdateChoice` at the end of this function, so a button added here needs a code
                // from that set.
                frame.buttons.push_back(button(choice::Install, "Installer", ButtonStyle::Primary));
                frame.buttons.push_back(button(choice::SkipVersion, "Ignorer cette version", ButtonStyle::Normal,
                                               "Ne plus proposer cette version au démarrage"));
                frame.cancel_label = "Plus tard";
            } else if constexpr (std::is_same_v<T, Downloading>) {
                // No button is pushed in this state; closing the window is all the user can do,
                // and the hint explains that the download goes on without it.
                body.busy = true;
                body.message = fmt::format("Téléchargement de la version {}…", version_of(s.release));
                body.hint = "Vous pouvez fermer cette fenêtre : le téléchargement continue.";
                frame.cancel_label = "Continuer en arrière-plan";
            } else if constexpr (std::is_same_v<T, Installed>) {
                body.message = fmt::format("La version {} est installée. Redémarrez pour l'utiliser.", version_of(s.release));
                body.hint = "« Plus tard » : la mise à jour s'appliquera à la fermeture.";
                frame.buttons.push_back(button(choice::RestartNow, "Redémarrer maintenant", ButtonStyle::Primary));
                frame.cancel_label = "Plus tard";
            } else {
                // Handles the failed state. The body keeps a general sentence, and the error text
                // itself goes into the frame's message with the error tone.
                body.message = "La mise à jour a échoué.";
                frame.message = ModalMessage{s.error, MessageTone::Error};
                frame.buttons.push_back(button(choice::Retry, "Réessayer", ButtonStyle::Primary));
            }
        },
        status);
    const int code = modal_frame(context, frame, [&] { update_dialog_body(ui, body); });
    // The two special codes are dealt with as `int` before the cast below, so only button codes
    // are narrowed to `std::uint8_t`.
    if (code == FRAME_CANCEL) {
        return app::modal_action::Cancel{};
    }
    if (code == FRAME_NOTHING) {
        return app::modal_action::Nothing{};
    }
    return app::modal_action::UpdateChoice{static_cast<std::uint8_t>(code)};
}

// Draws nothing unless the status is Installed or Available. The status is read from `app` but the
// version from `release`, so the caller must pass the release that belongs to the current status.
// Both branches finish with `release` before their buttons run, and the if/else chain does not
// test the status again after a button may have changed it.
void update_banner(widgets::Ui& ui, app::App& app, const updater::ReleaseInfo& release) {
    if (std::holds_alternative<Installed>(app.update.status)) {
        widgets::label(ui, widgets::icons::utf8(kCheckCircle), widgets::LabelStyle{.colour = widgets::kSuccessText});
        ImGui::SameLine();
        widgets::label(ui, fmt::format("La version {} est installée. Redémarrez pour l'utiliser.", version_of(release)));
        ImGui::SameLine();
        if (ImGui::Button("Redémarrer maintenant")) {
            app::restart_for_update(app);
        }
        ImGui::SameLine();
        // The part after "##" is not shown; it gives this button an id of its own beside others
        // labelled "Plus tard". The Available branch can use the same id because one branch at
        // most is drawn per frame.
        if (ImGui::Button("Plus tard##update_banner")) {
            app::postpone_update(app);
        }
        widgets::hover_text("La mise à jour s'appliquera à la fermeture");
    } else if (std::holds_alternative<Available>(app.update.status)) {
        widgets::label(ui, widgets::icons::utf8(kArrowCircleUp), widgets::LabelStyle{.colour = widgets::kAccent});
        ImGui::SameLine();
        widgets::label(ui, fmt::format("La version {} est disponible.", version_of(release)));
        ImGui::SameLine();
        if (ImGui::Button("Voir la mise à jour")) {
            app::open_update_dialog(app);
        }
        ImGui::SameLine();
        if (ImGui::Button("Plus tard##update_banner")) {
            app::postpone_update(app);
        }
    }
}

// Available, Downloading and Installed share one text because a release is known in all three.
// Idle and UpToDate fall through to the last line, which offers a check.
std::string version_hover_text(const app::UpdateStatus& status) {
    const std::string_view v = updater::VERSION;
    if (std::holds_alternative<Checking>(status)) {
        return fmt::format("quietLighthouse {} — recherche d'une mise à jour…", v);
    }
    if (std::holds_alternative<Available>(status) || std::holds_alternative<Downloading>(status) ||
        std::holds_alternative<Installed>(status)) {
        return fmt::format("quietLighthouse {} — voir la mise à jour", v);
    }
    // Uses `get_if` rather than `holds_alternative` because the error text is needed as well.
    if (const auto* failed = std::get_if<Failed>(&status)) {
        return fmt::format("quietLighthouse {} — dernière vérification en échec : {}", v, failed->error);
    }
    return fmt::format("quietLighthouse {} — vérifier les mises à jour", v);
}

namespace {

// The click is stored so that both colours are popped before returning. The count given to
// PopStyleColor must match the pushes, or the accent colours would spill onto the widgets drawn
// next.
bool accent_small_button(const std::string& label) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(widgets::kAccent));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0F, 1.0F, 1.0F, 1.0F));
    const bool clicked = ImGui::SmallButton(label.c_str());
    ImGui::PopStyleColor(2);
    return clicked;
}

}  // namespace

// The version link is drawn in every state, and a second widget follows it for Available,
// Downloading and Installed. The single result does not say which of the two was clicked, and
// nothing is started here.
bool status_bar_update(widgets::Ui& ui, const app::UpdateStatus& status) {
    bool clicked = widgets::link(ui, fmt::format("v{}", updater::VERSION));
    widgets::hover_text(version_hover_text(status));
    if (const auto* available = std::get_if<Available>(&status)) {
        ImGui::SameLine();
        const std::string version = version_of(available->release);
        // `|=` evaluates its right side even when the link was already clicked; with `||` the
        // button would vanish for that frame.
        clicked |= accent_small_button(
            fmt::format("{} {} disponible", widgets::icons::utf8(kArrowCircleUp), version));
        widgets::hover_text(fmt::format("La version {} est disponible : cliquer pour la voir", version));
    } else if (const auto* downloading = std::get_if<Downloading>(&status)) {
        ImGui::SameLine();
        widgets::spinner(ui);
        ImGui::SameLine();
        clicked |= widgets::link(ui, "Téléchargement…");
        widgets::hover_text(
            fmt::format("Téléchargement de la version {} : cliquer pour suivre", version_of(downloading->release)));
    } else if (const auto* installed = std::get_if<Installed>(&status)) {
        ImGui::SameLine();
        const std::string version = version_of(installed->release);
        clicked |= accent_small_button(
            fmt::format("{} Redémarrer pour {}", widgets::icons::utf8(kRestart), version));
        widgets::hover_text(fmt::format("La version {} est installée : cliquer pour redémarrer", version));
    }
    return clicked;
}

}  // namespace ql::gui::dialogs
