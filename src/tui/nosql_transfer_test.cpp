// The NoSQL transfer dialog without a server: its fields, keys, checklist and screen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tui/event_loop.hpp"
#include "tui/actions/nosql_transfer.hpp"
#include "tui/ui/frame.hpp"

namespace ql::tui {
namespace {

namespace cfg = ql::engine::config;
using engine::nosql::mongo::TransferFormat;
using F = TransferField;

// Draws the whole interface into a 120 by 40 buffer in memory and joins the rows with newlines, so
// a test can search for text as it stands on one screen row.
std::string screen_of(AppState& state) {
    term::Buffer buf(term::Rect{0, 0, 120, 40});
    term::Frame frame{buf};
    auto hits = new_hit_area_list();
    draw_tui(frame, buf.area(), state, *hits);
    std::string all;
    for (const auto& row : buf.rows()) {
        all += row + "\n";
    }
    return all;
}

// Changes one transfer object step by step, so each expectation also depends on the values set
// before it.
TEST(NosqlTransferDialog, FieldsFollowModeEngineAndOptions) {
    TuiNosqlTransfer t;
    EXPECT_EQ(transfer_form_fields(t), (std::vector<F>{F::Format, F::Path}));
    t.mode = TransferMode::Import;
    t.format = TransferFormat::Csv;
    EXPECT_EQ(transfer_form_fields(t),
              (std::vector<F>{F::Format, F::Path, F::Overwrite, F::KeepText, F::IsoDates, F::Items}));
    // Keeping values as text leaves no dates to convert, so the IsoDates field is expected to go.
    t.keep_text = true;
    EXPECT_EQ(transfer_form_fields(t), (std::vector<F>{F::Format, F::Path, F::Overwrite, F::KeepText, F::Items}));
    // The format is still CSV here, yet a Redis import is expected to offer neither the format nor
    // the CSV options.
    t.engine = cfg::DbType::Redis;
    EXPECT_EQ(transfer_form_fields(t), (std::vector<F>{F::Database, F::Path, F::Overwrite}));
    t.mode = TransferMode::Export;
    t.databases = {"db0", "db3"};
    // The index counts from 0, so 1 picks "db3", and the JSON format supplies the extension.
    t.database_index = 1;
    t.format = TransferFormat::Json;
    EXPECT_EQ(default_redis_export_name(t), "db3.json");
}

// Sends keys through route_event, as the event loop would, and checks both the state and the drawn
// text.
TEST(NosqlTransferDialog, KeysAndScreen) {
    AppState state = new_app_state({}, false, true, cfg::QueryTabsState{});
    state.modal = TuiModal::NoSqlTransfer;
    TuiNosqlTransfer t;
    t.engine = cfg::DbType::Redis;
    t.mode = TransferMode::Export;
    t.databases = {"db3", "db5"};
    t.path = default_redis_export_name(t);
    t.pattern = "*";
    t.focus = F::Database;
    // The state holds a copy, so the checks below read state.nosql.transfer and not t.
    state.nosql.transfer = t;
    LoopState loop;
    const auto press = [&](term::KeyEvent k) { route_event(state, loop, term::Event{k}, Clock::now()); };
    press(term::KeyEvent{term::Key::Right, 0, 0, 0});
    EXPECT_EQ(state.nosql.transfer->path, "db5.json");  // the default name follows the database
    // BackTab moves the focus from the database back to the format, so the next Right changes the
    // format and, with it, the extension of the default name.
    press(term::KeyEvent{term::Key::BackTab, 0, 0, 0});
    press(term::KeyEvent{term::Key::Right, 0, 0, 0});
    EXPECT_EQ(state.nosql.transfer->format, TransferFormat::Csv);
    EXPECT_EQ(state.nosql.transfer->path, "db5.csv");
    const std::string screen = screen_of(state);
    EXPECT_NE(screen.find("Format: ◀ CSV ▶"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Base: ◀ db5 ▶"), std::string::npos);
    EXPECT_NE(screen.find("Tab champ | ←/→ changer | Entrée lancer | Échap annuler"), std::string::npos);
    // A path of blanks alone must count as missing, and Enter reports it instead of starting a
    // run.
    state.nosql.transfer->path = "  ";
    press(term::KeyEvent{term::Key::Enter, 0, 0, 0});
    EXPECT_EQ(state.status, "Fichier requis");
    // The first number counts from 0, so 2 of 5 is drawn as the third: "3/5".
    state.nosql.transfer->progress = TransferProgress{2, 5, "db5"};
    EXPECT_NE(screen_of(state).find("En cours : db5 (3/5)"), std::string::npos);
    state.nosql.transfer->progress.reset();
    press(term::KeyEvent{term::Key::Esc, 0, 0, 0});
    EXPECT_EQ(state.modal, TuiModal::None);
    EXPECT_EQ(state.status, "Annulé");
}

// Files in the chosen folder mark the rows and add unlisted collections, unticked: a
// folder never decides, on its own, what is imported or what no longer is.
TEST(NosqlTransferDialog, ImportFolderMarksFilesAndNeverTicks) {
    // The process id keeps test runs that go on at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("ql-sync-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "shop.orders.json") << "[]";
    std::ofstream(folder / "shop.a_b.json") << "[]";    // the safe name of collection "a/b"
    std::ofstream(folder / "shop.extra.json") << "[]";  // not listed yet: added, unticked
    std::ofstream(folder / "other.x.json") << "[]";     // a database not listed: left out
    TuiNosqlTransfer t;
    t.mode = TransferMode::Import;
    t.path = folder.string();
    // Only "users" starts ticked, and it is the one collection without a file, so a tick that
    // followed the files would show up at once.
    t.items = {{"shop", "orders", false}, {"shop", "a/b", false}, {"shop", "users", true}};
    sync_import_checklist(t);
    ASSERT_EQ(t.items.size(), 4u);
    // Pairs of ticked and file found, in list order: orders, a/b, users, then the added "extra".
    const std::vector<std::pair<bool, bool>> ticked_and_found = {{false, true}, {false, true}, {true, false}, {false, true}};
    for (std::size_t i = 0; i < t.items.size(); ++i) {
        EXPECT_EQ(std::pair(t.items[i].checked, t.items[i].file_found), ticked_and_found[i]) << t.items[i].collection;
    }
    EXPECT_EQ(t.items[3].collection, "extra");
    AppState state = new_app_state({}, false, true, cfg::QueryTabsState{});
    state.modal = TuiModal::NoSqlTransfer;
    state.nosql.transfer = t;
    const std::string screen = screen_of(state);
    EXPECT_NE(screen.find("[ ] shop.orders ✓"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[x] shop.users ✗"), std::string::npos) << screen;

    // Another folder, the user's ticks kept: only the marks follow it.
    t.items[0].checked = true;
    // An empty folder inside the first one: no file matches, so each mark must go while the ticks
    // stay.
    const auto empty = folder / "empty";
    std::filesystem::create_directories(empty);
    t.path = empty.string();
    sync_import_checklist(t);
    // The folder is removed before the assertions, so a failing one cannot leave it behind.
    std::filesystem::remove_all(folder);
    ASSERT_EQ(t.items.size(), 4u);
    EXPECT_TRUE(t.items[0].checked);
    EXPECT_TRUE(t.items[2].checked);
    for (const auto& item : t.items) {
        EXPECT_FALSE(item.file_found) << item.collection;
    }
}

}  // namespace
}  // namespace ql::tui
