/*
 * Drives the whole window without a screen: each test builds an App over a headless interface and
 * a storage in memory, feeds it clicks and keys, runs frames, then reads the state, the storage or
 * ImGui's windows. Queued input takes effect only when frames run, so a test settles before it
 * looks at the result. Work done on other threads is taken in during frames too, and is awaited by
 * running frames up to a fixed limit, so that a failure ends the test instead of hanging it. The
 * Window fixture gives the App and its storage, and Dialogs adds helpers to draw a dialog and
 * press its buttons by label. Several tests set process-wide environment variables to choose the
 * release site that a new App asks.
 */
#include "gui/frame.hpp"
#include "gui/dialog_testing.hpp"
#include "gui/dialogs/frame/frame_testing.hpp"
#include "gui/dialogs/dispatch/show_modal.hpp"

#include "gui/app/table_data.hpp"
#include "gui/app/update.hpp"
#include "gui/explorer/actions.hpp"
#include "gui/explorer/testing.hpp"
#include "gui/worker/nosql_write.hpp"
#include "gui/tabs/views/central_view.hpp"
#include "engine/config/folders.hpp"

#include "gui/widgets/headless.hpp"
#include "peers/release_site.hpp"
#include "updater/http.hpp"
#include "updater/install.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <fstream>

#include <gtest/gtest.h>

#include <thread>

namespace ql::gui {
namespace {

using widgets::Key;

// Storage that keeps configuration and consoles as plain members, so tests can fill them before a
// start and read them after a save. Loading hands out a copy. Copying the whole object is how a
// test starts a second App on the same saved data. History is not kept: it always loads empty and
// its saves succeed.
class MemoryStorage : public app::Storage {
public:
    std::expected<app::AppConfig, std::string> load_config() override { return config; }
    std::expected<void, std::string> save_config(const app::AppConfig& c) override {
        config = c;
        ++config_saves;
        return {};
    }
    std::expected<app::QueryTabsState, std::string> load_consoles() override { return consoles; }
    std::expected<void, std::string> save_consoles(const app::QueryTabsState& s) override {
        consoles = s;
        ++console_saves;
        return {};
    }
    std::expected<app::History, std::string> load_history() override { return app::History{}; }
    std::expected<void, std::string> save_history(const app::History&) override { return {}; }

    app::AppConfig config;
    app::QueryTabsState consoles;
    // Counts of saves, for tests that must tell one save from several; the contents alone would
    // look the same.
    int config_saves = 0;
    int console_saves = 0;
};

// The App owns the storage and `storage` only looks into it: a test that puts another App in `app`
// must not use that pointer afterwards. `ui` is declared before `app` so that it is destroyed
// after it, since the App is built on the interface's context.
struct Window : ::testing::Test {
    widgets::HeadlessUi ui;
    MemoryStorage* storage = nullptr;
    std::unique_ptr<App> app;

    void SetUp() override {
        // The window checks for a release at start: never the real site from a test.
        ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
        auto owned = std::make_unique<MemoryStorage>();
        // Taken before the move below, which leaves `owned` empty.
        storage = owned.get();
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        app = std::make_unique<App>(context, nullptr, std::move(owned));
        // The hook reads `app` when it is called, not now, so events reach the new App when a test
        // replaces it.
        ui.context().set_raw_input_hook([this](auto& events) { app->raw_input_hook(events); });
    }
    void frame() {
        ui.frame([this](widgets::Ui& u) { app->update(u); });
    }
    // Frames until the input queue has fed every press.
    void settle() {
        ui.settle([this](widgets::Ui& u) { app->update(u); });
    }
    // The entry has a name and default settings but no engine behind it: enough for commands that
    // need an open connection, while anything that must really run is refused.
    void open(const std::string& name) {
        app->state().connections[name] = app::OpenConnection{};
    }
};

TEST_F(Window, ThemeButtonCyclesThroughTheThreeThemesAndSavesEachChoice) {
    // The button has a centre to click only once a frame has laid it out.
    frame();
    const auto start = ui.context().theme().preference();
    const std::vector<widgets::Theme> expected{widgets::Theme::Dark, widgets::Theme::Light, widgets::Theme::System};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ui.click(app->theme_button_centre());
        // Frames apart by more than a double click, as a person clicks.
        for (int f = 0; f < 30; ++f) {
            frame();
        }
        EXPECT_EQ(ui.context().theme().preference(), expected[i]);
        EXPECT_EQ(app->state().theme, expected[i]);
    }
    // Three clicks close the circle: the last expected theme is System, which is also the one the
    // window started with.
    EXPECT_EQ(ui.context().theme().preference(), start);
    EXPECT_EQ(storage->config_saves, 3);
    // System is stored as no theme at all, so the saved field is empty again after the third click
    // although three saves were made.
    EXPECT_EQ(storage->config.theme, std::nullopt);
}

TEST_F(Window, CtrlTNeedsAnOpenConnectionAndUsesTheActiveTabsOne) {
    // Without a connection the shortcut must explain itself in the status and leave no tab behind.
    ui.tap(Key::T, widgets::kCtrl);
    settle();
    EXPECT_EQ(app->state().status_text, "Ouvrez d'abord une connexion");
    EXPECT_TRUE(app->state().tabs.empty());

    // No tab is active yet, so there is no connection to take over from one. "b" is added first
    // and "a" is still the one chosen, which shows that the order of opening does not decide.
    open("b");
    open("a");
    ui.tap(Key::T, widgets::kCtrlShift);  // an extra Shift still matches
    settle();
    ASSERT_EQ(app->state().tabs.size(), 1U);
    EXPECT_EQ(app->state().tabs[0].connection, "a");
}

// The tab strip's own window (a child of the central panel).
ImGuiWindow* tab_strip() {
    // ImGui builds a child window's name from its parent's name and an id, so the label is
    // searched for inside the name. The window is in the list only after a frame has drawn it;
    // before that the answer is null.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(w->Name).find("##tab_strip") != std::string_view::npos) {
            return w;
        }
    }
    return nullptr;
}

// Tabs wider than the strip: the strip scrolls to each tab that becomes active (opened or
// chosen), its scroll bar below the labels, not over them.
TEST_F(Window, TheTabStripFollowsTheActiveTabAndKeepsItsLabelsClearOfTheScrollBar) {
    // Narrow enough for the thirteen consoles added here to overflow the strip.
    ui.set_size({900.0F, 600.0F});
    open("a");
    (void)app->state().add_console("a", "Console 0", "");
    frame();
    ImGuiWindow* strip = tab_strip();
    ASSERT_NE(strip, nullptr);
    // The height with a single tab, before any scroll bar, kept to compare with the height once
    // the strip overflows.
    const float one_line = strip->Size.y;
    for (int i = 0; i < 12; ++i) {
        (void)app->state().add_console("a", fmt::format("Console {}", i + 1), "");
        // A few frames for each tab: the strip must first measure the new label before it can
        // scroll to it.
        for (int f = 0; f < 4; ++f) {
            frame();
        }
        // Looked up again after the frames, so that the values read are those of the window as
        // last drawn.
        strip = tab_strip();
        ASSERT_NE(strip, nullptr);
        // The new tab, last, is in view: at most the new-console button after it is not.
        EXPECT_GE(strip->Scroll.x, strip->ScrollMax.x - 2.0F * ImGui::GetFrameHeight()) << "tab " << i + 1 << " opened out of view";
    }
    EXPECT_GT(strip->ScrollMax.x, 0.0F);
    // The strip must grow by at least the bar's thickness; at its first height the bar would lie
    // over the labels.
    EXPECT_GE(strip->Size.y, one_line + ImGui::GetStyle().ScrollbarSize);
    // Set directly, as choosing the first tab would: the strip stands at its far end and has to
    // come all the way back to 0.
    app->state().active = 0;
    for (int f = 0; f < 4; ++f) {
        frame();
    }
    EXPECT_FLOAT_EQ(tab_strip()->Scroll.x, 0.0F) << "the first tab, chosen, stays out of view";
}

