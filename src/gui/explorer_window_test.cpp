// The explorer inside the whole window, headless, over a SQLite file: the pointer as the
// real window feeds it, with the console a connection opens in front.
#include "gui/app.hpp"

#include "gui/explorer/testing.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

namespace ql::gui {
namespace {

using namespace std::chrono_literals;
using explorer::RowKind;

struct ExplorerWindow : ::testing::Test {
    widgets::HeadlessUi ui;
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("ql_explorer_window_" + std::to_string(::getpid()) + ".db");
    std::unique_ptr<App> app;

    void SetUp() override {
        ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
        std::filesystem::remove(file);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        auto storage = std::make_unique<explorer::testing::MemoryStorage>();
        auto lite = explorer::testing::connection("lite");
        lite.db_type = engine::config::DbType::SQLite;
        lite.database = file.string();
        storage->config.connections = {lite};
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        app = std::make_unique<App>(context, nullptr, std::move(storage));
    }
    void TearDown() override {
        app.reset();
        std::filesystem::remove(file);
    }
    void frame() {
        ui.frame([this](widgets::Ui& u) { app->update(u); });
    }
    void settle() {
        ui.settle([this](widgets::Ui& u) { app->update(u); }, 20);
    }
    template <typename Pred>
    bool frames_until(Pred pred) {
        for (int i = 0; i < 400; ++i) {
            frame();
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Where the name of the first row of that kind was drawn last frame.
    std::optional<ImVec2> label_of(RowKind kind) {
        const auto& rows = app->explorer_state().cache.rows;
        if (!rows) {
            return std::nullopt;
        }
        for (const auto& row : rows->rows) {
            if (row.kind == kind) {
                const auto& labels = app->explorer_geometry().labels;
                const auto at = labels.find(explorer::explorer_row_id(row));
                return at == labels.end() ? std::nullopt : std::optional(at->second);
            }
        }
        return std::nullopt;
    }
    // Two presses of the left button `gap` seconds apart, stamped as the host stamps them.
    void two_clicks(ImVec2 at, double start, double gap) {
        ui.move(at);
        frame();
        for (double t : {start, start + gap}) {
            ui.send(widgets::PointerButton{0, true, {}, widgets::EventTime{t, t}});
            ui.send(widgets::PointerButton{0, false, {}, widgets::EventTime{t + 0.02, t + 0.02}});
        }
        settle();
    }
};

// Each press of a double click reaches the window at least two frames after the other.
// With frames slower than a double click is long (software rendering under load) the
// table once never opened: the double click is now told by when the presses came.
TEST_F(ExplorerWindow, ADoubleClickOnATableOpensItsDataTabWhileAConsoleIsShownAndFramesAreSlow) {
    auto& s = app->state();
    frame();
    frame();
    // The connection's name: opening it connects, and its console comes to the front.
    const auto connection = label_of(RowKind::Connection);
    ASSERT_TRUE(connection);
    ui.click(*connection);
    ASSERT_TRUE(frames_until([&] { return s.connections.contains("lite") && label_of(RowKind::Table); }))
        << s.status_text;
    ASSERT_EQ(s.tabs.size(), 1U);
    ASSERT_NE(s.tabs[s.active].console(), nullptr);

    ui.set_frame_seconds(0.2);
    const ImVec2 table = *label_of(RowKind::Table);
    // Half a second apart: two single clicks, which change nothing.
    two_clicks(table, 100.0, 0.5);
    EXPECT_EQ(s.tabs.size(), 1U);
    EXPECT_TRUE(s.data_tabs.empty());
    // 80 ms apart, over frames of 200 ms: a double click.
    two_clicks(table, 110.0, 0.08);
    ASSERT_EQ(s.tabs.size(), 2U);
    ASSERT_EQ(s.data_tabs.size(), 1U);
    EXPECT_EQ(s.data_tabs.begin()->first, s.tabs[s.active].id);
    EXPECT_EQ(s.data_tabs.begin()->second.table, "\"main\".\"notes\"");
}

}  // namespace
}  // namespace ql::gui
