/*
 * Checks the structure dialog at two levels. The StructureForm tests call the pure functions
 * directly with hand-made forms and columns. The StructureDialogFrame tests draw show_structure in
 * a headless UI, send keys and clicks, and look at the FrameResult. In those, dialog and view are
 * locals captured by reference, so a change made between two frames takes effect on the next one
 * drawn.
 */
#include "gui/dialogs/structure/structure_view.hpp"

#include "gui/dialogs/frame/frame_testing.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

namespace ql::gui::dialogs {
namespace {

namespace sf = structure_form;
using engine::ops::ColumnSpec;

TEST(StructureForm, ValidityOfEachKind) {
    // One row for each rule: blank names, blank types, unchanged renames, and a drop that needs no
    // input.
    const struct {
        StructureForm form;
        bool valid;
    } cases[] = {
        {sf::AddColumn{ColumnSpec{"n", "INT", {}, true, false}, ""}, true},
        {sf::AddColumn{ColumnSpec{"  ", "INT", {}, true, false}, ""}, false},
        {sf::AddColumn{ColumnSpec{"n", " \t", {}, true, false}, ""}, false},
        {sf::ModifyColumn{ColumnSpec{"n", "", {}, true, false}}, false},
        {sf::RenameColumn{"a", "a"}, false},
        {sf::RenameColumn{"a", "   "}, false},
        {sf::RenameColumn{"a", "a "}, true},  // different as typed; trimmed on submit
        {sf::RenameColumn{"a", "b"}, true},
        {sf::DropColumn{"a"}, true},
    };
    for (const auto& c : cases) {
        // Prints the index of the variant alternative on failure, which tells the kind of form but
        // not the exact row.
        EXPECT_EQ(structure_form_valid(c.form), c.valid) << c.form.index();
    }
}

TEST(StructureForm, ChangeTrimsWhatWasTypedAndTargetsTheTable) {
    const engine::ops::TableName table{"public", "t"};
    // The expected default "5" comes from the column's own default_value. The separate
    // default_text is not read by structure_change.
    const auto add = structure_change(sf::AddColumn{ColumnSpec{" qty ", " INT ", " 5 ", false, false}, " 5 "}, table);
    EXPECT_EQ(add, engine::ops::StructureChange(engine::ops::AddColumn{table, ColumnSpec{"qty", "INT", "5", false, false}}));
    EXPECT_EQ(structure_change(sf::RenameColumn{"a", " b "}, table),
              engine::ops::StructureChange(engine::ops::RenameColumn{table, "a", "b"}));
    EXPECT_EQ(structure_change(sf::DropColumn{"a"}, table),
              engine::ops::StructureChange(engine::ops::DropColumn{table, "a"}));
}

TEST(StructureForm, MySqlModifyStartsFromTheFullDefinitionOrRefuses) {
    const engine::records::Column column{"id", "int", false, true};
    // Outside MySQL the missing definitions do not matter: the form takes the plain type name and
    // has no default.
    auto plain = modify_form(column, false, nullptr);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::get<sf::ModifyColumn>(*plain).column, (ColumnSpec{"id", "int", std::nullopt, false, true}));

