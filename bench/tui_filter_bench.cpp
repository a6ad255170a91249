// The terminal's results panel with a filter over 200,000 rows read from the test
// PostgreSQL: Down and the frame that shows it, the same without a filter (the floor a
// key press costs), the same when the matching rows are found again for every key (what
// each frame did before they were kept), and the CPU an idle screen takes.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "engine/db/connector.hpp"
#include "engine/db/url.hpp"
#include "engine/ops/query.hpp"
#include "lib/term/screen.hpp"
#include "tui/event_loop.hpp"
#include "tui/actions/console.hpp"
#include "tui/key_handlers/panels.hpp"
#include "tui/state/result_rows.hpp"
#include "tui/ui/frame.hpp"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRows = 200'000;

// 200,000 rows of five columns as the server sends them, read once for every benchmark.
const std::optional<engine::records::QueryResult>& server_rows(benchmark::State& bench) {
    static std::optional<engine::records::QueryResult> rows;
    static std::string error;
    static bool tried = false;
    if (!tried) {
        tried = true;
        const char* url = std::getenv("QL_TEST_PG_URL");
        auto parsed = url != nullptr ? engine::db::parse_connection_url(url)
                                     : std::expected<engine::db::ParsedUrl, std::string>(
                                           std::unexpected(std::string("QL_TEST_PG_URL is not set")));
        if (!parsed) {
            error = parsed.error();
        } else {
            engine::config::ConnectionConfig config;
            config.db_type = engine::config::DbType::Postgres;
            config.host = parsed->host;
            config.port = parsed->port;
            config.username = parsed->username;
            config.password = parsed->password;
            config.database = parsed->database.value_or("");
            config.ssl_mode = engine::config::SslMode::Disable;
            base::Runtime runtime(0, 4);
            auto connection = engine::db::connect(std::nullopt, config, {}, runtime);
            if (!connection) {
                error = connection.error().text;
            } else {
                auto result = engine::ops::run_single_statement(
                    std::nullopt, *connection,
                    "SELECT g AS id, 'customer ' || g AS customer, 'user' || g || '@example.com' AS email, "
                    "(g % 1000) || '.50' AS total, '2026-12-17 10:00:00' AS created_at "
                    "FROM generate_series(0, " + std::to_string(kRows - 1) + ") g",
                    {});
                if (result) {
                    rows = std::move(*result);
                } else {
                    error = result.error();
                }
                engine::db::close_connection(std::move(*connection));
            }
        }
    }
    if (!rows) {
        bench.SkipWithError(error.c_str());
    }
    return rows;
}

engine::records::QueryResult copy_of(const engine::records::QueryResult& r) {
    engine::records::QueryResult out;
    out.columns = r.columns;
    out.rows_affected = r.rows_affected;
    out.rows.reserve(r.rows.size() * r.columns.size(), r.rows.text_bytes());
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        out.rows.append_row(r.rows[i]);
    }
    return out;
}

// A state showing the rows in the results panel, with `filter` typed and applied.
std::optional<tui::AppState> results_state(benchmark::State& bench, const std::string& filter) {
    const auto& rows = server_rows(bench);
    if (!rows) {
        return std::nullopt;
    }
    tui::AppState state = tui::new_app_state({}, false, true, engine::config::QueryTabsState{});
    tui::store_result(state, copy_of(*rows), std::nullopt);
    state.result_filter = filter;
    return state;
}

// Down, then the frame that shows it (200x60), as a user's key press costs.
void down_and_frame(benchmark::State& bench, const std::string& filter, bool find_again) {
    auto state = results_state(bench, filter);
    if (!state) {
        return;
    }
    term::MemoryBackend backend(term::Size{200, 60});
    term::Screen screen(backend);
    tui::LoopState loop;
    (void)tui::draw_frame(screen, *state, *loop.hit_areas);
    const term::KeyEvent down{term::Key::Down, 0, 0, 0};
    for (auto _ : bench) {
        if (find_again) {
            tui::result_rows_changed(*state);
        }
        tui::route_event(*state, loop, term::Event{down}, Clock::now());
        backend.output.clear();
        (void)tui::draw_frame(screen, *state, *loop.hit_areas);
        benchmark::DoNotOptimize(backend.output.data());
    }
    bench.counters["matching_rows"] = static_cast<double>(tui::matching_result_rows(*state).size());
}

void BM_DownInFiltered200k(benchmark::State& bench) { down_and_frame(bench, "77", false); }
BENCHMARK(BM_DownInFiltered200k)->Unit(benchmark::kMillisecond);

void BM_DownInUnfiltered200k(benchmark::State& bench) { down_and_frame(bench, "", false); }
BENCHMARK(BM_DownInUnfiltered200k)->Unit(benchmark::kMillisecond);

void BM_DownInFiltered200kFindingRowsAgain(benchmark::State& bench) { down_and_frame(bench, "77", true); }
BENCHMARK(BM_DownInFiltered200kFindingRowsAgain)->Unit(benchmark::kMillisecond);

// Nothing to read: the loop waits, and draws only what its animations change. With
// `each_wait`, something happens at every wait (the rows found again, as every frame did
// before they were kept).
class Idle final : public term::EventSource {
public:
    Idle(Clock::time_point until, std::function<void()> each_wait) : until_(until), each_wait_(std::move(each_wait)) {}
    std::expected<std::optional<term::Event>, std::string> poll_event(std::chrono::milliseconds timeout) override {
        if (Clock::now() >= until_) {
            return term::Event{term::KeyEvent{term::Key::Char, U'q', 0, term::kCtrl}};
        }
        std::this_thread::sleep_for(timeout);
        if (each_wait_) {
            each_wait_();
        }
        return std::optional<term::Event>{};
    }
    bool take_redraw_request() override { return false; }

private:
    Clock::time_point until_;
    std::function<void()> each_wait_;
};

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The share of one core the loop takes over three idle seconds with the filtered rows on
// screen (found once, when the filter was typed): with the border animations (a frame
// every 33 ms) and without (every 250 ms); `find_again` finds them for every frame.
void idle(benchmark::State& bench, bool animations, bool find_again = false) {
    auto state = results_state(bench, "77");
    if (!state) {
        return;
    }
    state->no_animations = !animations;
    state->focus = tui::Focus::Results;
    (void)tui::matching_result_rows(*state);
    term::MemoryBackend backend(term::Size{200, 60});
    term::Screen screen(backend);
    double share = 0;
    for (auto _ : bench) {
        Idle events(Clock::now() + std::chrono::seconds(3), [&, find_again] {
            if (find_again) {
                tui::result_rows_changed(*state);
            }
        });
        const double cpu_before = process_cpu_seconds();
        const auto wall_before = Clock::now();
        (void)tui::tui_event_loop(screen, events, *state);
        const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
        share = (process_cpu_seconds() - cpu_before) / wall;
        state->quit = false;
    }
    bench.counters["cpu_percent_of_a_core"] = share * 100;
}

void BM_IdleFiltered200kAnimations(benchmark::State& bench) { idle(bench, true); }
BENCHMARK(BM_IdleFiltered200kAnimations)->Unit(benchmark::kSecond)->Iterations(1);

void BM_IdleFiltered200kNoAnimations(benchmark::State& bench) { idle(bench, false); }
BENCHMARK(BM_IdleFiltered200kNoAnimations)->Unit(benchmark::kSecond)->Iterations(1);

void BM_IdleFiltered200kAnimationsFindingRowsAgain(benchmark::State& bench) { idle(bench, true, true); }
BENCHMARK(BM_IdleFiltered200kAnimationsFindingRowsAgain)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
