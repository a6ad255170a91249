#include "gui/widgets/dnd.hpp"
#include "gui/widgets/headless.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/overlay.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <string>

namespace ql::gui::widgets {
namespace {

// The panels behind a dialog: a button the backdrop must keep the clicks from.
void panels_behind(ImVec2 button) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1280, 800));
    ImGui::Begin("panels", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::Button("Derrière", button);
    ImGui::End();
}

void end_dialog(const ModalResponse& r, bool& open, int& closes) {
    ModalLayer::end(r);
    if (r.close_requested) {
        ++closes;
        open = false;
    }
}

Rect rect_of(const ImGuiWindow* w) { return Rect{w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y)}; }

// Position in ImGui's drawing order: later is in front.
int display_order(ImGuiWindow* w) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.Windows.index_from_ptr(g.Windows.find(w));
}

// Escape with a popup open over the dialog closes the popup alone; the next one the dialog.
void expect_escape_closes_popup_then_dialog(HeadlessUi& ui, const UiContext::Build& build, const bool& popup_open,
                                            const int& closes) {
    ui.tap(Key::Escape);
    ui.settle(build);
    EXPECT_FALSE(popup_open);
    EXPECT_EQ(closes, 0);
    ui.tap(Key::Escape);
    ui.settle(build);
    EXPECT_EQ(closes, 1);
}

struct Dialog {
    bool open = true;
    int closes = 0;
    int confirms = 0;
    int combo_choice = 0;
    bool combo_open = false;
    ImVec2 combo_centre;
    WidgetId id = WidgetId::of("dialog");

