/*
 * Checks the SQL batch dialogs on two levels. The first tests work on the state alone, with real
 * files in a temporary folder, because ticking and the search for existing files read the disk.
 * The fixture tests draw the dialogs in a headless interface and feed them keys, to pin down which
 * dialogs Enter may confirm. The last test fixes the order of the buttons.
 */
#include "gui/dialogs/transfer/transfer_sql_view.hpp"

#include "gui/dialogs/frame/frame_testing.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace ql::gui::dialogs {
namespace {

namespace fs = std::filesystem;
using engine::ops::TableGroup;

// "orders" is in both schemas, so a match on the table name alone would show up as a second tick.
// The flat list is public.orders, public.items, sales.orders.
std::vector<TableGroup> groups() {
    return {TableGroup{"public", {"orders", "items"}}, TableGroup{"sales", {"orders"}}};
}

std::vector<bool> ticks(const SqlTransferDialog& d) {
    std::vector<bool> out;
    for (const auto& c : d.tables) {
        out.push_back(c.ticked);
    }
    return out;
}

TEST(SqlTransferDialog, OpensWithEveryTableAndOnlyTheExactTargetTicked) {
    auto d = new_sql_transfer_dialog("pg", TransferMode::Export, groups(), std::pair{"sales", "orders"});
    ASSERT_EQ(d.tables.size(), 3U);
    EXPECT_EQ(d.tables[2].schema, "sales");
    EXPECT_EQ(ticks(d), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(ticked_count(d), 1U);
    EXPECT_EQ(ticks(new_sql_transfer_dialog("pg", TransferMode::Export, groups(), std::nullopt)),
              (std::vector<bool>{false, false, false}));
}

TEST(SqlTransferDialog, ImportFolderTicksExactlyTheTablesWithARegularCsvFile) {
    // The process id keeps test runs going on at the same time out of each other's folder. What an
    // earlier run with the same id left behind is removed first.
    const fs::path folder = fs::temp_directory_path() / ("ql-retick-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "x.csv");  // a folder is not a file
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the folder is read.
    std::ofstream(folder / "public.orders.csv") << "id\n";
    std::ofstream(folder / "items.csv") << "id\n";
    std::ofstream(folder / "a_b.csv") << "id\n";  // only the sanitised full name may match "a:b"
    SqlTransferDialog d = new_sql_transfer_dialog(
        "pg", TransferMode::Import,
        {TableGroup{"public", {"orders", "x", "a:b", "stale"}}, TableGroup{"other", {"items"}}}, std::nullopt);
    // Ticked by hand with no file behind it: the retick must also clear ticks, not only add them.
    d.tables[3].ticked = true;
    d.folder = folder;
    retick_from_folder(d);
    // In list order: orders has its full name, x.csv is a folder, a_b.csv does not stand for
    // "a:b", stale has no file, and items is found by its bare name.
    EXPECT_EQ(ticks(d), (std::vector<bool>{true, false, false, false, true}));
    // With the schema in front, the sanitised name is the one an export would write, so "a:b" is
    // now ticked.
    std::ofstream(folder / "public.a_b.csv") << "id\n";
    retick_from_folder(d);
    EXPECT_TRUE(d.tables[2].ticked);
    fs::remove_all(folder);
}

TEST(SqlTransferDialog, DisabledReasonsComeInOrderAndExistingFilesNeedTheUsersChoice) {
    const fs::path folder = fs::temp_directory_path() / ("ql-existing-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The extension matters: this file is in the way of an SQL export of public.items but not of a
    // CSV one.
    std::ofstream(folder / "public.items.sql") << "--\n";

    auto d = new_sql_transfer_dialog("pg", TransferMode::Export, groups(), std::nullopt);
    EXPECT_EQ(transfer_disabled_reason(d, {}), "Choisissez un dossier.");
    EXPECT_FALSE(sql_transfer_request(d));
    d.folder = folder;
    EXPECT_EQ(transfer_disabled_reason(d, {}), "Cochez au moins une table.");
    d.tables[1].ticked = true;  // public.items
    EXPECT_TRUE(existing_export_files(d).empty());  // CSV: no such file
    d.format = engine::services::ExportFormat::SqlInsert;
    // The list is taken after the change of format, since the extension is part of each name
    // looked up.
    const auto existing = existing_export_files(d);
    EXPECT_EQ(existing, std::vector<std::string>{"public.items.sql"});
    EXPECT_EQ(transfer_disabled_reason(d, existing),
              "Des fichiers existent déjà : cochez « Remplacer les fichiers existants »");
    d.replace_existing = true;
    EXPECT_EQ(transfer_disabled_reason(d, existing), std::nullopt);
    auto request = sql_transfer_request(d);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->replace_existing);
    EXPECT_EQ(request->tables, (std::vector<std::pair<std::string, std::string>>{{"public", "items"}}));

    // Emptying needs no folder, only a ticked table.
    auto empty = new_sql_transfer_dialog("pg", TransferMode::Empty, groups(), std::nullopt);
    EXPECT_EQ(transfer_disabled_reason(empty, {}), "Cochez au moins une table.");
    // The table between these two stays unticked, so the request must skip it and still keep the
    // list order.
    empty.tables[0].ticked = empty.tables[2].ticked = true;
    ASSERT_TRUE(sql_transfer_request(empty));
    EXPECT_EQ(sql_transfer_request(empty)->tables,
              (std::vector<std::pair<std::string, std::string>>{{"public", "orders"}, {"sales", "orders"}}));
    fs::remove_all(folder);
}

// Feeds one dialog at a time to a headless interface that lives as long as the test, so keys and
// open state carry over from one call to the next.
struct Frames : ::testing::Test {
    widgets::HeadlessUi ui;
    FrameResult last;
    // A few frames, as a press and its release may be fed in different frames: the first
    // answer that is not "nothing", else nothing.
    template <typename Draw>
    FrameResult frame(Draw draw) {
        for (int i = 0; i < 3; ++i) {
            ui.frame([&](widgets::Ui& u) { last = draw_in_layer(u, draw); });
            // Stopping at the first answer matters: a further frame would overwrite it with
            // "nothing".
            if (!last.none()) {
                return last;
            }
        }
        return last;
    }
};

TEST_F(Frames, EnterStartsAnEnabledExportButNeverEmptiesOrConfirmsAnEmptying) {
    auto d = new_sql_transfer_dialog("pg", TransferMode::Export, groups(), std::pair{"public", "orders"});
    // The folder is not created, so it holds no file that could ask for the user's consent to
    // replace.
    d.folder = fs::temp_directory_path() / "ql-no-such-folder-for-export";
    auto draw = [&](ModalContext& c) { return show_sql_transfer(c, d, nullptr); };
    // The Enter that opened the dialog does not confirm it.
    ui.tap(widgets::Key::Enter);
    // Two calls without an answer show that the opening Enter is not just delayed by a few frames.
    EXPECT_TRUE(frame(draw).none());
    EXPECT_TRUE(frame(draw).none());
    // Enter with Ctrl held must not count as the plain key.
    ui.tap(widgets::Key::Enter, widgets::kCtrl);
    EXPECT_TRUE(frame(draw).none());
    ui.tap(widgets::Key::Enter);
    EXPECT_TRUE(frame(draw).pressed(1));

    auto empty = new_sql_transfer_dialog("pg", TransferMode::Empty, groups(), std::pair{"public", "orders"});
    auto draw_empty = [&](ModalContext& c) { return show_sql_transfer(c, empty, nullptr); };
    // These calls let the opening frames pass before Enter is tapped. Otherwise the missing answer
    // could come from the rule on the opening key and not from the refusal to empty tables.
    frame(draw_empty);
    frame(draw_empty);
    ui.tap(widgets::Key::Enter);
    EXPECT_TRUE(frame(draw_empty).none());
    // Escape cancels even with Shift held.
    ui.tap(widgets::Key::Escape, widgets::kShift);
    EXPECT_TRUE(frame(draw_empty).cancel());

    TruncateDialog truncate{"pg", {"\"public\".\"orders\""}, false};
    auto draw_truncate = [&](ModalContext& c) { return show_truncate(c, truncate); };
    frame(draw_truncate);
    // The opening frames are let through here for the same reason as above.
    frame(draw_truncate);
    ui.tap(widgets::Key::Enter);
    EXPECT_TRUE(frame(draw_truncate).none());
    ui.tap(widgets::Key::Escape);
    EXPECT_TRUE(frame(draw_truncate).cancel());
}

TEST(DialogFrame, ButtonsGoCancelNormalDangerPrimaryLeftToRight) {
    using ButtonKind = ButtonStyle;
    // The codes equal the positions in this list, so the expected 2, 1, 0, 3 reads c, b, a, d:
    // normal, danger, then both primaries in the order given.
    const std::vector<ModalButton> buttons{modal_button(0, "a", ButtonKind::Primary),
                                           modal_button(1, "b", ButtonKind::Danger),
                                           modal_button(2, "c", ButtonKind::Normal),
                                           modal_button(3, "d", ButtonKind::Primary)};
    EXPECT_EQ(sort_modal_entries(buttons, false), (std::vector<int>{2, 1, 0, 3}));
}

}  // namespace
}  // namespace ql::gui::dialogs