TEST_F(Window, CtrlTabCyclesTabsAndNeverReachesTheWidgets) {
    open("a");
    app->state().add_console("a", "1", "");
    app->state().add_console("a", "2", "");
    app->state().active = 0;
    frame();
    // With two tabs, three presses from the first go 1, 0, 1. The odd count matters: after an even
    // one the result would look the same as if no press had been taken. The Shift press below then
    // goes back to 0.
    for (int i = 0; i < 3; ++i) {
        ui.tap(Key::Tab, widgets::kCtrl);
    }
    settle();
    EXPECT_EQ(app->state().active, 1U);
    ui.tap(Key::Tab, widgets::kCtrlShift);
    settle();
    EXPECT_EQ(app->state().active, 0U);
}

TEST_F(Window, CtrlSSavesConsolesAndCtrlWClosesTheActiveTab) {
    open("a");
    app->state().add_console("a", "Console 1", "select 1");
    ui.tap(Key::S, widgets::kCtrl);
    settle();
    EXPECT_EQ(app->state().status_text, "Consoles enregistrées");
    // Exactly one save: the shortcut must not be taken again on the later frames of the same
    // settle.
    EXPECT_EQ(storage->console_saves, 1);
    ASSERT_EQ(storage->consoles.tabs.size(), 1U);
    EXPECT_EQ(storage->consoles.tabs[0].query, "select 1");

    // An empty console closes at once.
    app->state().add_console("a", "Console 2", " \n");
    // The console just added is the active one, so it is the one closed, and its text of one space
    // and a newline counts as empty. Console 1 has text and must stay, with no question asked.
    ui.tap(Key::W, widgets::kCtrl);
    settle();
    ASSERT_EQ(app->state().tabs.size(), 1U);
    EXPECT_EQ(app->state().tabs[0].title, "Console 1");
    EXPECT_FALSE(app->state().modal);
}

TEST_F(Window, ClosingTheWindowSavesOnceAndConsolesReopenWithTheirConnection) {
    // The saved console belongs to "pg" and has its cursor at 3; both the text and the cursor must
    // come back, but only with that connection.
    storage->consoles.tabs = {app::QueryTab{"Saved", "select 42", 3, false, "pg", std::nullopt}};
    engine::config::ConnectionConfig pg;
    pg.name = "pg";
    storage->config.connections = {pg};
    platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
    // The copy of the storage is made while the first App still owns the original; the assignment
    // then destroys that App and the original with it. From here on `storage` must not be read.
    app = std::make_unique<App>(context, nullptr, std::make_unique<MemoryStorage>(*storage));
    frame();
    // The saved console waits for its connection: at the start no tab is shown for it.
    EXPECT_TRUE(app->state().tabs.empty());
    // The state is put as if a connection were under way, with attempt number 7, and the event
    // below carries the same number, so it answers the attempt the state is waiting for.
    app->state().connecting.insert("pg");
    app->state().connect_attempts["pg"] = 7;
    app->state().apply_event(worker::Connected{"pg", {}, nullptr, 7});
    frame();
    ASSERT_EQ(app->state().tabs.size(), 1U);
    EXPECT_EQ(app->state().tabs[0].console()->text, "select 42");
    EXPECT_EQ(app->state().tabs[0].console()->cursor, 3U);
    ui.press_close();
    frame();
    // Read from the App's own flag because the storage it saves to is the copy, which the test has
    // no pointer to.
    EXPECT_TRUE(app->state().persisted_on_close);
}

TEST_F(Window, ClosingOverAnOpenTransactionAsksFirstEscapeKeepsTheWindowAndConfirmQuits) {
    // The transaction is built over SQLite values with no database behind them: the question asked
    // at closing depends on the recorded status, not on statements really run.
    auto shared = std::make_shared<engine::db::DbConnection>(engine::db::DbConnection::Sqlite{});
    auto tx = std::make_shared<engine::ops::ManualTransaction>(engine::db::DbConnection(engine::db::DbConnection::Sqlite{}),
                                                               *shared, engine::db::ConnectCounter{});
    // Set by hand in place of running statements. The 2 is the number of statements pending, and
    // the quit dialog must list it beside "pg".
    tx->status().store({2, true, false});
    open("pg");
    app->state().connections["pg"].tx_mode = app::TxMode::Manual;
    app->state().connections["pg"].tx_connection = tx;
    app->state().add_console("pg", "Console", "select 1");
    frame();

    ui.press_close();
    const auto asked = ui.frame([this](widgets::Ui& u) { app->update(u); });
    // The close is held back in the same frame in which it was asked; one frame later the window
    // would already be gone.
    EXPECT_FALSE(asked.close);
    EXPECT_TRUE(asked.repaint_now);  // else the dialog waits for the next input to show
    ASSERT_TRUE(app->state().modal.has_value());
    const auto& quit = std::get<app::QuitDialog>(*app->state().modal);
    EXPECT_EQ(quit.open_transactions, (std::vector<std::pair<std::string, std::uint64_t>>{{"pg", 2}}));
    EXPECT_FALSE(app->state().persisted_on_close);

    // The dialog owns the keyboard: Ctrl+W does not close the tab behind it.
    ui.tap(Key::W, widgets::kCtrl);
    settle();
    EXPECT_EQ(app->state().tabs.size(), 1U);

    ui.tap(Key::Escape);
    settle();
    // Escape must undo the whole request: no dialog, no confirmation left over that would let the
    // next close pass unasked, and nothing saved as if the window had ended.
    EXPECT_FALSE(app->state().modal.has_value());
    EXPECT_FALSE(app->state().quit_confirmed);
    EXPECT_FALSE(app->state().persisted_on_close);

    // A second close asks again, which proves that the first refusal left nothing behind.
    ui.press_close();
    frame();
    ASSERT_TRUE(app->state().modal.has_value());
    settle();  // each opening is a new window, placed once it has measured itself
    ui.click(app->dialog_confirm_centre());
    bool closed = false;
    // The close is reported by a single frame's result, so each frame's answer is read and the
    // loop stops at the first that closes. Five frames are the limit.
    for (int f = 0; f < 5 && !closed; ++f) {
        closed = ui.frame([this](widgets::Ui& u) { app->update(u); }).close;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(app->state().persisted_on_close);
    // Consoles are saved on this way out too, not only when the window closes without a question.
    ASSERT_EQ(storage->consoles.tabs.size(), 1U);
    EXPECT_EQ(storage->consoles.tabs[0].query, "select 1");
}

// A page export asks the save dialog with the table's name as a CSV file and the CSV and
// SQL INSERT filters in that order; a cancelled dialog writes nothing and leaves the status
// alone; a chosen ".SQL" file gets INSERT statements and the status counts the rows.
TEST(WindowExport, ThePageGoesToTheFileTheSaveDialogGives) {
    ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
    // Built without the fixture because the fake file dialogs must be in the creation context
    // before the App is made.
    widgets::HeadlessUi ui;
    explorer::testing::FakeFileDialogs files;
    platform::CreationContext context{ui.context(), platform::RepaintHandle{}, &files};
    App window(context, nullptr, std::make_unique<MemoryStorage>());
    auto& s = window.state();
    const auto frame = [&] { ui.frame([&](widgets::Ui& u) { window.update(u); }); };
    // Puts an export request in the state and runs one frame, which must turn it into a save
    // dialog and clear it; a request left in place would ask again on the next frame. An assertion
    // that fails in here leaves only this lambda, not the test.
    const auto ask = [&] {
        engine::records::QueryResult page;
        page.columns = {{"id", "int", false, true}, {"note", "text", true, false}};
        // The apostrophe in the first note is there for the SQL check at the end, where it has to
        // be doubled.
        page.rows = engine::records::RowStore{{"1", "it's"}, {"2", "b"}};
        s.result_export_request = app::App::ResultExportRequest{"pg", std::move(page), "public.orders"};
        frame();
        ASSERT_TRUE(files.done);
        EXPECT_FALSE(s.result_export_request);
    };
    // Kept to show that a cancelled dialog changes nothing in the status bar.
    const std::string status = s.status_text;

    ask();
    EXPECT_EQ(files.asked.kind, widgets::FileDialogKind::Save);
    EXPECT_EQ(files.asked.proposed_name, "orders.csv");
    ASSERT_EQ(files.asked.filters.size(), 2U);
    EXPECT_EQ(files.asked.filters[0].name, "CSV");
    EXPECT_EQ(files.asked.filters[1].name, "SQL INSERT");
    // The callback is taken out before it is called, so the next `ask` can only pass if a new
    // dialog has really been opened. The empty answer stands for a cancelled one.
    std::exchange(files.done, nullptr)({});
    frame();
    EXPECT_TRUE(s.result_exports.empty());
    EXPECT_EQ(s.status_text, status);

    // The process id keeps test runs on the same machine out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("ql-page-export-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ask();
    std::exchange(files.done, nullptr)({folder / "data.SQL"});
    // No frame has run since the answer: the status is set within the callback itself, so the user
    // sees at once that the export has begun.
    EXPECT_EQ(s.status_text, fmt::format("Export vers {}…", (folder / "data.SQL").string()));
    // The file is written on another thread and the end is taken in by a frame. The limit is 500
    // waits of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !s.result_exports.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        frame();
    }
    EXPECT_EQ(s.status_text, fmt::format("2 ligne(s) exportée(s) vers {}", (folder / "data.SQL").string()));
    std::ifstream in(folder / "data.SQL");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // The table's name is quoted part by part: public.orders becomes "public"."orders", not one
    // name with a dot in it.
    EXPECT_NE(text.find("INSERT INTO \"public\".\"orders\""), std::string::npos) << text;
    EXPECT_NE(text.find("'it''s'"), std::string::npos) << text;
    std::filesystem::remove_all(folder);
}

