/*
 * Checks how dialogs close and what input they keep from the panels, then how a typed drag and
 * drop delivers. The dialog tests share one small dialog that is drawn each frame over a panel and
 * counts its closes and confirms, while simulated clicks and keys act on it between frames. The
 * drag test builds its own window with a source and two targets, and counts deliveries over all
 * frames.
 */
#include "gui/widgets/dnd.hpp"
#include "gui/widgets/headless.hpp"
#include "gui/widgets/modal.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <string>

namespace ql::gui::widgets {
namespace {

// Stands for a caller of the modal layer. `open` decides whether begin is called at all, and the
// combo fields are refreshed in each frame the dialog is drawn, so tests can click the combo where
// it was last placed.
struct Dialog {
    bool open = true;
    int closes = 0;
    int confirms = 0;
    int combo_choice = 0;
    bool combo_open = false;
    ImVec2 combo_centre;
    WidgetId id = WidgetId::of("dialog");

    void draw(Ui& ui) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1280, 800));
        ImGui::Begin("panels", nullptr, ImGuiWindowFlags_NoDecoration);
        // Covers (50, 50), where the backdrop test clicks, so that click has something behind the
        // dialog to hit.
        ImGui::Button("Derrière", ImVec2(200, 100));
        ImGui::End();
        if (!open) {
            return;
        }
        const ModalResponse r = ModalLayer::begin(ui, id);
        ASSERT_TRUE(r.visible);
        ImGui::TextUnformatted("Supprimer la connexion « prod » ?");
        const char* items[] = {"CSV", "JSON"};
        ImGui::Combo("Format", &combo_choice, items, 2);
        combo_centre = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                              (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
        // With AnyPopupId ImGui ignores the name and reports any popup open above the current
        // level. Asked between begin and end, it does not count the dialog itself.
        combo_open = ImGui::IsPopupOpen("##ComboPopup", ImGuiPopupFlags_AnyPopupId);
        // Comes after begin, which drops the Enter of the opening frame; read before it, that key
        // would confirm at once.
        if (ui.keys().consume(kNoMods, Key::Enter) > 0) {
            ++confirms;
        }
        ModalLayer::end(r);
        if (r.close_requested) {
            ++closes;
            // From the next frame on begin is no longer called, and that is what closes the popup.
            open = false;
        }
    }
};

TEST(ModalLayer, BackdropClickClosesAClickInsideDoesNot) {
    HeadlessUi ui;
    Dialog dialog;
    const auto build = [&](Ui& u) { dialog.draw(u); };
    ui.settle(build);
    ui.click(ImVec2(640, 400));  // the dialog's centre
    ui.settle(build);
    EXPECT_EQ(dialog.closes, 0);
    ui.click(ImVec2(50, 50));  // over the button behind: the backdrop takes it
    ui.settle(build);
    EXPECT_EQ(dialog.closes, 1);
}

TEST(ModalLayer, EscapeClosesTheOpenComboFirstThenTheDialog) {
    HeadlessUi ui;
    Dialog dialog;
    const auto build = [&](Ui& u) { dialog.draw(u); };
    ui.settle(build);
    ui.click(dialog.combo_centre);
    ui.settle(build);
    ASSERT_TRUE(dialog.combo_open);
    // Begin offers Escape to an open combo or menu first and asks to close the dialog only when
    // there was none, so one press never does both.
    ui.tap(Key::Escape);
    ui.settle(build);
    EXPECT_FALSE(dialog.combo_open);
    EXPECT_EQ(dialog.closes, 0);
    ui.tap(Key::Escape);
    ui.settle(build);
    EXPECT_EQ(dialog.closes, 1);
}

TEST(ModalLayer, TheEnterThatOpenedItDoesNotConfirmALaterOneDoes) {
    HeadlessUi ui;
    Dialog dialog;
    dialog.open = false;
    const auto build = [&](Ui& u) {
        // Peek leaves the press in place, so it is still there when the dialog is drawn in this
        // same frame and begin has to drop it.
        if (!dialog.open && u.keys().peek(kNoMods, Key::Enter) > 0) {
            dialog.open = true;  // e.g. Enter on a list row opens the dialog
        }
        dialog.draw(u);
    };
    ui.settle(build);
    ui.tap(Key::Enter);
    ui.settle(build);
    ASSERT_TRUE(dialog.open);
    EXPECT_EQ(dialog.confirms, 0);
    ui.tap(Key::Enter);
    ui.settle(build);
    EXPECT_EQ(dialog.confirms, 1);
}

