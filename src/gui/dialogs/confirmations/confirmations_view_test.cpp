// Each confirmation answers its own code for each of its buttons, takes Enter only where it
// has a Primary button (never for the dangerous ones), cancels on Escape, and shows the
// counts and names it is given.
#include "gui/dialogs/confirmations/confirmations_view.hpp"

#include "gui/dialogs/frame/frame_testing.hpp"
#include "gui/widgets/headless.hpp"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ql::gui::dialogs {
namespace {

// What one drawn frame gave: the dialog's answer, its text, and where its buttons are, so a test
// can read and click it without fixed coordinates.
struct Drawn {
    FrameResult result;
    std::string text;  // what the dialog wrote, through ImGui's log of rendered text
    // Label and centre of each button, copied from the modal context.
    std::vector<std::pair<std::string, ImVec2>> buttons;
};

using Show = std::function<int(ModalContext&)>;

// Runs one headless frame with the dialog in a layer. The log is opened before the dialog draws,
// because ImGui records only text rendered while logging is on.
Drawn draw(widgets::HeadlessUi& ui, const Show& show) {
    Drawn out;
    ui.frame([&](widgets::Ui& u) {
        out.result = draw_in_layer(u, [&](ModalContext& c) {
            ImGui::LogToBuffer();
            const int code = show(c);
            // Copied before LogFinish, which empties ImGui's buffer.
            out.text = ImGui::GetCurrentContext()->LogBuffer.c_str();
            ImGui::LogFinish();
            out.buttons = c.button_centres;
            return FrameResult::of(code);
        });
    });
    return out;
}

// The first answer within a few frames (a click lands over two).
FrameResult answer(widgets::HeadlessUi& ui, const Show& show) {
    FrameResult last;
    // Stops at the first answer, so a later frame cannot overwrite it. If four frames pass without
    // one, the result is still none, which is how the test sees that Enter did nothing.
    for (int f = 0; f < 4 && last.none(); ++f) {
        last = draw(ui, show).result;
    }
    return last;
}

TEST(Confirmations, ButtonsEnterAndEscapeAnswerTheDialogsCodesOverWhatTheyShow) {
    // Takes the path with only "Fermer", and its unsent edits add the second sentence.
    const CloseConsoleDialog written{1, 1, true};
    // Takes the path with the apply button, where Enter must give PENDING_APPLY.
    const CloseConsoleDialog data_tab{2, 3, true};
    const std::vector<DangerousStatement> drops = {{"Supprime la collection orders", "db.orders.drop()"}};
    // One row per dialog and button tried. The texts are substrings, so a row may quote part of a
    // sentence, and an empty list skips the text check.
    struct Case {
        const char* what;
        Show show;
        std::vector<std::string> texts;
        int enter;  // FRAME_NOTHING: Enter must not answer
        const char* button;
        int code;
    };
    // The transaction dialog has two rows because each row clicks a single button: one covers
    // "Rollback", the other "Commit".
    const Case cases[] = {
        {"quit",
         [](ModalContext& c) { return quit_dialog(c, 2, {{"pg", 3}}); },
         {"2 onglet(s) ont des modifications non envoyées.",
          "pg : transaction non validée (3 instruction(s)), elle sera annulée."},
         FRAME_NOTHING, "Quitter quand même", CONFIRM_GO},
        {"delete connection",
         [](ModalContext& c) {
             return delete_connection_dialog(c, {"pg"}, {.tabs = 2, .unsaved_tabs = 1, .open_statements = 4});
         },
         {"Supprimer « pg » ? Cette action est définitive.", "Ses 2 onglet(s) seront fermés",
          "1 onglet(s) ont des modifications non envoyées : elles seront perdues. "
          "Sa transaction non validée (4 instruction(s)) sera annulée."},
         FRAME_NOTHING, "Supprimer", CONFIRM_GO},
        {"end transaction, commit by Enter",
         [](ModalContext& c) { return end_transaction_dialog(c, {"pg"}, 4); },
         {"La transaction de pg contient 4 instruction(s) non validée(s)."}, TRANSACTION_COMMIT, "Rollback",
         TRANSACTION_ROLLBACK},
        {"end transaction, commit by click",
         [](ModalContext& c) { return end_transaction_dialog(c, {"pg"}, 4); }, {}, TRANSACTION_COMMIT, "Commit",
         TRANSACTION_COMMIT},
        {"pending changes",
         [](ModalContext& c) { return pending_changes_dialog(c); },
         {"Les modifications en attente seront perdues."}, PENDING_APPLY, "Abandonner", PENDING_DISCARD},
        {"close a console with text",
         [&](ModalContext& c) { return close_console_dialog(c, written); },
         {"Son contenu sera perdu.", "Des résultats ont des modifications non envoyées"}, FRAME_NOTHING, "Fermer",
         PENDING_DISCARD},
        {"close a data tab with pending changes",
         [&](ModalContext& c) { return close_console_dialog(c, data_tab); },
         {"Les modifications en attente de cet onglet seront perdues."}, PENDING_APPLY, "Abandonner",
         PENDING_DISCARD},
        {"discard unpinned results",
         [](ModalContext& c) { return discard_unpinned_dialog(c); },
         {"leurs modifications en attente seront perdues."}, FRAME_NOTHING, "Abandonner", CONFIRM_GO},
        {"dangerous command",
         [&](ModalContext& c) { return dangerous_command_dialog(c, drops); },
         {"Supprime la collection orders", "db.orders.drop()"}, FRAME_NOTHING, "Exécuter quand même", CONFIRM_GO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Each of the three parts starts with its own UI, so a key press or an answer from one
            // cannot leak into the next.
            widgets::HeadlessUi ui;
            Drawn shown;
            // Draws a few frames before any input; only the text and buttons of the last one are
            // kept.
            for (int f = 0; f < 3; ++f) {
                shown = draw(ui, c.show);
            }
            for (const auto& text : c.texts) {
                EXPECT_NE(shown.text.find(text), std::string::npos) << text << " in [" << shown.text << "]";
            }
            ui.tap(widgets::Key::Enter);
            const auto entered = answer(ui, c.show);
            // For a dialog with no Primary button, any answer at all after Enter is a failure, a
            // cancel included.
            if (c.enter == FRAME_NOTHING) {
                EXPECT_TRUE(entered.none());
            } else {
                EXPECT_TRUE(entered.pressed(c.enter));
            }
        }
        {
            widgets::HeadlessUi ui;
            Drawn shown;
            for (int f = 0; f < 3; ++f) {
                shown = draw(ui, c.show);
            }
            // The button is found by its visible label, so renaming it in the dialog means
            // changing the row too.
            const auto at = std::find_if(shown.buttons.begin(), shown.buttons.end(),
                                         [&](const auto& b) { return b.first == c.button; });
            // An assert rather than an expect, because the next step dereferences the iterator. A
            // missing label therefore ends the whole test, and the remaining rows do not run.
            ASSERT_NE(at, shown.buttons.end()) << c.button;
            ui.click(at->second);
            EXPECT_TRUE(answer(ui, c.show).pressed(c.code)) << c.button;
        }
        {
            widgets::HeadlessUi ui;
            for (int f = 0; f < 3; ++f) {
                (void)draw(ui, c.show);
            }
            // Escape is tried on every row, so a dialog that asks for a dangerous step must still
            // be easy to leave.
            ui.tap(widgets::Key::Escape);
            EXPECT_TRUE(answer(ui, c.show).cancel());
        }
    }
}

}  // namespace
}  // namespace ql::gui::dialogs