    void draw(Ui& ui) {
        panels_behind(ImVec2(200, 100));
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
        combo_open = ImGui::IsPopupOpen("##ComboPopup", ImGuiPopupFlags_AnyPopupId);
        if (ui.keys().consume(kNoMods, Key::Enter) > 0) {
            ++confirms;
        }
        end_dialog(r, open, closes);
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
    expect_escape_closes_popup_then_dialog(ui, build, dialog.combo_open, dialog.closes);
}

TEST(ModalLayer, TheEnterThatOpenedItDoesNotConfirmALaterOneDoes) {
    HeadlessUi ui;
    Dialog dialog;
    dialog.open = false;
    const auto build = [&](Ui& u) {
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
    ui.settle(build);
    EXPECT_FALSE(ui.context().focus().any());
}

TEST(ModalLayer, BackdropIsBlackAtAlpha100InBothStyles) {
    ThemeState state;
    for (Style* s : {&state.dark(), &state.light()}) {
        EXPECT_EQ(s->extra.backdrop, IM_COL32(0, 0, 0, 100));
    }
}

// The file chooser draws on this layer directly, not through the dialogs' frame: the layer
// itself must hide the panels, though the style's popup colour is see-through.
TEST(ModalLayer, TheDialogBackgroundIsOpaque) {
    HeadlessUi ui;
    ASSERT_LT(ImGui::GetStyle().Colors[ImGuiCol_PopupBg].w, 1.0F);
    unsigned alpha = 0;
    const auto build = [&](Ui& u) {
        panels_behind(ImVec2(200, 100));
        const ModalResponse r = ModalLayer::begin(u, WidgetId::of("chooser"));
        ASSERT_TRUE(r.visible);
        const ImDrawList* list = ImGui::GetWindowDrawList();
        ASSERT_FALSE(list->VtxBuffer.empty());
        alpha = (list->VtxBuffer[0].col >> IM_COL32_A_SHIFT) & 0xFFU;  // the background, drawn first
        ImGui::TextUnformatted("/home");
        ModalLayer::end(r);
    };
    ui.settle(build);
    EXPECT_EQ(alpha, 255U);
}

// A dialog opens centred; when its content then grows or shrinks (a message line, a
// list read from the server) its top edge stays, so its buttons do not move under the
// pointer. It moves up only as far as it must to stay inside the window, and a resized
// window centres it again.
TEST(ModalLayer, OnceShownADialogKeepsItsTopEdgeWhileItsContentChanges) {
    HeadlessUi ui;
    int lines = 2;
    Rect dialog{};
    const auto build = [&](Ui& u) {
        panels_behind(ImVec2(200, 100));
        const ModalResponse r = ModalLayer::begin(u, WidgetId::of("growing"));
        ASSERT_TRUE(r.visible);
        dialog = rect_of(ImGui::GetCurrentWindow());
        for (int i = 0; i < lines; ++i) {
            ImGui::Text("ligne %d", i);
        }
        ImGui::Button("Enregistrer");
        ModalLayer::end(u, r);
    };
    ui.settle(build);
    const float first_top = dialog.min.y;
    EXPECT_NEAR((dialog.min.y + dialog.max.y) / 2.0F, 400.0F, 1.0F) << "opens centred";
    struct Step {
        int lines;
        const char* what;
    };
    for (const Step step : {Step{12, "grown"}, Step{1, "shrunk"}, Step{5, "grown again"}}) {
        lines = step.lines;
        ui.settle(build);
        EXPECT_FLOAT_EQ(dialog.min.y, first_top) << step.what;
    }
    lines = 60;  // taller than the room below its top
    ui.settle(build);
    EXPECT_LT(dialog.min.y, first_top);
    EXPECT_LE(dialog.max.y, 800.0F);
    EXPECT_GE(dialog.min.y, 0.0F);

    lines = 2;
    ui.set_size(ImVec2(1000, 600));
    ui.settle(build);
    EXPECT_NEAR((dialog.min.y + dialog.max.y) / 2.0F, 300.0F, 1.0F) << "a resized window centres it anew";
    EXPECT_NEAR((dialog.min.x + dialog.max.x) / 2.0F, 500.0F, 1.0F);
}

struct Table {
    std::string schema;
    std::string name;
};

// A dialog with a menu button whose menu reaches past the dialog's right edge, over the
// backdrop: that part must take clicks, not close the dialog.
struct DialogWithMenu {
    bool open = true;
    int closes = 0;
    std::string picked;
    bool menu_drawn = false;
    Rect dialog{};
    Rect menu{};
    Rect menu_button{};
    int dialog_order = -1;
    int menu_order = -1;
    WidgetId menu_id = WidgetId::of("dialog-menu");

    void draw(Ui& ui) {
        panels_behind(ImVec2(1200, 700));
        if (!open) {
            return;
        }
        const ModalResponse r = ModalLayer::begin(ui, WidgetId::of("dialog"), DialogWidth::Narrow);
        ASSERT_TRUE(r.visible);
        dialog = rect_of(ImGui::GetCurrentWindow());
        dialog_order = display_order(ImGui::GetCurrentWindow());
        ImGui::TextUnformatted("Exporter la collection");
        if (ImGui::Button("Format…")) {
            open_popup_above_modal(menu_id);
        }
        menu_button = Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
        menu_drawn = popup_above_modal(
            ui, menu_id,
            [&] {
                for (const char* item : {"JSON", "CSV"}) {
                    if (ImGui::Selectable(item, false, 0, ImVec2(160, 0))) {
                        picked = item;
                    }
                }
                menu = rect_of(ImGui::GetCurrentWindow());
                menu_order = display_order(ImGui::GetCurrentWindow());
            },
            ImVec2(dialog.max.x - 40, menu_button.max.y));
        end_dialog(r, open, closes);
    }
};

TEST(PopupAboveModal, DrawsInFrontTakesClicksOverTheBackdropAndEscapeClosesOnlyIt) {
    HeadlessUi ui;
    DialogWithMenu d;
    const auto build = [&](Ui& u) { d.draw(u); };
    const auto open_menu = [&] {
        ui.click(ImVec2(d.menu_button.min.x + 4, d.menu_button.min.y + 4));
        ui.settle(build);
        ASSERT_TRUE(d.menu_drawn);
    };
    ui.settle(build);
    open_menu();
    // In front of the dialog (the backdrop is drawn behind the dialog) and reaching past it.
    EXPECT_GT(d.menu_order, d.dialog_order);
    ASSERT_GT(d.menu.max.x, d.dialog.max.x + 60);
    // A click on the menu where it lies over the backdrop picks the item, nothing closes the dialog.
    ui.click(ImVec2(d.dialog.max.x + 40, d.menu.min.y + 14));
    ui.settle(build);
    EXPECT_EQ(d.picked, "JSON");
    EXPECT_EQ(d.closes, 0);

    open_menu();
    expect_escape_closes_popup_then_dialog(ui, build, d.menu_drawn, d.closes);
}

TEST(PopupAboveModal, ABackdropClickWithTheMenuOpenClosesOnlyTheMenu) {
    HeadlessUi ui;
    DialogWithMenu d;
    const auto build = [&](Ui& u) { d.draw(u); };
    ui.settle(build);
    ui.click(ImVec2(d.menu_button.min.x + 4, d.menu_button.min.y + 4));
    ui.settle(build);
    ASSERT_TRUE(d.menu_drawn);
    ui.click(ImVec2(30, 30));
    ui.settle(build);
    EXPECT_FALSE(d.menu_drawn);
    EXPECT_EQ(d.closes, 0);
    EXPECT_TRUE(d.picked.empty());
    // With the menu gone the backdrop closes the dialog again.
    ui.click(ImVec2(30, 30));
    ui.settle(build);
    EXPECT_EQ(d.closes, 1);
}

TEST(PopupAboveModal, OutsideADialogEscapeClosesIt) {
    HeadlessUi ui;
    const WidgetId id = WidgetId::of("panel-menu");
    bool drawn = false;
    bool open_now = true;
    const auto build = [&](Ui& u) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1280, 800));
        ImGui::Begin("panels", nullptr, ImGuiWindowFlags_NoDecoration);
        if (open_now) {
            open_popup_above_modal(id);
            open_now = false;
        }
        drawn = popup_above_modal(u, id, [] { ImGui::Selectable("Copier"); }, ImVec2(100, 100));
        ImGui::End();
    };
    ui.settle(build);
    ASSERT_TRUE(drawn);
    ui.tap(Key::Escape);
    ui.settle(build);
    EXPECT_FALSE(drawn);
}

