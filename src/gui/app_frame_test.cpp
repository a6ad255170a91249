#include "gui/app.hpp"

#include "gui/widgets/headless.hpp"
#include "peers/release_site.hpp"
#include "updater/http.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ql::gui {
namespace {

using widgets::Key;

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
    int config_saves = 0;
    int console_saves = 0;
};

struct Window : ::testing::Test {
    widgets::HeadlessUi ui;
    MemoryStorage* storage = nullptr;
    std::unique_ptr<App> app;

    void SetUp() override {
        // The window checks for a release at start: never the real site from a test.
        ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
        auto owned = std::make_unique<MemoryStorage>();
        storage = owned.get();
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        app = std::make_unique<App>(context, nullptr, std::move(owned));
        ui.context().set_raw_input_hook([this](auto& events) { app->raw_input_hook(events); });
    }
    void frame() {
        ui.frame([this](widgets::Ui& u) { app->update(u); });
    }
    // Frames until the input queue has fed every press.
    void settle() {
        ui.settle([this](widgets::Ui& u) { app->update(u); });
    }
    void open(const std::string& name) {
        app->state().connections[name] = app::OpenConnection{};
    }
};

TEST_F(Window, ThemeButtonCyclesThroughTheThreeThemesAndSavesEachChoice) {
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
    EXPECT_EQ(ui.context().theme().preference(), start);
    EXPECT_EQ(storage->config_saves, 3);
    EXPECT_EQ(storage->config.theme, std::nullopt);
}

TEST_F(Window, CtrlTNeedsAnOpenConnectionAndUsesTheActiveTabsOne) {
    ui.tap(Key::T, widgets::kCtrl);
    settle();
    EXPECT_EQ(app->state().status_text, "Ouvrez d'abord une connexion");
    EXPECT_TRUE(app->state().tabs.empty());

    open("b");
    open("a");
    ui.tap(Key::T, widgets::kCtrlShift);  // an extra Shift still matches
    settle();
    ASSERT_EQ(app->state().tabs.size(), 1U);
    EXPECT_EQ(app->state().tabs[0].connection, "a");
}

TEST_F(Window, CtrlTabCyclesTabsAndNeverReachesTheWidgets) {
    open("a");
    app->state().add_console("a", "1", "");
    app->state().add_console("a", "2", "");
    app->state().active = 0;
    frame();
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
    EXPECT_EQ(storage->console_saves, 1);
    ASSERT_EQ(storage->consoles.tabs.size(), 1U);
    EXPECT_EQ(storage->consoles.tabs[0].query, "select 1");

    ui.tap(Key::W, widgets::kCtrl);
    settle();
    EXPECT_TRUE(app->state().tabs.empty());
    ui.tap(Key::W, widgets::kCtrl);  // no tab: nothing happens
    settle();
}

TEST_F(Window, ClosingTheWindowSavesOnceAndConsolesReopenWithTheirConnection) {
    storage->consoles.tabs = {app::QueryTab{"Saved", "select 42", 3, false, "pg", std::nullopt}};
    platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
    app = std::make_unique<App>(context, nullptr, std::make_unique<MemoryStorage>(*storage));
    frame();
    EXPECT_TRUE(app->state().tabs.empty());
    open("pg");
    frame();
    ASSERT_EQ(app->state().tabs.size(), 1U);
    EXPECT_EQ(app->state().tabs[0].text, "select 42");
    EXPECT_EQ(app->state().tabs[0].cursor, 3U);
    ui.press_close();
    frame();
    EXPECT_TRUE(app->state().persisted_on_close);
}

TEST_F(Window, ClosingOverAnOpenTransactionAsksFirstEscapeKeepsTheWindowAndConfirmQuits) {
    auto shared = std::make_shared<engine::db::DbConnection>(engine::db::DbConnection::Sqlite{});
    auto tx = std::make_shared<engine::ops::ManualTransaction>(engine::db::DbConnection(engine::db::DbConnection::Sqlite{}),
                                                               *shared, engine::db::ConnectCounter{});
    tx->status().store({2, true, false});
    open("pg");
    app->state().connections["pg"].tx_mode = app::TxMode::Manual;
    app->state().connections["pg"].tx_connection = tx;
    app->state().add_console("pg", "Console", "select 1");
    frame();

    ui.press_close();
    EXPECT_FALSE(ui.frame([this](widgets::Ui& u) { app->update(u); }).close);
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
    EXPECT_FALSE(app->state().modal.has_value());
    EXPECT_FALSE(app->state().quit_confirmed);
    EXPECT_FALSE(app->state().persisted_on_close);

    ui.press_close();
    frame();
    ASSERT_TRUE(app->state().modal.has_value());
    settle();  // each opening is a new window, placed once it has measured itself
    ui.click(app->dialog_confirm_centre());
    bool closed = false;
    for (int f = 0; f < 5 && !closed; ++f) {
        closed = ui.frame([this](widgets::Ui& u) { app->update(u); }).close;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(app->state().persisted_on_close);
    ASSERT_EQ(storage->consoles.tabs.size(), 1U);
    EXPECT_EQ(storage->consoles.tabs[0].query, "select 1");
}

TEST_F(Window, TheReleaseCheckAtStartReachesTheConfiguredSiteAndHonoursTheSkippedVersion) {
    ql::testing::ReleaseSite site;
    site.set("/latest.json", ql::testing::Route::ok(R"({"version": "99.0.0", "page_url": "https://x/page",
        "notes": "", "assets": [{"name": "quietLighthouse-linux-x64", "url": "https://x/e", "sha256": "ee"}]})"));
    ::setenv(std::string(updater::MANIFEST_URL_VAR).c_str(), site.url("/latest.json").c_str(), 1);
    ::setenv(std::string(updater::CA_FILE_VAR).c_str(), site.ca_file().c_str(), 1);
    ::unsetenv("APPIMAGE");
    struct Case {
        std::optional<std::string> skipped;
        std::string status;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "Version 99.0.0 disponible"}, {"v99.0.0", "Prêt"}}) {
        MemoryStorage saved;
        saved.config.skipped_version = c.skipped;
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        app = std::make_unique<App>(context, nullptr, std::make_unique<MemoryStorage>(saved));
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
    std::thread([] { engine::db::notify_sign_in(engine::db::SignInStarted{"az", "https://login"}); }).join();
    frame();
    EXPECT_EQ(app->state().pending_sign_ins.at("az"), "https://login");
    engine::db::notify_sign_in(engine::db::SignInNotice{"az", "connecté"});
    frame();
    EXPECT_EQ(app->state().status_text, "connecté");  // no attempt runs: shown at once
}

}  // namespace
}  // namespace ql::gui
