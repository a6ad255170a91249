// Opening a table-data tab on PostgreSQL: a 100-column table, its first 500-row page, from
// the request (what a double-click in the explorer does) to the end of the first frame
// that draws the page, against the page's SELECT alone on the same connection.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/ops/rows.hpp"
#include "engine/sql/builders.hpp"
#include "gui/app/app.hpp"
#include "gui/app/table_data.hpp"
#include "gui/tabs/views/table_data_view.hpp"
#include "gui/widgets/headless.hpp"
#include "transfer_bench_support.hpp"

namespace {

using namespace ql;
using engine::config::DbType;

// Counts the id column too, so the generated ones run from c1 to c99.
constexpr int column_count = 100;
// More than the 500 rows of one page, so the SELECT has to stop at its limit and not at the
// table's end.
constexpr int row_count = 600;
constexpr const char* table = "bench_gui_table_open";

// Loads give default-constructed state and saves succeed without writing, so the app under test
// starts empty and disk access stays out of the timing.
class NoFiles : public gui::app::Storage {
public:
    std::expected<gui::app::AppConfig, std::string> load_config() override { return gui::app::AppConfig{}; }
    std::expected<void, std::string> save_config(const gui::app::AppConfig&) override { return {}; }
    std::expected<gui::app::QueryTabsState, std::string> load_consoles() override {
        return gui::app::QueryTabsState{};
    }
    std::expected<void, std::string> save_consoles(const gui::app::QueryTabsState&) override { return {}; }
    std::expected<gui::app::History, std::string> load_history() override { return gui::app::History{}; }
    std::expected<void, std::string> save_history(const gui::app::History&) override { return {}; }
};

// The PostgreSQL test server with the table, 100 integer and text columns wide and more
// rows than one page; the table goes when the benchmark ends.
struct TableOnServer {
    // Declared before the connection, so it is destroyed after it: the connection was opened on
    // this runtime.
    base::Runtime runtime{0, 16};
    std::optional<engine::config::ConnectionConfig> config;
    std::shared_ptr<engine::db::DbConnection> connection;

    // A null connection is the sign of failure. Each early return leaves it unset after telling
    // the state why, and both benchmarks test it before they do anything else.
    explicit TableOnServer(benchmark::State& state) : config(bench::server_config("QL_TEST_PG", DbType::Postgres)) {
        if (!config) {
            state.SkipWithError("QL_TEST_PG_HOST is not set");
            return;
        }
        // The same name is the key under which the benchmark registers the connection in the app
        // and opens the tab.
        config->name = "db";
        auto opened = engine::db::connect(std::nullopt, *config, {}, runtime);
        if (!opened) {
            state.SkipWithError(opened.error().text.c_str());
            return;
        }
        std::string columns = "id INT PRIMARY KEY";
        std::string values = "g";
        // Odd columns are text and even ones integers. For c = 1 this adds "c1 TEXT" filled with
        // 'value ' || g || ' of column 1'; for c = 2 it adds "c2 INT" filled with g * 2. Both
        // strings must grow in step, because the INSERT matches values to columns by position.
        for (int c = 1; c < column_count; ++c) {
            columns += c % 2 == 0 ? fmt::format(", c{} INT", c) : fmt::format(", c{} TEXT", c);
            values += c % 2 == 0 ? fmt::format(", g * {}", c) : fmt::format(", 'value ' || g || ' of column {}'", c);
        }
        // The order matters: the drop clears a table left by an earlier run, or the CREATE would
        // fail on the existing name. generate_series supplies g from 1 to 600, which is also the
        // primary key.
        for (const std::string& sql : {fmt::format("DROP TABLE IF EXISTS {}", table),
                                       fmt::format("CREATE TABLE {} ({})", table, columns),
                                       fmt::format("INSERT INTO {} SELECT {} FROM generate_series(1, {}) g", table,
                                                   values, row_count)}) {
            if (auto done = engine::db::execute_query(std::nullopt, *opened, sql, {}); !done) {
                state.SkipWithError(done.error().text.c_str());
                return;
            }
        }
        // Set only once the table is filled, so a non-null connection also means that the data is
        // there.
        connection = std::make_shared<engine::db::DbConnection>(std::move(*opened));
    }
    ~TableOnServer() {
        // The table is dropped while the connection is still open. The destructor body runs before
        // the members go, so the runtime is still alive for both calls.
        if (connection) {
            (void)engine::db::execute_query(std::nullopt, *connection, fmt::format("DROP TABLE {}", table), {});
            engine::db::close_connection(*connection);
        }
    }
};

// A round opens the tab, waits for its page and draws one frame. The app and the UI are built once
// outside the loop, so their setup is not counted.
void BM_OpenTablePageToFirstFrame(benchmark::State& state) {
    TableOnServer server(state);
    if (!server.connection) return;
    NoFiles files;
    gui::worker::RuntimeSpawner spawner(server.runtime);
    gui::app::App app(files, spawner, &server.runtime);
    gui::app::OpenConnection open;
    open.config = *server.config;
    // The app shares the server's connection instead of opening its own, which keeps connecting
    // out of the measurement.
    open.engine = server.connection;
    app.connections["db"] = std::move(open);
    gui::widgets::HeadlessUi ui;
    for (auto _ : state) {
        const auto id = gui::app::open_table_tab(app, "db", table);
        if (!id) {
            state.SkipWithError(app.status_text.c_str());
            return;
        }
        const auto& tab_state = app.data_tabs.at(*id);
        // The page arrives through the app's events, so the loop must drain them for either flag
        // to change. It ends on an error as well, which the check below then reports.
        while (!tab_state.loaded && !tab_state.error) {
            app.drain_events();
            std::this_thread::yield();
        }
        // Exactly one full page is expected: 500 of the 600 rows. A shorter page would make the
        // round look faster than it is.
        if (!tab_state.loaded || tab_state.loaded->rows.size() != 500) {
            state.SkipWithError("the page did not load");
            return;
        }
        // The first frame with the rows present, and the last step inside the timing.
        ui.frame([&](gui::widgets::Ui& u) { (void)gui::app::show_data_tab(u, app, *app.find_tab(*id)); });
        state.PauseTiming();
        // The COUNT runs beside the page; it must not leak into the next round.
        while (app.find_tab(*id)->slots[gui::worker::Slot::Count]) {
            app.drain_events();
            std::this_thread::yield();
        }
        // Closing the tab makes the next round open and load it afresh. It comes after the wait
        // above, which still looks the tab up by its id.
        app.close_tab(app.tabs.size() - 1);
        state.ResumeTiming();
    }
}

// The floor: the same page's SELECT through the engine's table open, nothing else.
void BM_PageSelectAlone(benchmark::State& state) {
    TableOnServer server(state);
    if (!server.connection) return;
    // Quoted table, first page, 500 rows: the same page size that the tab benchmark checks for.
    // The SQL is built once, outside the timing.
    const engine::sql::TablePageRequest request{engine::ops::quote_table_reference(table, DbType::Postgres), "", "", 0,
                                                500};
    const std::string sql = engine::sql::page_query(request, DbType::Postgres);
    for (auto _ : state) {
        // One connection serves for both connection arguments, so this path opens no second one.
        auto page = engine::ops::open_table(sql, table, *server.connection, *server.connection, {});
        if (!page || page->rows.size() != 500) {
            state.SkipWithError("the page did not load");
            return;
        }
        benchmark::DoNotOptimize(page->rows.size());
    }
}

}  // namespace

// Wall time is needed because the thread mostly waits for the server, and CPU time would leave
// that waiting out.
BENCHMARK(BM_OpenTablePageToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageSelectAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
