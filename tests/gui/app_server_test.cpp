// The window's jobs against a real PostgreSQL: aborting a run cancels it on the server,
// the shared connection serves the next run, and the runtime ends without waiting for
// statements still blocked on the server.
#include "gui/app/app.hpp"

#include "../integration/server_env.hpp"

#include "engine/config/config.hpp"
#include "engine/ops/query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ql::gui::app {
namespace {

using Clock = std::chrono::steady_clock;

class NoFiles : public Storage {
public:
    std::expected<AppConfig, std::string> load_config() override { return AppConfig{}; }
    std::expected<void, std::string> save_config(const AppConfig&) override { return {}; }
    std::expected<QueryTabsState, std::string> load_consoles() override { return QueryTabsState{}; }
    std::expected<void, std::string> save_consoles(const QueryTabsState&) override { return {}; }
    std::expected<History, std::string> load_history() override { return History{}; }
    std::expected<void, std::string> save_history(const History&) override { return {}; }
};

std::string env_or(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

engine::config::ConnectionConfig pg_config(const std::string& host) {
    engine::config::ConnectionConfig config;
    config.name = "pg";
    config.db_type = engine::config::DbType::Postgres;
    config.host = host;
    config.port = static_cast<std::uint16_t>(std::stoi(env_or("QL_TEST_PG_PORT")));
    config.username = env_or("QL_TEST_PG_USER");
    config.password = env_or("QL_TEST_PG_PASSWORD");
    config.database = env_or("QL_TEST_PG_DB");
    config.ssl_mode = engine::config::SslMode::Disable;
    return config;
}

template <typename Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

TEST(WindowJobs, AbortCancelsOnTheServerAndTheConnectionServesTheNextRun) {
    QL_REQUIRE_SERVER_ENV(host, "QL_TEST_PG_HOST");
    const auto config = pg_config(host);
    // A marker of our own, so that other tests' sleeps on the same server do not count.
    const std::string marker = "ql_app_abort_" + std::to_string(::getpid());
    const std::string sleep_sql = "select pg_sleep(30) as " + marker;

    base::Runtime watch_runtime;
    auto watcher = engine::db::connect(std::nullopt, config, {}, watch_runtime);
    ASSERT_TRUE(watcher) << watcher.error().text;
    auto sleeping = [&]() -> long {
        auto r = engine::ops::run_single_statement(
            10, *watcher,
            "select count(*) from pg_stat_activity where state = 'active' and query like '%as " + marker + "'", {});
        if (!r || r->rows.size() != 1) {
            return -1;
        }
        return std::stol(std::string(r->rows[0][0]));
    };

    NoFiles files;
    std::optional<base::Runtime> runtime(std::in_place);
    worker::RuntimeSpawner spawner(*runtime);
    std::optional<App> app(std::in_place, files, spawner, &*runtime);
    app->config.connections = {config};
    app->connect("pg");
    ASSERT_TRUE(wait_for([&] {
        app->drain_events();
        return app->connections.contains("pg") || !app->connecting.contains("pg");
    }));
    ASSERT_TRUE(app->connections.contains("pg")) << app->status_text;

    for (int i = 0; i < 10; ++i) {
        const TabId tab = app->add_console("pg", "C", sleep_sql);
        ASSERT_TRUE(app->run_console(tab));
    }
    ASSERT_TRUE(wait_for([&] { return sleeping() == 10; })) << sleeping();

    // Five aborted: they stop on the server, their slots stop waiting, nothing arrives.
    for (std::size_t i = 0; i < 5; ++i) {
        app->abort_tab_job(app->tabs[i].id, worker::Slot::Run);
        EXPECT_FALSE(app->tabs[i].slots[worker::Slot::Run].has_value());
    }
    EXPECT_TRUE(wait_for([&] { return sleeping() == 5; })) << sleeping();
    app->drain_events();
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_TRUE(app->tabs[i].results.empty()) << i;
    }

    // The connection the aborted runs used answers the next run correctly.
    app->tabs[0].text = "select 41 + 1 as answer";
    ASSERT_TRUE(app->run_console(app->tabs[0].id));
    ASSERT_TRUE(wait_for([&] {
        app->drain_events();
        return !app->tabs[0].slots[worker::Slot::Run].has_value();
    }));
    ASSERT_EQ(app->tabs[0].results.size(), 1U);
    ASSERT_TRUE(app->tabs[0].results[0].result) << app->tabs[0].results[0].result.error();
    ASSERT_EQ(app->tabs[0].results[0].result->rows.size(), 1U);
    EXPECT_EQ(app->tabs[0].results[0].result->rows[0][0], "42");

    // Closing: the remaining five are stopped on the server, not waited for.
    const auto closing = Clock::now();
    app.reset();
    runtime.reset();
    EXPECT_LT(Clock::now() - closing, std::chrono::seconds(10));
    EXPECT_TRUE(wait_for([&] { return sleeping() == 0; })) << sleeping();
}


// Tests the connection form's configuration, as the dialog does, until its answer lands.
void test_form(App& app, ConnectionForm& form) {
    app.open_modal(std::move(form));
    Modal dialog = std::move(*app.modal);
    app.modal.reset();
    app.settle_modal(std::move(dialog), modal_outcome::ConnectionForm{1});
    ASSERT_TRUE(wait_for([&] {
        app.drain_events();
        return !std::get<ConnectionForm>(*app.modal).testing;
    }));
    form = std::get<ConnectionForm>(*app.modal);
}

// A URL pasted into the form, tested against the real servers with the right and a wrong
// password, saved with the password out of the configuration text, then connected.
TEST(WindowDialogs, ConnectionFormFromAPastedUrlTestsSavesAndConnects) {
    QL_REQUIRE_SERVER_ENV(pg_url, "QL_TEST_PG_URL");
    QL_REQUIRE_SERVER_ENV(redis_url, "QL_TEST_REDIS_URL");
    NoFiles files;
    base::Runtime runtime;
    worker::RuntimeSpawner spawner(runtime);
    App app(files, spawner, &runtime);

    auto form = dialogs::new_connection_form({});
    form.paste_url = pg_url;
    dialogs::fill_from_url(form);
    ASSERT_FALSE(form.paste_error) << *form.paste_error;
    form.ssl_mode = engine::config::SslMode::Disable;  // the test server speaks no TLS
    form.name = "pg";
    test_form(app, form);
    EXPECT_TRUE(std::holds_alternative<dialogs::test_status::Succeeded>(form.test_status));

    const std::string right = form.password;
    form.password = right + "-wrong";
    test_form(app, form);
    const auto* failed = std::get_if<dialogs::test_status::Failed>(&form.test_status);
    ASSERT_NE(failed, nullptr);
    EXPECT_FALSE(failed->message.empty());
    EXPECT_EQ(failed->message.find(right + "-wrong"), std::string::npos);  // never shown back

    form.password = right;
    auto saved = dialogs::validate_connection_form(form, app.config.connections);
    ASSERT_TRUE(saved) << saved.error();
    app.save_connection(*saved, std::nullopt);
    ASSERT_EQ(app.config.connections.size(), 1U);
    auto text = engine::config::config_to_toml(app.config, false);
    ASSERT_TRUE(text);
    if (!right.empty()) {
        EXPECT_EQ(text->find(right), std::string::npos);  // passwords go to the secret store
    }
    app.connect("pg");
    ASSERT_TRUE(wait_for([&] {
        app.drain_events();
        return !app.connecting.contains("pg");
    }));
    EXPECT_TRUE(app.connections.contains("pg")) << app.status_text;

    auto redis = dialogs::new_connection_form({});
    redis.paste_url = redis_url;
    dialogs::fill_from_url(redis);
    ASSERT_EQ(redis.db_type, engine::config::DbType::Redis);
    redis.name = "cache";
    test_form(app, redis);
    EXPECT_TRUE(std::holds_alternative<dialogs::test_status::Succeeded>(redis.test_status))
        << std::get<dialogs::test_status::Failed>(redis.test_status).message;
}

}  // namespace
}  // namespace ql::gui::app