// Proposed names and formats of a result export.
TEST(WindowExport, NameFromTheTableAndFormatFromTheExtension) {
    // The part after the last dot gives the name. With nothing after the dot, or no name at all,
    // there would be only an extension left, so "export" takes its place.
    const std::pair<const char*, const char*> names[] = {
        {"public.orders", "orders.csv"}, {"orders", "orders.csv"}, {"public.", "export.csv"}, {"", "export.csv"}};
    for (const auto& [table, proposed] : names) {
        EXPECT_EQ(app::proposed_export_name(table), proposed) << table;
    }
    // A table may be named with characters that some file systems refuse, so they must not reach
    // the proposed name.
    EXPECT_EQ(app::proposed_export_name("a:b?c").find_first_of(":?"), std::string::npos);
    using engine::services::ExportFormat;
    // Case does not matter, but the whole extension must match: "sql2" is not SQL. A bare ".sql"
    // is a file name without an extension for std::filesystem, so it falls back to CSV like any
    // unknown ending.
    const std::pair<const char*, ExportFormat> formats[] = {
        {"data.sql", ExportFormat::SqlInsert}, {"data.SQL", ExportFormat::SqlInsert}, {"x/y.Sql", ExportFormat::SqlInsert},
        {"data.txt", ExportFormat::Csv},       {"data", ExportFormat::Csv},           {"data.sql2", ExportFormat::Csv},
        {"data.csv", ExportFormat::Csv},       {".sql", ExportFormat::Csv}};
    for (const auto& [path, format] : formats) {
        EXPECT_EQ(app::export_format_of(path), format) << path;
    }
}

TEST_F(Window, TheReleaseCheckAtStartReachesTheConfiguredSiteAndHonoursTheSkippedVersion) {
    ql::testing::ReleaseSite site;
    site.set("/latest.json", ql::testing::Route::ok(R"({"version": "99.0.0", "page_url": "https://x/page",
        "notes": "", "assets": [{"name": "quietLighthouse-linux-x64", "url": "https://x/e", "sha256": "ee"}]})"));
    ::setenv(std::string(updater::MANIFEST_URL_VAR).c_str(), site.url("/latest.json").c_str(), 1);
    ::setenv(std::string(updater::CA_FILE_VAR).c_str(), site.ca_file().c_str(), 1);
    ::unsetenv("APPIMAGE");
    // One start of the window: the version skipped in the saved configuration, if any, and the
    // status text expected once the check has ended.
    struct Case {
        std::optional<std::string> skipped;
        std::string status;
    };
    // The skipped version is written "v99.0.0" and the manifest says "99.0.0": they must count as
    // the same release, or the user would be asked again about one already refused. With it
    // skipped, the status stays at the ordinary ready text.
    for (const auto& c : std::vector<Case>{{std::nullopt, "Version 99.0.0 disponible"}, {"v99.0.0", "Prêt"}}) {
        MemoryStorage saved;
        saved.config.skipped_version = c.skipped;
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        // A new App for each case, because the check starts with the window and reads the skipped
        // version from the configuration loaded then.
        app = std::make_unique<App>(context, nullptr, std::make_unique<MemoryStorage>(saved));
        // The status is Checking from construction on, so the loop cannot end before the check has
        // begun. Frames take in the answer; the waits add up to about 5 seconds at most.
        for (int i = 0; i < 500 && std::holds_alternative<app::update_status::Checking>(app->state().update.status); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            frame();
        }
        EXPECT_EQ(app->state().status_text, c.status);
        EXPECT_EQ(app->state().update.status.index(), c.skipped ? 2U : 3U);
    }
    ::unsetenv(std::string(updater::CA_FILE_VAR).c_str());
}

TEST_F(Window, SignInPromptsFromAnyThreadReachTheNextFrame) {
    // The join makes sure that the prompt has been handed over before the frame runs; without it
    // the test would depend on timing.
    std::thread([] { engine::db::notify_sign_in(engine::db::SignInStarted{"az", "https://login"}); }).join();
    frame();
    // The prompt is kept by the connection's name, so that several sign-ins can wait side by side.
    EXPECT_EQ(app->state().pending_sign_ins.at("az"), "https://login");
    engine::db::notify_sign_in(engine::db::SignInNotice{"az", "connecté"});
    frame();
    EXPECT_EQ(app->state().status_text, "connecté");  // no attempt runs: shown at once
}