    EXPECT_FALSE(modify_form(column, true, nullptr));
    // The wanted column comes second, so a lookup by position instead of by name would fail here.
    const std::vector<ColumnSpec> definitions{ColumnSpec{"other", "text", {}, true, false},
                                              ColumnSpec{"id", "int(11) AUTO_INCREMENT COMMENT 'k'", "0", false, true}};
    auto mysql = modify_form(column, true, &definitions);
    ASSERT_TRUE(mysql);
    const auto& carried = std::get<sf::ModifyColumn>(*mysql).column;
    EXPECT_EQ(carried.data_type, "int(11) AUTO_INCREMENT COMMENT 'k'");
    // A Column carries no default, so "0" can only have come from the definition.
    EXPECT_EQ(carried.default_value, "0");
    EXPECT_FALSE(carried.nullable);
    // A known list that lacks the column is refused just like an unknown list.
    const std::vector<ColumnSpec> elsewhere{ColumnSpec{"other", "text", {}, true, false}};
    EXPECT_FALSE(modify_form(column, true, &elsewhere));
}

// Walks one dialog through four states: an open drop form, an open rename form, a running change,
// and no form at all. The order matters, since each step changes the same dialog.
TEST(StructureDialogFrame, LinksWaitForTheFormAndADropIsNeverConfirmedByEnter) {
    widgets::HeadlessUi ui;
    engine::db::TableStructure structure;
    structure.columns = {engine::records::Column{"id", "int", false, true},
                         engine::records::Column{"user_id", "int", true, false}};
    structure.foreign_keys = {engine::db::ForeignKey{"fk", {"user_id"}, "public.users", {"id"}}};
    StructureView view;
    view.load = StructureView::Load::Loaded;
    view.structure = &structure;
    StructureDialog dialog{sf::DropColumn{"user_id"}, "pg", "\"public\".\"t\"", "public.t", {}, {}, false};
    EXPECT_EQ(structure_link_reason(dialog), "Appliquez ou annulez la modification en cours d'abord");
    FrameResult last;
    // Draws a single frame and returns its result, so an input sent beforehand is judged on the
    // very next frame.
    auto frame = [&] {
        ui.frame([&](widgets::Ui& u) { last = draw_in_layer(u, [&](ModalContext& c) { return show_structure(c, dialog, view); }); });
        return last;
    };
    frame();
    frame();
    ui.tap(widgets::Key::Enter);
    EXPECT_TRUE(frame().none());
    dialog.open_request = "public.users";  // as a link click would, were it enabled
    EXPECT_TRUE(frame().none());
    // The request was dropped, not put off: otherwise the other table would open as soon as the
    // form closed.
    EXPECT_FALSE(dialog.open_request);

    // The new name differs from the old one, so the apply button is enabled and Enter can press
    // it.
    dialog.form = sf::RenameColumn{"user_id", "owner_id"};
    frame();
    ui.tap(widgets::Key::Enter);
    EXPECT_TRUE(frame().pressed(kStructureApply));
    // The rename form is still open here. The busy reason must win over the form reason, and Enter
    // must do nothing because the button is disabled.
    dialog.busy = true;
    EXPECT_EQ(structure_link_reason(dialog), "Modification en cours…");
    ui.tap(widgets::Key::Enter);
    EXPECT_TRUE(frame().none());

    // With neither a form nor a running change, the same kind of request now comes out as the open
    // code.
    dialog.form.reset();
    dialog.busy = false;
    dialog.open_request = "public.users";
    EXPECT_TRUE(frame().pressed(kStructureOpen));
}

}  // namespace
}  // namespace ql::gui::dialogs

namespace ql::gui::dialogs {
namespace {

TEST(StructureDialogFrame, ABackdropClickKeepsAnOpenFormButClosesTheListAlone) {
    widgets::HeadlessUi ui;
    engine::db::TableStructure structure;
    structure.columns = {engine::records::Column{"id", "int", false, true}};
    StructureView view;
    view.load = StructureView::Load::Loaded;
    view.structure = &structure;
    StructureDialog dialog{structure_form::AddColumn{engine::ops::new_column_spec(), ""}, "pg", "t", "t", {}, {}, false};
    std::get<structure_form::AddColumn>(*dialog.form).column.name = "typed";
    FrameResult last;
    auto frames = [&] {
        // Gives an input up to four frames to take effect and stops at the first result, so a
        // later empty frame cannot overwrite it.
        for (int i = 0; i < 4; ++i) {
            ui.frame([&](widgets::Ui& u) { last = draw_in_layer(u, [&](ModalContext& c) { return show_structure(c, dialog, view); }); });
            if (!last.none()) {
                break;
            }
        }
        return last;
    };
    frames();
    ui.click(ImVec2(4.0F, 4.0F));
    // No result means the click near the window's corner left the form open.
    EXPECT_TRUE(frames().none());
    ui.tap(widgets::Key::Escape);
    // Escape still cancels while the form is open: only the backdrop click is held back.
    EXPECT_TRUE(frames().cancel());
    dialog.form.reset();
    frames();
    ui.click(ImVec2(4.0F, 4.0F));
    // The same click as before now closes the dialog, since no form is left to protect.
    EXPECT_TRUE(frames().cancel());
}

}  // namespace
}  // namespace ql::gui::dialogs
