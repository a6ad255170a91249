// The real window frame over a Redis keys tab and a MongoDB documents tab (test servers):
// the first scan and the first page start by themselves when the tab is drawn, and the
// answers show in the next frames.
#include "gui/app.hpp"

#include "gui/tabs/central_view.hpp"
#include "gui/widgets/headless.hpp"
#include "integration/server_env.hpp"
#include "integration/support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace ql::gui {
namespace {

using namespace std::chrono_literals;

class NosqlStorage : public app::Storage {
public:
    std::expected<app::AppConfig, std::string> load_config() override { return config; }
    std::expected<void, std::string> save_config(const app::AppConfig& c) override {
        config = c;
        return {};
    }
    std::expected<app::QueryTabsState, std::string> load_consoles() override { return app::QueryTabsState{}; }
    std::expected<void, std::string> save_consoles(const app::QueryTabsState&) override { return {}; }
    std::expected<app::History, std::string> load_history() override { return app::History{}; }
    std::expected<void, std::string> save_history(const app::History&) override { return {}; }
    app::AppConfig config;
};

struct NosqlWindow : ::testing::Test {
    widgets::HeadlessUi ui;
    std::unique_ptr<App> app;

    void start(engine::config::ConnectionConfig config) {
        ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
        auto storage = std::make_unique<NosqlStorage>();
        storage->config.connections = {config};
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        app = std::make_unique<App>(context, nullptr, std::move(storage));
        app->state().connect(config.name);
        ASSERT_TRUE(frames_until([&] { return app->state().connections.contains(config.name); }))
            << app->state().status_text;
    }
    void frame() {
        ui.frame([this](widgets::Ui& u) { app->update(u); });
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
};

TEST_F(NosqlWindow, AKeysTabScansWhenDrawnAndShowsTheChosenValue) {
    const auto port = test::env_value("QL_TEST_REDIS_PORT");
    if (!port) {
        if (test::in_ci()) {
            FAIL() << test::missing_server_message("QL_TEST_REDIS_PORT");
        }
        GTEST_SKIP() << test::missing_server_message("QL_TEST_REDIS_PORT");
    }
    test::FixtureLock lock("redis-db15");
    engine::config::ConnectionConfig config;
    config.name = "redis";
    config.db_type = engine::config::DbType::Redis;
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(std::stoi(*port));
    config.password = test::env_value("QL_TEST_REDIS_PASSWORD").value_or("");
    config.ssl_mode = engine::config::SslMode::Disable;
    start(config);
    auto& state = app->state();
    state.start_destructive_nosql("redis", worker::nosql_write::FlushDb{15});
    ASSERT_TRUE(frames_until([&] { return state.status_text == "Base db15 vidée"; }));
    state.start_destructive_nosql(
        "redis", worker::nosql_write::CreateKey{{"user:1", {}, std::nullopt, engine::nosql::redis::HashValue{{{"f", "v"}}}}, 15});
    ASSERT_TRUE(frames_until([&] { return state.status_text == "Clé user:1 créée"; }));

    const worker::TabId id = state.open_keys_tab("redis", 15, std::string("user:1"));
    ASSERT_TRUE(frames_until([&] {
        const auto* keys = state.find_tab(id)->keys();
        return keys->scanned && keys->value.has_value();
    }));
    const auto* keys = state.find_tab(id)->keys();
    ASSERT_EQ(keys->keys.size(), 1U);
    EXPECT_EQ(keys->value_grid.rows.size(), 1U);
    EXPECT_EQ(state.find_tab(id)->title, "db15");
    state.start_destructive_nosql("redis", worker::nosql_write::FlushDb{15});
    ASSERT_TRUE(frames_until([&] { return state.find_tab(id)->keys()->keys.empty(); }));
}

TEST_F(NosqlWindow, ADocumentsTabLoadsItsFirstPageWhenDrawnAndRunsItsPipeline) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    auto parts = test::split_url(url);
    ASSERT_TRUE(parts);
    engine::config::ConnectionConfig config;
    config.name = "mongo";
    config.db_type = engine::config::DbType::MongoDB;
    config.host = parts->host;
    config.port = static_cast<std::uint16_t>(parts->port);
    config.username = parts->user;
    config.password = parts->password;
    config.database = parts->path;
    config.auth_source = "admin";
    start(config);
    auto& state = app->state();
    const std::string db = fmt::format("qlview_{}", ::getpid());
    state.start_destructive_nosql("mongo", worker::nosql_write::CreateCollection{db, "c"});
    ASSERT_TRUE(frames_until([&] { return state.status_text.starts_with("Collection "); }));
    const worker::TabId id = state.open_documents_tab("mongo", db, "c");
    ASSERT_TRUE(frames_until([&] {
        const auto* docs = state.find_tab(id)->documents();
        return docs->documents.has_value() && docs->row_count.has_value();
    }));
    state.find_tab(id)->documents()->mode = tabs::DocumentsMode::Aggregation;
    frame();
    state.run_documents_pipeline(id);
    ASSERT_TRUE(frames_until([&] { return state.find_tab(id)->documents()->aggregation.has_value(); }));
    state.start_destructive_nosql("mongo", worker::nosql_write::DropDatabase{db});
    ASSERT_TRUE(frames_until([&] { return state.status_text == fmt::format("Base {} supprimée", db); }));
}

}  // namespace
}  // namespace ql::gui