// From the start-up check to the relaunch plan handed to main: the status bar's widget
// opens the dialog, Enter installs (downloaded from the release site while frames go on),
// Escape postpones, and "Redémarrer maintenant" closes the window with a relaunch planned.
TEST_F(Window, AReleaseFoundAtStartIsInstalledFromTheDialogAndRelaunchedOnClose) {
    ql::testing::ReleaseSite site;
    // The bytes served as the new version. The manifest below carries their real SHA-256, so the
    // verified download can succeed, and the test compares the written file with them.
    const std::string program = "#!/bin/sh\necho 99\n";
    site.set("/q", ql::testing::Route::ok(program));
    site.set("/latest.json", ql::testing::Route::ok(fmt::format(
        R"({{"version": "99.0.0", "page_url": "https://x/page", "notes": "## Nouveautés\n- **rapide**\n- `tui`",
            "assets": [{{"name": "quietLighthouse-linux-x64", "url": "{}", "sha256": "{}"}}]}})",
        site.url("/q"), updater::sha256_hex(program))));
    ::setenv(std::string(updater::MANIFEST_URL_VAR).c_str(), site.url("/latest.json").c_str(), 1);
    ::setenv(std::string(updater::CA_FILE_VAR).c_str(), site.ca_file().c_str(), 1);
    ::unsetenv("APPIMAGE");
    const auto target = std::filesystem::temp_directory_path() / fmt::format("ql-installed-{}", ::getpid());
    // Shared with the App as the program's main function would share it: the App leaves its exit
    // plan there and the test takes it out after the close.
    auto slot = std::make_shared<updater::PendingUpdateSlot>();
    platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
    app = std::make_unique<App>(context, slot, std::make_unique<MemoryStorage>());
    auto& s = app->state();
    // The real download and check against the site, written beside instead of over the test.
    s.update.install = [&](const updater::ReleaseInfo& release)
        -> std::expected<std::optional<std::filesystem::path>, std::string> {
        // Runs on the install thread and goes through the real check: a body that does not match
        // the manifest's digest comes back as an error, not as bytes to write.
        auto body = updater::download_verified(release.asset, updater::HttpLimits{});
        if (!body) {
            return std::unexpected(body.error());
        }
        std::ofstream(target, std::ios::binary) << *body;
        // No path means that nothing is left to run at exit; the plan at the end is therefore a
        // plain relaunch, with no installer before it.
        return std::optional<std::filesystem::path>();
    };
    // Runs frames as long as `busy` holds, with a pause between them so that the other thread can
    // get on. It gives up after 500 rounds without failing by itself, so each use is followed by
    // an assertion on the state reached.
    const auto frames_while = [&](auto busy) {
        for (int i = 0; i < 500 && busy(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            frame();
        }
    };
    frames_while([&] { return std::holds_alternative<app::update_status::Checking>(s.update.status); });
    ASSERT_TRUE(std::holds_alternative<app::update_status::Available>(s.update.status));
    EXPECT_EQ(s.status_text, "Version 99.0.0 disponible");
    EXPECT_NE(app::update_banner_release(s), nullptr);

    // One more frame, so that the status bar has drawn its widget for the release found and its
    // centre can be clicked.
    frame();
    ui.click(app->update_widget_centre());
    settle();
    ASSERT_TRUE(s.modal && std::holds_alternative<app::UpdateDialog>(*s.modal));
    // The banner and the dialog never speak of the same release at once.
    EXPECT_EQ(app::update_banner_release(s), nullptr);
    // A text that nothing else writes: if the install reported its end in the status bar as well,
    // this text would be replaced.
    s.set_status("rien d'autre", app::StatusKind::Info);
    ui.tap(Key::Enter);  // the primary button: install, never skip
    settle();
    // Checked because both choices take the release off the screen, and a wrong default button
    // would save the version as skipped.
    EXPECT_FALSE(s.config.skipped_version.has_value());
    // Also needed for the test's own sake: the installer refers to `target`, a local here, so the
    // download must have ended before the test does.
    frames_while([&] { return std::holds_alternative<app::update_status::Downloading>(s.update.status); });
    ASSERT_TRUE(std::holds_alternative<app::update_status::Installed>(s.update.status));
    EXPECT_TRUE(s.modal.has_value());            // it followed the download
    EXPECT_EQ(s.status_text, "rien d'autre");    // the dialog said it instead
    // Read back in binary, so that the comparison is byte for byte with what the site served.
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), program);
    std::filesystem::remove(target);

    ui.tap(Key::Escape);  // later: no banner any more
    settle();
    EXPECT_FALSE(s.modal.has_value());
    // The installed update is still there, only its banner is put away: the widget clicked next
    // still opens the dialog.
    EXPECT_EQ(app::update_banner_release(s), nullptr);

    ui.click(app->update_widget_centre());  // "Redémarrer pour 99.0.0"
    settle();
    ASSERT_TRUE(s.modal && std::holds_alternative<app::UpdateDialog>(*s.modal));
    ui.tap(Key::Enter);
    bool closed = false;
    // The close passes through the window's usual checks and can take a few frames, so each
    // frame's result is read, ten at most.
    for (int f = 0; f < 10 && !closed; ++f) {
        closed = ui.frame([this](widgets::Ui& u) { app->update(u); }).close;
    }
    EXPECT_TRUE(closed);
    const auto plan = slot->take();
    ASSERT_TRUE(plan.has_value());
    // Relaunch alone, with no RunMsi in it, since the installer above returned no path. The
    // earlier Escape had planned only for the exit; choosing to restart now replaces that plan.
    EXPECT_EQ(updater::pending_update_name(*plan), "Relaunch");
    ::unsetenv(std::string(updater::CA_FILE_VAR).c_str());
}


// The dialog takes its size from the last frame's contents: a status that changes them is
// drawn again without waiting for input.
TEST_F(Window, AnUpdateDialogWhoseContentsChangeIsDrawnAgain) {
    auto& s = app->state();
    // The check the window started at construction (a closed port) ends first; its late
    // answer would change the dialog by itself.
    for (int i = 0; i < 1000 && std::holds_alternative<app::update_status::Checking>(s.update.status); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        frame();
    }
    // Set directly, so that the only change the dialog sees is the one made here, with no thread
    // to bring another.
    s.update.status = app::update_status::UpToDate{};
    s.modal = app::UpdateDialog{};
    settle();
    // The settled dialog must ask for no further frame, otherwise the check below would pass for
    // the wrong reason.
    EXPECT_FALSE(ui.frame([this](widgets::Ui& u) { app->update(u); }).repaint_now);  // idle
    s.update.status = app::update_status::Failed{"request to https://x failed: 500"};
    // The failure text makes the dialog another size, and the size used in this frame comes from
    // the one before, so a second frame has to be asked for at once.
    EXPECT_TRUE(ui.frame([this](widgets::Ui& u) { app->update(u); }).repaint_now);
}

// Adds the two steps that dialog tests share: drawing frames until the open dialog is ready for
// input, and clicking a button by its label and settling afterwards. Looking a button up by label
// keeps the tests free of coordinates.
struct Dialogs : Window {
    void show() {
        show_dialog([this] { frame(); });
    }
    void click(std::string_view label) {
        click_dialog_button(ui, *app, label, [this] { settle(); });
    }
};

TEST_F(Dialogs, EnterConfirmsFromTheSecondFrameAndNotInADialogThatReplacedAnother) {
    auto& s = app->state();
    s.open_folder_dialog(dialogs::FolderDialogKind::Create, "");
    ui.tap(Key::Enter);  // the press that opened it
    frame();
    ASSERT_TRUE(s.modal);
    // The name is still empty, so a confirmation would have been refused with an error. Its
    // absence shows that the press was not taken at all.
    EXPECT_FALSE(std::get<app::FolderDialog>(*s.modal).error);
    settle();
    ui.type("Clients");  // the name field has the focus
    settle();
    EXPECT_EQ(std::get<app::FolderDialog>(*s.modal).name, "Clients");
    ui.tap(Key::Enter);  // leaves the field, then confirms
    settle();
    EXPECT_FALSE(s.modal);
    // The folder reaches the storage at the confirmation itself, without waiting for the window to
    // close.
    EXPECT_EQ(storage->config.folders, (std::vector<std::string>{"Clients"}));

    // A dialog replaced by one that looks the same is new: Enter on its first frame is not
    // taken as a confirmation.
    s.open_folder_dialog(dialogs::FolderDialogKind::Create, "");
    show();
    std::get<app::FolderDialog>(*s.modal).name = "Archive";
    // The focus is taken from the name field so that Enter would go straight to the dialog; in the
    // field, the first press would only leave it.
    ui.context().focus().surrender(widgets::WidgetId::of("folder_dialog_name"));
    settle();
    // The same kind of dialog with the same look opens in place of the first. Only its being newly
    // opened can keep it from inheriting the first one's readiness to take Enter.
    s.open_folder_dialog(dialogs::FolderDialogKind::Create, "");
    std::get<app::FolderDialog>(*s.modal).name = "Other";
    // Otherwise the new dialog would give its field the focus, and the press would be held back by
    // the field instead of by the rule under test.
    std::get<app::FolderDialog>(*s.modal).focus_pending = false;
    ui.tap(Key::Enter);
    frame();
    ASSERT_TRUE(s.modal);
    // The name was valid, so a confirmation would have succeeded: the folder's absence is the real
    // proof, beside the dialog still being open.
    EXPECT_FALSE(engine::config::folder_exists(storage->config, "Other"));
}