TEST(ModalLayer, FocusOutsideTheDialogIsDropped) {
    HeadlessUi ui;
    Dialog dialog;
    dialog.open = false;
    const WidgetId grid = WidgetId::of("grid");
    const auto build = [&](Ui& u) {
        ImGui::Begin("grid window");
        if (u.focus().requested(grid)) {
            u.focus().claim(grid);
        }
        ImGui::End();
        dialog.draw(u);
    };
    ui.context().focus().request(grid);
    ui.settle(build);
    ASSERT_TRUE(ui.context().focus().has(grid));
    dialog.open = true;
    // The grid is still drawn and nobody releases its focus; begin limits the focus to the
    // dialog's window, which drops it.
    ui.settle(build);
    EXPECT_FALSE(ui.context().focus().any());
}

TEST(ModalLayer, BackdropIsBlackAtAlpha100InBothStyles) {
    ThemeState state;
    for (Style* s : {&state.dark(), &state.light()}) {
        EXPECT_EQ(s->extra.backdrop, IM_COL32(0, 0, 0, 100));
    }
}

// The dragged payload. Targets are matched by type, so a target for int must not react to it.
struct Table {
    std::string schema;
    std::string name;
};

TEST(DragAndDrop, ReleaseOnTheTargetDeliversOnceElsewhereNothingAndRefusalShowsNotAllowed) {
    HeadlessUi ui;
    int delivered = 0;
    std::string last;
    bool refuse = false;
    bool refused_seen = false;
    Cursor cursor = Cursor::Arrow;
    const auto build = [&](Ui& u) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin("explorer", nullptr, ImGuiWindowFlags_NoDecoration);
        // The window sits at (0, 0), so these positions are also the screen positions the drag
        // uses: (50, 25) is on the source, (370, 215) on the folder.
        ImGui::SetCursorPos(ImVec2(10, 10));
        ImGui::Button("public.clients", ImVec2(150, 30));
        drag_source(u, Table{"public", "clients"}, "public.clients");
        ImGui::SetCursorPos(ImVec2(300, 200));
        ImGui::Button("Dossier prod", ImVec2(150, 30));
        const auto r = drop_target<Table>(u, [&](const Table&) { return !refuse; });
        // Gathered over all frames, because after the release nothing is refused any more and the
        // last frame would say false.
        refused_seen |= r.refused;
        if (r.delivered) {
            ++delivered;
            last = r.delivered->name;
        }
        // A target of another type never sees the table.
        ImGui::SetCursorPos(ImVec2(300, 300));
        ImGui::Button("Autre", ImVec2(150, 30));
        EXPECT_FALSE(drop_target<int>(u).hovered);
        ImGui::End();
    };
    const auto drag = [&](ImVec2 to) {
        ui.move(ImVec2(50, 25));
        ui.settle(build);
        ui.button(0, true);
        ui.settle(build);
        // Leaves the source for a spot with no target, so the drag is under way before the pointer
        // reaches its goal.
        ui.move(ImVec2(100, 100));
        ui.settle(build);
        ui.move(to);
        ui.settle(build);
        // Read while the button is still down, as the cursor shows the drag's state only until the
        // release.
        cursor = ui.frame(build).cursor;
        ui.button(0, false);
        ui.settle(build);
        ui.settle(build);
    };
    drag(ImVec2(370, 215));
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(last, "clients");
    EXPECT_EQ(cursor, Cursor::Grab);
    drag(ImVec2(500, 100));  // released on nothing
    EXPECT_EQ(delivered, 1);
    refuse = true;
    drag(ImVec2(370, 215));
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(refused_seen);
    EXPECT_EQ(cursor, Cursor::NotAllowed);
}

}  // namespace
}  // namespace ql::gui::widgets
