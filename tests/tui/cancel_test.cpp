/*
 * Checks that Esc stops a running PostgreSQL statement on the server instead of merely abandoning
 * it. The test connects to the server named by QL_TEST_PG_URL and starts a 30-second sleep through
 * run_cancellable, whose stop token is handed to the statement. Meanwhile EscAfter plays the
 * terminal and gives Esc after about 300 ms. A second statement on the same connection then shows
 * that it can still be used.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/db/connector.hpp"
#include "engine/ops/query.hpp"
#include "server_env.hpp"
#include "support.hpp"
#include "tui/event_loop.hpp"

namespace ql::tui {
namespace {

namespace cfg = ql::engine::config;

// Gives Esc once `after` has passed, waiting out each poll's time like a terminal.
class EscAfter final : public term::EventSource {
public:
    // The delay counts from construction, not from the first poll, so the object is best made just
    // before the run.
    explicit EscAfter(std::chrono::milliseconds after) : at_(Clock::now() + after) {}
    std::expected<std::optional<term::Event>, std::string> poll_event(std::chrono::milliseconds timeout) override {
        ++polls;
        // Sleeps the full timeout before looking at the clock, so Esc can arrive up to one poll
        // late. It is given once; later polls return no event.
        std::this_thread::sleep_for(timeout);
        if (!sent_ && Clock::now() >= at_) {
            sent_ = true;
            return term::Event{term::KeyEvent{term::Key::Esc}};
        }
        return std::optional<term::Event>{};
    }
    bool take_redraw_request() override { return false; }
    int polls = 0;

private:
    Clock::time_point at_;
    bool sent_ = false;
};

TEST(CancelRunningQuery, EscStopsAPostgresQueryOnTheServer) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    auto parts = test::split_url(url);
    ASSERT_TRUE(parts) << parts.error();
    cfg::ConnectionConfig config;
    config.name = "tui-cancel";
    config.db_type = cfg::DbType::Postgres;
    config.host = parts->host;
    config.port = static_cast<std::uint16_t>(parts->port);
    config.username = parts->user;
    config.password = parts->password;
    config.database = parts->path;
    base::Runtime runtime(0, 8);
    auto connection = engine::db::connect(std::nullopt, config, {}, runtime);
    ASSERT_TRUE(connection) << connection.error().text;

    AppState state = new_app_state({}, false, true, cfg::QueryTabsState{});
    term::MemoryBackend backend(term::Size{80, 24});
    term::Screen screen(backend);
    auto hits = new_hit_area_list();
    EscAfter events(std::chrono::milliseconds(300));
    // A default-constructed std::expected holds a value, so the EXPECT_FALSE below passes only if
    // the lambda really ran and stored an error.
    std::expected<engine::records::QueryResult, std::string> outcome;
    const auto started = Clock::now();
    const auto cancelled = run_cancellable(screen, events, state, *hits, runtime, [&](std::stop_token stop) {
        outcome = engine::ops::run_single_statement(std::nullopt, *connection, "SELECT pg_sleep(30)", stop);
    });
    const auto elapsed = Clock::now() - started;
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(*cancelled);
    EXPECT_FALSE(outcome);
    // Well under the 30 seconds of pg_sleep, so a run that waited for the statement to end would
    // fail here.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_GE(events.polls, 5);  // the screen kept being drawn and input read meanwhile
    // The connection is usable afterwards: the server stopped the statement.
    auto after = engine::ops::run_single_statement(std::nullopt, *connection, "SELECT 1", {});
    ASSERT_TRUE(after) << after.error();
    engine::db::close_connection(std::move(*connection));
}

}  // namespace
}  // namespace ql::tui