// Back to automatic mode while the transaction holds statements: the question comes
// first; Escape keeps the mode and the transaction; Commit ends the transaction and marks
// the connection to leave the mode once it has ended.
TEST_F(Dialogs, LeavingManualModeWithPendingStatementsAsksFirst) {
    auto& s = app->state();
    auto shared = std::make_shared<engine::db::DbConnection>(engine::db::DbConnection::Sqlite{});
    auto tx = std::make_shared<engine::ops::ManualTransaction>(
        engine::db::DbConnection(engine::db::DbConnection::Sqlite{}), *shared, engine::db::ConnectCounter{});
    // Two pending statements are what makes the question necessary; they are recorded in the
    // status without being run.
    tx->status().store({2, true, false});
    open("pg");
    auto& connection = s.connections["pg"];
    connection.config.db_type = engine::config::DbType::Postgres;
    connection.tx_mode = app::TxMode::Manual;
    connection.tx_connection = tx;

    // Mode 0 asks for automatic. The call must only open the question: the mode and the
    // transaction are changed by the answer.
    app::set_transaction_mode(s, "pg", 0);
    ASSERT_TRUE(s.modal);
    EXPECT_TRUE(std::holds_alternative<app::EndTransactionDialog>(*s.modal));
    show();
    ui.tap(Key::Escape);
    settle();
    EXPECT_FALSE(s.modal);
    // All three are checked because keeping the mode while losing the transaction, or the reverse,
    // would leave the connection in a state the user did not choose.
    EXPECT_EQ(connection.tx_mode, app::TxMode::Manual);
    EXPECT_EQ(connection.tx_connection, tx);
    EXPECT_FALSE(connection.tx_ending);

    // Asked again from the start, which works only if Escape has left the connection as it was.
    app::set_transaction_mode(s, "pg", 0);
    show();
    click("Commit");
    EXPECT_FALSE(s.modal);
    // The commit runs on a worker and can end within the click's frames: until then the
    // connection is ending and marked to leave; once it has ended it is automatic again.
    if (connection.tx_mode == app::TxMode::Manual) {
        EXPECT_TRUE(connection.tx_ending);
        EXPECT_TRUE(connection.tx_leave_after_end);
    }
    // Waits for the worker's answer by running frames; the mode changes only once the transaction
    // has ended.
    EXPECT_TRUE(frames_until([this] { frame(); }, [&] { return connection.tx_mode == app::TxMode::Automatic; }));
    EXPECT_FALSE(connection.tx_ending);
    EXPECT_EQ(s.status_text, "pg : mode de transaction automatique");
}

TEST_F(Dialogs, DeleteIsNeverConfirmedByEnterAndTheButtonDeletes) {
    auto& s = app->state();
    // The default configuration carries the name "New Connection", and the dialog below is opened
    // by that name.
    s.config.connections.push_back(dialogs::default_connection_config());
    s.open_delete_connection("New Connection");
    show();
    ui.tap(Key::Enter);
    settle();
    // The dialog is still open after Enter: deleting cannot be undone, so the key that confirms
    // other dialogs does nothing here.
    ASSERT_TRUE(s.modal);
    click("Supprimer");
    EXPECT_FALSE(s.modal);
    EXPECT_TRUE(storage->config.connections.empty());
    EXPECT_EQ(s.status_text, "Connexion « New Connection » supprimée");
}

// Deleting a connection whose tab holds a cell still being typed warns that the edit will
// be lost: the dialog commits the cell and counts the tab.
TEST_F(Dialogs, DeletingAConnectionWarnsOfItsTabsUnsentEdits) {
    // The text by itself first: each part appears only when its count is above zero, and with
    // nothing to lose the warning is empty. With 1 tab and 3 statements both parts follow one
    // another.
    EXPECT_EQ(dialogs::delete_connection_warning(0, 0), "");
    EXPECT_EQ(dialogs::delete_connection_warning(2, 0),
              "2 onglet(s) ont des modifications non envoyées : elles seront perdues.");
    EXPECT_EQ(dialogs::delete_connection_warning(1, 3),
              "1 onglet(s) ont des modifications non envoyées : elles seront perdues. "
              "Sa transaction non validée (3 instruction(s)) sera annulée.");

    auto& s = app->state();
    s.config.connections.push_back(dialogs::default_connection_config());
    // The tab is added through the tab list, the active index and the next id, since the page
    // state below must be stored under the id it returns.
    const app::TabId id =
        tabs::add_tab({s.tabs, s.active, s.next_tab_id}, "New Connection", "items", tabs::TableTab{});
    auto state = tabs::new_table_data_state("items", engine::config::DbType::SQLite);
    engine::records::QueryResult page;
    page.columns = {{"id", "int", false, true}, {"name", "text", true, false}};
    page.rows.append_row({"1", "one"});
    state.loaded = std::move(page);
    // Row 0, column 1 is the name cell, loaded as "one" and now being typed over as "un". The text
    // is still only in the edit buffer, so a count of finished edits alone would miss it.
    state.grid.editing = {grid::RowKind::Row, 0, 1};
    state.grid.edit_buffer = "un";
    s.data_tabs.emplace(id, std::move(state));
    s.open_delete_connection("New Connection");
    show();
    ASSERT_TRUE(s.modal);
    // The text the dialog draws, through ImGui's log of rendered text (which ends with the
    // window it began in, so it is begun inside the dialog's).
    std::string drawn;
    // The dialog is drawn from a copy, so that this extra drawing, made only to read its text,
    // does not change the one in the state.
    auto dialog = *s.modal;
    ui.frame([&](widgets::Ui& u) {
        (void)draw_in_layer(u, [&](ModalContext& c) {
            ImGui::LogToBuffer();
            (void)show_modal(c, s, dialog);
            drawn = ImGui::GetCurrentContext()->LogBuffer.c_str();
            ImGui::LogFinish();
            return FrameResult{};
        });
    });
    EXPECT_NE(drawn.find("1 onglet(s) ont des modifications non envoyées : elles seront perdues."), std::string::npos)
        << "drawn: [" << drawn << "] " << drawn.size();
    // Opening the dialog has moved the typed text from the buffer into the pending edits; it must
    // still be there in case the user cancels.
    const auto& shown = s.data_tabs.at(id);
    EXPECT_TRUE(tabs::has_unsent_edits(shown)) << "the typed cell is counted, not dropped";
}

