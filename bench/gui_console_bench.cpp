// The console in the window frame, without a display: a key press in a 200 KB script with
// colouring and completion on, and Ctrl+Enter up to the frame that shows the result on a
// loopback PostgreSQL (SELECT 1, and 1,000 rows of 20 columns).
#include "gui/frame.hpp"
#include "gui/widgets/headless.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace ql;
namespace widgets = ql::gui::widgets;
namespace platform = ql::gui::platform;
using Clock = std::chrono::steady_clock;

// Storage held in memory: a load gives back the configuration set by the caller with no consoles
// and no history, and a save reports success and drops its data. Each application built on it
// therefore starts from a known state, and nothing saved through it reaches a later run.
class NoFiles : public gui::app::Storage {
public:
    std::expected<gui::app::AppConfig, std::string> load_config() override { return config; }
    std::expected<void, std::string> save_config(const gui::app::AppConfig&) override { return {}; }
    std::expected<gui::app::QueryTabsState, std::string> load_consoles() override { return gui::app::QueryTabsState{}; }
    std::expected<void, std::string> save_consoles(const gui::app::QueryTabsState&) override { return {}; }
    std::expected<gui::app::History, std::string> load_history() override { return gui::app::History{}; }
    std::expected<void, std::string> save_history(const gui::app::History&) override { return {}; }
    gui::app::AppConfig config;
};

// Callers declare `ui` before the application, so the application, built on the context of `ui`,
// is destroyed first.
std::unique_ptr<gui::App> make_app(widgets::HeadlessUi& ui, gui::app::AppConfig config = {}) {
    ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
    auto storage = std::make_unique<NoFiles>();
    // Filled in before the move below, which leaves this pointer null.
    storage->config = std::move(config);
    platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
    return std::make_unique<gui::App>(context, nullptr, std::move(storage));
}

// About 200 KB of statements, still under the colouring limit.
std::string big_script() {
    std::string text;
    // The size is tested before each append, so the text ends with a whole statement: 87 bytes
    // plus the digits of `i` bring it to exactly 200,000 bytes after 2,210 statements.
    for (int i = 0; text.size() < 200'000; ++i) {
        text += "SELECT id, email, created_at FROM public.users WHERE id = " + std::to_string(i) +
                " AND email LIKE 'a%'; -- row\n";
    }
    return text;
}