// A dialog holding an editor whose completion list, drawn from the dialog's contents,
// reaches past the dialog's right edge over the backdrop.
struct DialogWithCompletion {
    bool open = true;
    int closes = 0;
    int appearances = 0;
    int picked = -1;
    int hovered = -1;
    Rect dialog{};
    Rect rows[3]{};
    const ImDrawList* dialog_draw = nullptr;
    const ImDrawList* list_draw = nullptr;
    WidgetId editor = WidgetId::of("editor");

    void draw(Ui& ui) {
        panels_behind(ImVec2(1200, 700));
        hovered = -1;
        list_draw = nullptr;
        if (!open) {
            return;
        }
        const ModalResponse r = ModalLayer::begin(ui, WidgetId::of("dialog"), DialogWidth::Narrow);
        ASSERT_TRUE(r.visible);
        appearances += ImGui::IsWindowAppearing() ? 1 : 0;
        dialog = rect_of(ImGui::GetCurrentWindow());
        dialog_draw = ImGui::GetWindowDrawList();
        ImGui::TextUnformatted("Filtre");
        if (ui.focus().requested(editor)) {
            ui.focus().claim(editor);
        }
        if (ui.focus().has(editor)) {
            floating(WidgetId::of("completion"), ImVec2(dialog.max.x - 60, ImGui::GetCursorScreenPos().y), [&] {
                for (int i = 0; i < 3; ++i) {
                    ImGui::PushID(i);
                    if (ImGui::Selectable("clients", false, 0, ImVec2(160, 0))) {
                        picked = i;
                    }
                    hovered = ImGui::IsItemHovered() ? i : hovered;
                    rows[i] = Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
                    ImGui::PopID();
                }
                list_draw = ImGui::GetWindowDrawList();
            });
        }
        ImGui::Button("Annuler");
        end_dialog(r, open, closes);
    }
};

int draw_position(const ImDrawList* list) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; i < data->CmdListsCount; ++i) {
        if (data->CmdLists[i] == list) {
            return i;
        }
    }
    return -1;
}

TEST(FloatingInDialog, DrawsInFrontTakesThePointerAndOnlyTheRealBackdropClosesTheDialog) {
    HeadlessUi ui;
    DialogWithCompletion d;
    const auto build = [&](Ui& u) { d.draw(u); };
    ui.context().focus().request(d.editor);
    ui.settle(build);
    ASSERT_TRUE(ui.context().focus().has(d.editor));
    ASSERT_NE(d.list_draw, nullptr);
    EXPECT_GT(draw_position(d.list_draw), draw_position(d.dialog_draw));
    ASSERT_GT(d.rows[0].max.x, d.dialog.max.x + 60);

    struct Case {
        const char* where;
        float x;
        int row;
    };
    const Case cases[] = {{"over the dialog", d.dialog.max.x - 30, 0}, {"over the backdrop", d.dialog.max.x + 40, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const ImVec2 at(c.x, (d.rows[c.row].min.y + d.rows[c.row].max.y) / 2);
        ui.move(at);
        ui.settle(build);
        EXPECT_EQ(d.hovered, c.row);
        ui.click(at);
        // In front in every frame of the click too.
        for (int frame = 0; frame < 4; ++frame) {
            ui.frame(build);
            EXPECT_GT(draw_position(d.list_draw), draw_position(d.dialog_draw)) << "frame " << frame;
        }
        EXPECT_EQ(d.picked, c.row);
        EXPECT_EQ(d.closes, 0);
        EXPECT_EQ(d.appearances, 1);  // ImGui did not close the dialog behind our back either
        EXPECT_TRUE(ui.context().focus().has(d.editor));
    }
    // Between frames every window in ImGui's focus order is its own root: ImGui walks that
    // order when the focus moves (the dialog closing) and stops the program when one is not.
    const auto roots_hold = [] {
        for (const ImGuiWindow* window : ImGui::GetCurrentContext()->WindowsFocusOrder) {
            if (window->RootWindow != window) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(roots_hold());
    // The backdrop itself, with the list still shown, closes the dialog; the frames after it
    // run with the list gone.
    ASSERT_NE(d.list_draw, nullptr);
    ui.click(ImVec2(30, 30));
    ui.settle(build);
    EXPECT_EQ(d.closes, 1);
    for (int frame = 0; frame < 3; ++frame) {
        ui.frame(build);
        EXPECT_TRUE(roots_hold()) << "frame " << frame;
    }
    EXPECT_EQ(d.list_draw, nullptr);
}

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
        ImGui::SetCursorPos(ImVec2(10, 10));
        ImGui::Button("public.clients", ImVec2(150, 30));
        drag_source(u, Table{"public", "clients"}, "public.clients");
        ImGui::SetCursorPos(ImVec2(300, 200));
        ImGui::Button("Dossier prod", ImVec2(150, 30));
        const auto r = drop_target<Table>(u, [&](const Table&) { return !refuse; });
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
        ui.move(ImVec2(100, 100));
        ui.settle(build);
        ui.move(to);
        ui.settle(build);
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