TEST_F(Dialogs, CtrlWOnAConsoleWithTextAsksAndOnlyTheButtonCloses) {
    auto& s = app->state();
    open("a");
    s.add_console("a", "Console 1", "select 1");
    ui.tap(Key::W, widgets::kCtrl);
    settle();
    // A console with text asks first, unlike the blank one that closes at once.
    ASSERT_TRUE(s.modal);
    EXPECT_EQ(std::get<app::CloseConsoleDialog>(*s.modal).kind, 1);
    show();
    ui.tap(Key::Enter);  // never closes a console by Enter
    settle();
    // Both the dialog and the tab are checked: Enter must neither answer the question nor close
    // the console behind it.
    ASSERT_TRUE(s.modal);
    ASSERT_EQ(s.tabs.size(), 1U);
    click("Fermer");
    EXPECT_FALSE(s.modal);
    EXPECT_TRUE(s.tabs.empty());
    // With the last tab gone the shortcut has nothing to act on and must not open an empty
    // question.
    ui.tap(Key::W, widgets::kCtrl);  // no tab: nothing happens
    settle();
    EXPECT_FALSE(s.modal);
}

TEST_F(Dialogs, ABackdropClickClosesAFormOnlyWhileNothingWasTyped) {
    auto& s = app->state();
    s.open_connection_form(std::nullopt);
    show();
    // A point in the window's corner, well outside the centred dialog, so the click lands on the
    // backdrop.
    ui.click({4.0F, 4.0F});
    settle();
    EXPECT_FALSE(s.modal);

    s.open_connection_form(std::nullopt);
    show();
    // The flag is set directly in place of typing: it is what decides whether a stray click may
    // throw the form away.
    std::get<app::ConnectionForm>(*s.modal).edited = true;
    ui.click({4.0F, 4.0F});
    settle();
    // The same click that closed the untouched form must now be ignored.
    ASSERT_TRUE(s.modal);
    ui.tap(Key::Escape);  // Escape still closes it
    settle();
    EXPECT_FALSE(s.modal);
}

TEST_F(Dialogs, ConnectionFormSavesWithEnterAndShowsItsErrorInRed) {
    auto& s = app->state();
    s.open_connection_form(std::nullopt);
    show();
    // An empty name is the form's simplest invalid input: each real attempt to save leaves an
    // error, so the error tells whether Enter was taken.
    std::get<app::ConnectionForm>(*s.modal).name = "";
    ui.tap(Key::Enter, widgets::kShift);  // with a modifier, Enter is not the dialog's
    settle();
    EXPECT_FALSE(std::get<app::ConnectionForm>(*s.modal).error);
    ui.tap(Key::Enter);
    settle();
    ASSERT_TRUE(s.modal);
    // A refused save keeps the form open with its contents, so the user can correct the name and
    // try again, as the next step does.
    EXPECT_EQ(std::get<app::ConnectionForm>(*s.modal).error, "Le nom est obligatoire");
    std::get<app::ConnectionForm>(*s.modal).name = "local";
    click("Enregistrer");
    EXPECT_FALSE(s.modal);
    // One connection exactly: the refused attempt must not have stored anything.
    ASSERT_EQ(storage->config.connections.size(), 1U);
    EXPECT_EQ(storage->config.connections[0].name, "local");
}

// A few tables show whole in the table search, with no scroll bar.
TEST_F(Dialogs, TheTableSearchShowsFewTablesWithoutAScrollBar) {
    open("pg");
    // Three tables fit easily in the list, so a scroll bar could only come from a height worked
    // out slightly too small.
    app->state().connections["pg"].tables = {{"public", {"users", "orders", "order_items"}}};
    frame();
    ui.tap(Key::N, widgets::kCtrl);
    settle();
    ASSERT_TRUE(app->state().modal);
    ASSERT_TRUE(std::holds_alternative<app::TableSearchPopup>(*app->state().modal));
    ASSERT_EQ(std::get<app::TableSearchPopup>(*app->state().modal).matches.size(), 3U);
    const ImGuiWindow* rows = nullptr;
    // ImGui keeps windows that are no longer drawn in its list, so only an active one counts; the
    // name is searched for as a part of the child window's longer one.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(w->Name).find("table_search_rows") != std::string_view::npos && w->Active) rows = w;
    }
    ASSERT_NE(rows, nullptr);
    // Both are checked: a bar can be hidden while the contents still overflow by a little, and
    // then the wheel would shift the rows.
    EXPECT_FALSE(rows->ScrollbarY);
    EXPECT_FLOAT_EQ(rows->ScrollMax.y, 0.0F);
}

// Enter in the table search opens what the connection shows a table as: the documents of
// a MongoDB collection (never SQL run against it); a Redis connection has no tables to open.
TEST_F(Dialogs, TheTableSearchOpensACollectionsDocumentsAndRefusesRedis) {
    auto& s = app->state();
    open("mongo");
    s.connections["mongo"].config.db_type = engine::config::DbType::MongoDB;
    // The collection is listed under its database, in the place where an SQL connection keeps its
    // schemas, so the search can find it in the same way.
    s.connections["mongo"].tables = {{"shop", {"people"}}};
    frame();
    ui.tap(Key::N, widgets::kCtrl);
    settle();
    ASSERT_TRUE(s.modal);
    ui.type("people");
    settle();
    ui.tap(Key::Enter);
    settle();
    EXPECT_FALSE(s.modal);
    ASSERT_EQ(s.tabs.size(), 1U);
    // A console here would mean that the collection had been opened through a query, as a table of
    // an SQL connection may be.
    EXPECT_EQ(s.tabs[0].console(), nullptr);
    const auto* docs = s.tabs[0].documents();
    ASSERT_NE(docs, nullptr) << "a collection opens as its documents";
    EXPECT_EQ(docs->database, "shop");
    EXPECT_EQ(docs->collection, "people");
    EXPECT_EQ(docs->mode, tabs::DocumentsMode::Documents);

    // The name alone is not enough: without its database "people" is not found, although "shop"
    // holds a collection of that name. The call gives no tab and says why.
    EXPECT_EQ(app::open_table_tab(s, "mongo", "people"), std::nullopt);
    EXPECT_EQ(s.status_text, "Collection « people » introuvable");
    open("redis");
    s.connections["redis"].config.db_type = engine::config::DbType::Redis;
    s.open_table("redis", "db0", "k");
    // The count still includes only the documents tab: the refusal must not leave an empty tab for
    // Redis.
    EXPECT_EQ(s.tabs.size(), 1U);
    EXPECT_EQ(s.status_text, "Redis : pas de tables (ouvrez une base dans l'explorateur)");
}

TEST_F(Dialogs, HistoryArrowsAndEnterInsertTheChosenRun) {
    auto& s = app->state();
    // Pushed in the order in which they ran, so the last one is the newest and stands first in the
    // list.
    s.history.entries.push_back({"SELECT 1", "pg", 1, 3, true});
    s.history.entries.push_back({"SELECT 2", "pg", 2, 3, false});
    s.add_console("pg", "Console", "");
    s.open_history();
    show();
    ui.tap(Key::ArrowDown);  // newest first: the second row is the older run
    settle();
    ui.tap(Key::Enter);
    settle();
    EXPECT_FALSE(s.modal);
    // The text goes into the active console, which was empty. "SELECT 2" here would mean that the
    // arrow had not moved the selection.
    EXPECT_EQ(s.tabs[0].console()->text, "SELECT 1");

    s.open_history();
    show();
    // A search that matches nothing must also drop the selection; an old one kept would let Enter
    // insert a run that is not on screen.
    ui.type("zzz");
    settle();
    EXPECT_FALSE(std::get<app::HistoryPopup>(*s.modal).selected);  // "Aucune requête"
    ui.tap(Key::Enter);
    settle();
    // With nothing selected Enter has nothing to insert, and the popup stays open so that the
    // search can be changed.
    EXPECT_TRUE(s.modal);
}