void BM_KeyPressIn200KBConsole(benchmark::State& state) {
    widgets::HeadlessUi ui;
    auto app = make_app(ui);
    auto& s = app->state();
    // Indexing creates the entry directly, so the console has a connection and table names to
    // complete from without any server.
    auto& open = s.connections["pg"];
    open.config.name = "pg";
    open.tables = {{"public", {"users", "orders", "invoices"}}, {"sales", {"customers"}}};
    s.add_console("pg", "Console 1", big_script());
    // Unmeasured frames, so that the first build of the window and of the script's view stays out
    // of the timings.
    for (int i = 0; i < 3; ++i) {
        ui.frame([&](widgets::Ui& u) { app->update(u); });
    }
    const std::size_t start_size = s.tabs[0].console()->text.size();
    std::size_t changed = 0;
    bool add = true;
    for (auto _ : state) {
        // A typed letter (completion refreshes on it), then Backspace, in turn.
        if (add) {
            ui.type("u");
        } else {
            // Takes back the letter of the previous iteration, so the script never grows by more
            // than one byte however many iterations run.
            ui.tap(widgets::Key::Backspace);
        }
        add = !add;
        ui.frame([&](widgets::Ui& u) { app->update(u); });
        // Sizes alternate between one byte more and the start size: 4 iterations count 2 and give
        // 0.5, while 5 count 3 and give 0.6.
        changed += s.tabs[0].console()->text.size() != start_size ? 1U : 0U;
    }
    // Half the frames end with the letter in: every press reached the editor.
    state.counters["presses_applied"] = static_cast<double>(changed) / static_cast<double>(state.iterations());
    // The script starts at the limit itself, so losing even one byte of it fails here.
    if (s.tabs[0].console()->text.size() < 200'000) {
        state.SkipWithError("the console lost its text");
    }
    s.persisted_on_close = true;
}
// CPU time is taken over the whole process, so work done on other threads counts too; wall time
// decides how many iterations run.
BENCHMARK(BM_KeyPressIn200KBConsole)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Ctrl+Enter to the first frame whose console shows the run's result block.
void run_to_result(benchmark::State& state, const std::string& sql, std::size_t rows) {
    const char* host = std::getenv("QL_TEST_PG_HOST");
    if (host == nullptr) {
        state.SkipWithError("QL_TEST_PG_HOST is not set");
        return;
    }
    // An unset variable becomes an empty string, which `std::stoi` rejects by throwing: the port
    // must be set whenever the host is.
    auto env = [](const char* name) { return std::string(std::getenv(name) != nullptr ? std::getenv(name) : ""); };
    engine::config::ConnectionConfig pg;
    pg.name = "pg";
    pg.host = host;
    pg.port = static_cast<std::uint16_t>(std::stoi(env("QL_TEST_PG_PORT")));
    pg.username = env("QL_TEST_PG_USER");
    pg.password = env("QL_TEST_PG_PASSWORD");
    pg.database = env("QL_TEST_PG_DB");
    pg.ssl_mode = engine::config::SslMode::Disable;
    gui::app::AppConfig config;
    config.connections = {pg};
    widgets::HeadlessUi ui;
    auto app = make_app(ui, config);
    auto& s = app->state();
    auto frame = [&] { ui.frame([&](widgets::Ui& u) { app->update(u); }); };
    s.connect("pg");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Frames have to run while waiting, since the application takes in the connection's answer
    // during its update.
    while (!s.connections.contains("pg") && Clock::now() < deadline) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!s.connections.contains("pg")) {
        state.SkipWithError("no connection");
        return;
    }
    frame();
    // Connecting has opened a console and made it active; the script goes into that one.
    s.tabs[s.active].console()->text = sql;
    s.tabs[s.active].console()->cursor = sql.size();
    // Asks for the cursor to be placed at the end of the new text; the frame below handles this
    // before the first timed key press.
    s.tabs[s.active].console()->cursor_pending = true;
    frame();
    double slowest_result_frame = 0.0;
    for (auto _ : state) {
        // The last run's blocks go, so only this run's result can pass the check below.
        s.tabs[s.active].console()->results.clear();
        const auto start = Clock::now();
        ui.tap(widgets::Key::Enter, widgets::kCtrl);
        frame();
        auto& tab = s.tabs[s.active];
        double last_frame = 0.0;
        // The slot stays filled while the job is pending. Frames follow each other without a
        // sleep, so no pause is added to the measured time.
        while (tab.slots[gui::worker::Slot::Run].has_value()) {
            const auto frame_start = Clock::now();
            frame();
            // Overwritten on each pass, so the value left is that of the frame that emptied the
            // slot; it stays 0 if the run had already ended in the frame above.
            last_frame = std::chrono::duration<double>(Clock::now() - frame_start).count();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        slowest_result_frame = std::max(slowest_result_frame, last_frame);
        // The empty test comes first because it guards the access to the first block.
        if (tab.console()->results.empty() || tab.console()->results[0].result.rows.size() != rows) {
            state.SkipWithError("the result did not show");
            break;
        }
    }
    // The frame that takes the outcome in and draws it: what follows the server's last byte
    // and the job's own conversion.
    state.counters["result_frame_ms"] = slowest_result_frame * 1000.0;
    s.persisted_on_close = true;
}

void BM_CtrlEnterSelect1ToResultFrame(benchmark::State& state) {
    run_to_result(state, "SELECT 1", 1);
}
BENCHMARK(BM_CtrlEnterSelect1ToResultFrame)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_CtrlEnter1000Rows20ColumnsToResultFrame(benchmark::State& state) {
    std::string sql = "SELECT g";
    // `g` itself is the first column and `c` runs from 1 to 19, ending with `g + 19 AS c19`: 20
    // columns in all.
    for (int c = 1; c < 20; ++c) {
        sql += ", g + " + std::to_string(c) + " AS c" + std::to_string(c);
    }
    sql += " FROM generate_series(1, 1000) AS g";
    run_to_result(state, sql, 1000);
}
BENCHMARK(BM_CtrlEnter1000Rows20ColumnsToResultFrame)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