TEST_F(Dialogs, TheConsoleToolbarAndItsLogOpenTheHistory) {
    auto& s = app->state();
    s.add_console("pg", "Console", "");
    const auto id = s.tabs[0].id;
    // Without a text, as from the toolbar, the history opens on an empty search and so on all its
    // runs.
    tabs::apply_console_action(s, id, tabs::console_action::OpenHistory{});
    ASSERT_TRUE(s.modal);
    ASSERT_TRUE(std::holds_alternative<app::HistoryPopup>(*s.modal));
    EXPECT_EQ(std::get<app::HistoryPopup>(*s.modal).search, "");

    // Closed by hand, so that the popup seen next can only come from the second action.
    s.modal.reset();
    tabs::apply_console_action(s, id, tabs::console_action::OpenHistory{"SELECT 2"});
    ASSERT_TRUE(s.modal);
    // With a text, as from a line of the log, the history opens already narrowed to that
    // statement.
    EXPECT_EQ(std::get<app::HistoryPopup>(*s.modal).search, "SELECT 2");
}

// Each explorer entry that ends in a dialog opens that dialog on the next frame, holding
// the write it will start (nothing is written before the user answers).
TEST_F(Dialogs, ExplorerEntriesOpenTheirDialogsWithTheWriteTheyWillStart) {
    namespace ea = explorer::action;
    namespace nw = worker::nosql_write;
    auto& s = app->state();
    open("mongo");
    s.connections["mongo"].config.db_type = engine::config::DbType::MongoDB;
    // A key whose second byte is not valid UTF-8. The length is given so that the string holds
    // exactly these two bytes; messages must show the byte escaped while the write keeps it as it
    // is.
    const std::string odd("k\xff", 2);
    // Applies one explorer action and returns the dialog that the next frame opens. The old dialog
    // is dropped first, so a result can only come from this action, and the request list must be
    // empty after the frame. The dialog is returned as a copy, which later calls cannot change.
    auto opened = [&](explorer::ExplorerAction action) {
        s.modal.reset();
        explorer::apply_explorer_action(s, app->explorer_state(), {}, std::move(action));
        frame();
        EXPECT_TRUE(app->explorer_state().requests.empty());
        return s.modal;
    };
    // The pointer leads into the optional it was given, so that optional must be kept in a
    // variable for as long as the pointer is used.
    auto confirm_of = [](const std::optional<app::Modal>& m) {
        return m ? std::get_if<dialogs::ConfirmDialog>(&*m) : nullptr;
    };

    // An explorer action with the dialog it must open, word for word, and the write that dialog
    // must hold until it is confirmed.
    struct ConfirmCase {
        explorer::ExplorerAction action;
        std::string title;
        std::string message;
        std::string button;
        worker::NosqlWriteRequest request;
    };
    const std::vector<ConfirmCase> confirms{
        {ea::DropDatabase{"mongo", "shop"}, "Supprimer la base", "La base shop et toutes ses collections seront supprimées.",
         "Supprimer", nw::DropDatabase{"shop"}},
        {ea::ClearCollection{"mongo", "shop", "orders"}, "Vider la collection",
         "Tous les documents de shop.orders seront supprimés (les index restent).", "Vider",
         nw::ClearCollection{"shop", "orders"}},
        {ea::DropCollection{"mongo", "shop", "orders"}, "Supprimer la collection",
         "La collection shop.orders, ses documents et ses index seront supprimés.", "Supprimer",
         nw::DropCollection{"shop", "orders"}},
        {ea::FlushDb{"redis", 3}, "Vider la base", "Toutes les clés de db3 seront supprimées (FLUSHDB).", "Vider",
         nw::FlushDb{3}},
        {ea::DeleteKey{"redis", 2, odd}, "Supprimer la clé", "La clé \"k\\xff\" de db2 sera supprimée.", "Supprimer",
         nw::KeyOps{2, odd, {engine::nosql::redis::edit::Delete{}}}},
    };
    // The messages name what will be lost, down to the database or key, since they are the last
    // thing read before a write that cannot be undone.
    for (const auto& c : confirms) {
        const auto modal = opened(c.action);
        const auto* d = confirm_of(modal);
        ASSERT_NE(d, nullptr) << c.title;
        EXPECT_EQ(d->title, c.title);
        EXPECT_EQ(d->message, c.message);
        EXPECT_EQ(d->confirm_label, c.button);
        // Which write it is shows in the variant's index; the success text is compared as well
        // because it carries details of the write that the index does not.
        EXPECT_EQ(d->request.index(), c.request.index()) << c.title;
        EXPECT_EQ(worker::nosql_write_success_text(d->request), worker::nosql_write_success_text(c.request));
    }

    auto name_input = [](const std::optional<app::Modal>& m) {
        return m ? std::get_if<dialogs::NameInputDialog>(&*m) : nullptr;
    };
    const auto collection = opened(ea::NewCollection{"mongo", "shop"});
    ASSERT_NE(name_input(collection), nullptr);
    EXPECT_EQ(std::get<dialogs::name_input::NewCollection>(name_input(collection)->kind).database, "shop");
    const auto rename = opened(ea::RenameKey{"redis", 4, odd});
    ASSERT_NE(name_input(rename), nullptr);
    EXPECT_EQ(std::get<dialogs::name_input::RenameKey>(name_input(rename)->kind).key, odd);  // exact bytes
    // The current lifetime of 30 is put in the field as text, and a key without one opens with an
    // empty field. The dialog is a temporary here, but it lives until the end of the whole
    // expression.
    EXPECT_EQ(name_input(opened(ea::SetKeyTtl{"redis", 4, "k", 30}))->text, "30");
    EXPECT_EQ(name_input(opened(ea::SetKeyTtl{"redis", 4, "k", std::nullopt}))->text, "");

    const auto key = opened(ea::NewKey{"redis", 5});
    ASSERT_TRUE(key && std::holds_alternative<dialogs::NewRedisKeyDialog>(*key));
    // The database number must come through, otherwise the new key would be created in another
    // database than the one clicked.
    EXPECT_EQ(std::get<dialogs::NewRedisKeyDialog>(*key).db, 5);
    const auto transfer = opened(ea::KeyTransfer{"redis", 1, 0});
    ASSERT_TRUE(transfer && std::holds_alternative<dialogs::NosqlTransferDialog>(*transfer));
    const auto collections = opened(ea::CollectionTransfer{1, "mongo", "shop", "orders"});
    ASSERT_TRUE(collections && std::holds_alternative<dialogs::NosqlTransferDialog>(*collections));
    const auto indexes = opened(ea::OpenIndexes{"mongo", "shop", "orders"});
    ASSERT_TRUE(indexes && std::holds_alternative<dialogs::MongoIndexDialog>(*indexes));
    // No live engine behind the connection: the list says so instead of loading forever.
    EXPECT_TRUE(std::holds_alternative<dialogs::index_list::Failed>(std::get<dialogs::MongoIndexDialog>(*indexes).indexes));
}

// A destructive confirmation is never confirmed by Enter; a backdrop click or Escape drops
// it unrun; only its button starts the write (here refused: the connection is not open).
TEST_F(Dialogs, ADestructiveConfirmationRunsOnlyFromItsButton) {
    // "redis" is never opened in this test, so a write that starts is refused with a text of its
    // own in the status bar. That text is the sign that a write was attempted.
    auto& s = app->state();
    // Two rounds, the first left by a click on the backdrop and the second by Escape, each with a
    // newly opened dialog.
    for (const bool by_escape : {false, true}) {
        explorer::apply_explorer_action(s, app->explorer_state(), {}, explorer::action::FlushDb{"redis", 0});
        show();
        ui.tap(Key::Enter);
        settle();
        // Enter comes first in each round and must leave the dialog as it was.
        ASSERT_TRUE(s.modal && std::holds_alternative<dialogs::ConfirmDialog>(*s.modal));
        if (by_escape) {
            ui.tap(Key::Escape);
        } else {
            ui.click({4.0F, 4.0F});
        }
        settle();
        EXPECT_FALSE(s.modal);
        // The refusal text is missing, so closing the dialog did not start the write.
        EXPECT_NE(s.status_text, "redis n'est pas connectée");
    }

    explorer::apply_explorer_action(s, app->explorer_state(), {}, explorer::action::FlushDb{"redis", 0});
    show();
    click("Vider");
    EXPECT_FALSE(s.modal);
    // Now the text is there: the button did start the write, and it went as far as the missing
    // connection.
    EXPECT_EQ(s.status_text, "redis n'est pas connectée");
}

// The keys and documents tabs' questions and the held console run become dialogs; the
// held run goes back to its console only through "Exécuter quand même".
TEST_F(Dialogs, TabRequestsOpenTheirDialogsAndAHeldRunWaitsForItsButton) {
    auto& s = app->state();
    // The second byte is a control character, which must be shown escaped in a message but kept
    // exact in the request.
    const std::string odd("a\x01", 2);
    using Ask = app::App::KeysDialogRequest;
    namespace ka = tabs::keys_action;
    // Puts a request in the state as a keys tab would, for tab 7 and database 2, and returns the
    // dialog after one frame. The request must be cleared even when no dialog comes of it, or it
    // would be asked again on each frame.
    auto asked = [&](tabs::KeysAction action, std::optional<std::string> key) {
        s.modal.reset();
        s.keys_dialog_request = Ask{7, "redis", 2, std::move(key), action};
        frame();
        EXPECT_FALSE(s.keys_dialog_request);
        return s.modal;
    };
    const auto rename = asked(ka::RenameKey{}, odd);
    ASSERT_TRUE(rename && std::holds_alternative<dialogs::NameInputDialog>(*rename));
    EXPECT_EQ(std::get<dialogs::name_input::RenameKey>(std::get<dialogs::NameInputDialog>(*rename).kind).key, odd);
    const auto remove = asked(ka::DeleteKey{}, odd);
    ASSERT_TRUE(remove && std::holds_alternative<dialogs::ConfirmDialog>(*remove));
    EXPECT_EQ(std::get<dialogs::ConfirmDialog>(*remove).message, "La clé \"a\\x01\" de db2 sera supprimée.");
    EXPECT_FALSE(asked(ka::DeleteKey{}, std::nullopt));  // no key selected: nothing to ask
    const auto created = asked(ka::NewKey{}, std::nullopt);
    ASSERT_TRUE(created && std::holds_alternative<dialogs::NewRedisKeyDialog>(*created));
    const auto discard = asked(ka::AskDiscardChanges{}, odd);
    ASSERT_TRUE(discard && std::holds_alternative<app::PendingChangesDialog>(*discard));
    // The question keeps the number of the tab it came from, so that its answer reaches that tab
    // even if another has become active.
    EXPECT_EQ(std::get<app::PendingChangesDialog>(*discard).tab_id, 7U);

    // A document with only an _id: enough to tell an edit, which must remember that _id, from a
    // copy.
    engine::nosql::mongo::BsonDoc document;
    BSON_APPEND_INT32(document.raw(), "_id", 4);
    s.modal.reset();
    s.document_editor_request = app::App::DocumentEditorRequest{9, "mongo", {"shop", "orders"}, document, false};
    frame();
    ASSERT_TRUE(s.modal && std::holds_alternative<dialogs::DocumentEditorDialog>(*s.modal));
    EXPECT_TRUE(std::get<dialogs::DocumentEditorDialog>(*s.modal).edited_id);  // an edit by _id
    s.modal.reset();
    // The same document with the last field true asks for a copy. It must not keep the _id, or
    // saving it would replace the document it was copied from.
    s.document_editor_request = app::App::DocumentEditorRequest{9, "mongo", {"shop", "orders"}, document, true};
    frame();
    EXPECT_FALSE(std::get<dialogs::DocumentEditorDialog>(*s.modal).edited_id);  // a copy is a new document

    s.modal.reset();
    s.add_console("mongo", "Console", "db.c.drop()");
    const auto tab = s.tabs.back().id;
    const tabs::RunRequest run = tabs::run_request::Script{"db.c.drop()"};
    // The request holds both the run itself and the list of what it would do. The command listed
    // has a second line, so the dialog is also drawn with a command that spans lines.
    s.nosql_confirm_request = app::App::NosqlConfirmRequest{tab, run, {{"db.c.drop()\nmore", "Supprime la collection c"}}};
    show();
    ASSERT_TRUE(s.modal && std::holds_alternative<app::DangerousCommandDialog>(*s.modal));
    ui.tap(Key::Enter);
    settle();
    // Enter must not release the held run: the dialog is there because the command destroys data.
    ASSERT_TRUE(s.modal);
    ui.tap(Key::Escape);
    settle();
    EXPECT_FALSE(s.modal);
    EXPECT_NE(s.status_text, "mongo n'est pas connectée");  // nothing ran

    // The request is made again from the start, as Escape has dropped the held run for good.
    s.nosql_confirm_request = app::App::NosqlConfirmRequest{tab, run, {{"db.c.drop()", "Supprime la collection c"}}};
    show();
    click("Exécuter quand même");
    EXPECT_FALSE(s.modal);
    EXPECT_EQ(s.status_text, "mongo n'est pas connectée");  // the run reached its console
}

// The document editor holds typed work: a stray click beside it keeps it open.
TEST_F(Dialogs, ABackdropClickKeepsTheDocumentEditor) {
    auto& s = app->state();
    // Nothing has been typed yet and the click must still be ignored: unlike the connection form,
    // the editor does not depend on having been edited.
    s.open_modal(dialogs::new_document_modal("mongo", "shop", "orders", 1));
    show();
    ui.click({4.0F, 4.0F});
    settle();
    ASSERT_TRUE(s.modal && std::holds_alternative<dialogs::DocumentEditorDialog>(*s.modal));
    ui.tap(Key::Escape);
    settle();
    // Escape remains the way out, so keeping the editor open against clicks does not trap the user
    // in it.
    EXPECT_FALSE(s.modal);
}

// Choosing another key over unsaved edits asks first: "Abandonner" shows the other key,
// "Annuler" keeps the edits and the key on screen.
TEST_F(Dialogs, AnotherKeyOverUnsavedEditsWaitsForTheDiscardQuestion) {
    auto& s = app->state();
    // The tab opens on key "a", which is the one that has to stay on screen when the question is
    // answered with "Annuler".
    const auto id = s.open_keys_tab("redis", 0, std::string("a"));
    auto& keys = *s.find_tab(id)->keys();
    // Cancelling comes first because it leaves "a" selected, the starting point the second round
    // needs; after discarding, "b" is selected and asking for "b" would no longer be a change.
    for (const bool discard : {false, true}) {
        keys.string_edit = "edited";
        // With an edit in progress the selection does not change: the call returns the action that
        // asks, and the wanted key waits in `pending_selection`.
        auto asked = tabs::select_key_or_confirm(keys, "b");
        ASSERT_TRUE(asked);
        s.apply_keys_tab_action(id, *asked);
        show();
        ASSERT_TRUE(s.modal && std::holds_alternative<app::PendingChangesDialog>(*s.modal));
        click(discard ? "Abandonner" : "Annuler");
        EXPECT_FALSE(s.modal);
        EXPECT_EQ(keys.selected_key, discard ? "b" : "a");
        // The waiting key is cleared after either answer. Left behind by a cancelled question, it
        // could be selected by a later one about something else.
        EXPECT_FALSE(keys.pending_selection);
        // Discarding empties the edit as well as changing the key, so that the text typed for "a"
        // cannot end up in "b".
        EXPECT_EQ(keys.string_edit, discard ? "" : "edited");
    }
}

}  // namespace
}  // namespace ql::gui
