// The terminal's batch export of 20 PostgreSQL tables (1,000,000 rows in all), progress
// frames included, next to the engine's export of the same tables alone; the terminal's
// import of one CSV file (QL_BENCH_IMPORT_ROWS rows, 1,000,000) without the key column,
// with it into an empty table and with it onto the rows the table holds already,
// progress frames included, next to COPY … FROM STDIN of the same file in the same run
// (alternating rounds, QL_BENCH_ROUNDS of them, 3; medians), with the process's resident
// memory; and the CPU one frame of the start-up sweeps costs on a full 200×60 screen.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/services/export_import.hpp"
#include "lib/term/effects.hpp"
#include "lib/term/screen.hpp"
#include "transfer_bench_support.hpp"
#include "tui/event_loop.hpp"
#include "tui/actions/transfer.hpp"
#include "tui/ui/animations.hpp"
#include "tui/ui/frame.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ql;
using namespace ql::engine;

// Times the terminal's export and import actions against plainer ways to move the same rows, and
// separately the effects drawn at start-up. The server benchmarks begin with open(), which
// connects and makes sure the source tables exist; the connection then goes to an AppState or
// straight to the engine. The terminal's actions get a callback that draws a frame into a memory
// backend, so drawing counts in their time. Their outcome is read from the beginning of
// app.status. Import files are written on first use, shared by later benchmarks and removed by
// main at the end.
constexpr int kTables = 20;
constexpr int kRowsEach = 50'000;
const std::string kSchema = "tui_bench";

std::string table(int i) { return fmt::format("t{}", i); }

// The process id keeps runs at the same time apart, while within one run the same `what` gives the
// same path. import_file and main rely on that to name the same files.
fs::path folder(const char* what) {
    return fs::temp_directory_path() / ("ql-tui-bench-" + std::to_string(::getpid()) + "-" + what);
}

// On failure it marks the benchmark as skipped with the reason and returns nothing, so callers
// only have to return.
std::optional<db::DbConnection> open(benchmark::State& state, base::Runtime& runtime) {
    auto config = bench::server_config("QL_TEST_PG", config::DbType::Postgres);
    if (!config) {
        state.SkipWithError("QL_TEST_PG_HOST is not set");
        return std::nullopt;
    }
    auto connection = db::connect(std::nullopt, *config, {}, runtime);
    if (!connection) {
        state.SkipWithError(connection.error().text.c_str());
        return std::nullopt;
    }
    std::vector<std::string> statements{"CREATE SCHEMA IF NOT EXISTS " + kSchema};
    for (int i = 0; i < kTables; ++i) {
        // A table that exists already is kept with its rows, so only the first run pays for
        // filling it. A changed kRowsEach takes effect only after the old tables are dropped.
        statements.push_back("CREATE TABLE IF NOT EXISTS " + kSchema + "." + table(i) +
                             " AS SELECT g AS id, 'name ' || g AS name, g * 1.5 AS amount, now() AS at, "
                             "md5(g::text) AS h FROM generate_series(1, " + std::to_string(kRowsEach) + ") g");
    }
    for (const auto& sql : statements) {
        if (auto made = db::execute_query(std::nullopt, *connection, sql, {}); !made) {
            state.SkipWithError(made.error().text.c_str());
            return std::nullopt;
        }
    }
    return std::move(*connection);
}

void BM_TuiBatchExport(benchmark::State& state) {
    base::Runtime runtime{0, 2};
    auto connection = open(state, runtime);
    if (!connection) {
        return;
    }
    tui::AppState app = tui::new_app_state({}, false, true, config::QueryTabsState{});
    config::ConnectionConfig active;
    active.name = "bench";
    active.db_type = config::DbType::Postgres;
    app.active_connection = active;
    app.connection = *connection;
    tui::SchemaEntry entry{kSchema, {}, true};
    for (int i = 0; i < kTables; ++i) {
        entry.tables.push_back(table(i));
    }
    // The schema list is filled in by hand, so the export dialog has its tables without a load
    // from the server.
    app.schemas = {entry};
    const fs::path out = folder("tui");
    term::MemoryBackend backend(term::Size{200, 60});
    term::Screen screen(backend);
    auto hits = tui::new_hit_area_list();
    double peak = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        fs::remove_all(out);
        // Must come before the lines below, which write through app.batch_export.
        tui::open_batch_export(app);
        app.batch_export->folder = out.string();
        for (auto& t : app.batch_export->tables) {
            t.ticked = true;
        }
        // The sampler takes its base size here, after the set-up, so growth covers the export and
        // its frames but not the connection or the screen.
        bench::RssPeak rss;
        tui::run_batch_export(app, [&] {
            (void)tui::draw_frame(screen, app, *hits);
            ++frames;
        });
        peak = std::max(peak, rss.growth_mb());
        if (!app.status.starts_with("Batch export complete")) {
            state.SkipWithError(app.status.c_str());
            break;
        }
    }
    state.counters["rss_growth_mb"] = peak;
    // Frames add up over all iterations, so this is the average for one export. The lower bound of
    // 1 avoids a division by zero when no iteration was counted.
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.SetItemsProcessed(state.iterations() * kTables * kRowsEach);
    fs::remove_all(out);
    // The app holds its own copy of the connection, which is let go before the connection itself
    // is closed.
    app.connection.reset();
    db::close_connection(std::move(*connection));
}

// The floor for the batch export: the same tables one after another, with no application state and
// no frames.
void BM_EngineExportAlone(benchmark::State& state) {
    base::Runtime runtime{0, 2};
    auto connection = open(state, runtime);
    if (!connection) {
        return;
    }
    const fs::path out = folder("engine");
    double peak = 0;
    for (auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        bench::RssPeak rss;
        for (int i = 0; i < kTables; ++i) {
            // Schema and table are quoted separately, so table 3 is read as "tui_bench"."t3".
            auto written = services::export_table(
                *connection, "\"" + kSchema + "\".\"" + table(i) + "\"",
                out / services::table_export_file_name(kSchema, table(i), "csv"), services::ExportFormat::Csv,
                {'"', '"'}, {});
            if (!written) {
                state.SkipWithError(written.error().c_str());
                return;
            }
        }
        peak = std::max(peak, rss.growth_mb());
    }
    state.counters["rss_growth_mb"] = peak;
    state.SetItemsProcessed(state.iterations() * kTables * kRowsEach);
    fs::remove_all(out);
    db::close_connection(std::move(*connection));
}

// Text that does not start with a number reads as 0, and the file then holds only its header line.
std::uint64_t import_rows() {
    const auto text = bench::env_text("QL_BENCH_IMPORT_ROWS");
    return text ? std::strtoull(text->c_str(), nullptr, 10) : 1'000'000;
}

// Never less than one round, even for "0" or text that is not a number, so there is a time to take
// the median of.
int import_rounds() {
    const auto text = bench::env_text("QL_BENCH_ROUNDS");
    return text ? std::max(1, std::atoi(text->c_str())) : 3;
}

// The file of the import benchmark: five columns, quotes included, the key first when asked.
fs::path import_file(bool keyed) {
    const fs::path file = folder(keyed ? "keyed.csv" : "plain.csv");
    // Written once per process and kind, so every round and both keyed shapes read the same bytes.
    // The stream closes at the end of this block, which puts the whole file on disk before anyone
    // opens it.
    if (!fs::exists(file)) {
        std::ofstream out(file, std::ios::binary);
        out << (keyed ? "id,a,b,c,d,e\n" : "a,b,c,d,e\n");
        const std::uint64_t rows = import_rows();
        for (std::uint64_t i = 0; i < rows; ++i) {
            if (keyed) {
                // Keys start at 1 and do not repeat, as the table's primary key demands.
                out << i + 1 << ',';
            }
            // For i = 3 the line is 3,"name, 3",7.5,text 3,"q""3" with a 4 in front when keyed.
            // The reader has to keep the comma inside the second field and turn the doubled quote
            // into one.
            out << fmt::format("{},\"name, {}\",{},text {},\"q\"\"{}\"\n", i, i, static_cast<double>(i) * 2.5, i, i);
        }
    }
    return file;
}

// Plain leaves the key to the server, KeyedNew brings keys to an empty table, and KeyedExisting
// brings keys the table already holds, so each row becomes an update.
enum class Shape { Plain, KeyedNew, KeyedExisting };

// The terminal's import of the file into a table of the test server (the import dialog's
// action, with its progress frames drawn on a 200×60 screen) against COPY of the file.
void BM_TuiImport(benchmark::State& state, Shape shape) {
    const bool keyed = shape != Shape::Plain;
    base::Runtime runtime{0, 2};
    auto connection = open(state, runtime);
    if (!connection) {
        return;
    }
    // open() has already succeeded with the same variables, so the value is there to dereference.
    // COPY runs on a libpq connection of its own, apart from the app's.
    auto config = bench::server_config("QL_TEST_PG", config::DbType::Postgres);
    auto copy = bench::pg_connect(*config);
    if (PQstatus(copy.get()) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(copy.get()));
        return;
    }
    const std::string target = kSchema + ".import_target";
    // SERIAL numbers the rows of a file without ids; a keyed file supplies its own, so a plain
    // INTEGER is enough.
    const std::string create = "CREATE TABLE " + target + " (id " + (keyed ? "INTEGER" : "SERIAL") +
                               " PRIMARY KEY, a INTEGER, b VARCHAR(64), c DOUBLE PRECISION, d VARCHAR(64), e VARCHAR(64))";
    // Drops and recreates the target, so a load never meets rows or index pages of the one before.
    // On false the error is already reported and the caller must return.
    const auto reset = [&]() -> bool {
        for (const std::string& sql : {"DROP TABLE IF EXISTS " + target, create}) {
            if (auto done = db::execute_query(std::nullopt, *connection, sql, {}); !done) {
                state.SkipWithError(done.error().text.c_str());
                return false;
            }
        }
        return true;
    };
    const fs::path file = import_file(keyed);
    const std::uint64_t rows = import_rows();
    tui::AppState app = tui::new_app_state({}, false, true, config::QueryTabsState{});
    config::ConnectionConfig active;
    active.name = "bench";
    active.db_type = config::DbType::Postgres;
    app.active_connection = active;
    app.connection = *connection;
    term::MemoryBackend backend(term::Size{200, 60});
    term::Screen screen(backend);
    auto hits = tui::new_hit_area_list();
    std::vector<double> ours;
    std::vector<double> theirs;
    double peak = 0;
    double resident = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        for (int round = 0; round < import_rounds(); ++round) {
            if (!reset()) {
                return;
            }
            // Loads the file once before the clock starts, so the import finds every key taken and
            // this COPY is not part of its time.
            if (shape == Shape::KeyedExisting) {
                if (auto copied = bench::pg_copy_file(copy.get(), target, file); !copied) {
                    state.SkipWithError(copied.error().c_str());
                    return;
                }
            }
            tui::open_import_modal(app);
            app.import_state->file = file.string();
            app.import_state->table = target;
            // Restarted each round, so the counter reports the frames of the last import only.
            frames = 0;
            bench::RssPeak rss;
            const auto start = std::chrono::steady_clock::now();
            tui::run_import(app, [&] {
                (void)tui::draw_frame(screen, app, *hits);
                ++frames;
            });
            // The time is taken before growth_mb(), which joins the sampling thread and may wait
            // out its 5 ms sleep.
            ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            peak = std::max(peak, rss.growth_mb());
            resident = std::max(resident, rss.peak_mb());
            // Guards against timing the wrong work. With 1,000,000 rows onto existing keys the
            // status must begin "Import complete: 1000000 rows (1000000 updated"; for the other
            // shapes the second number must be 0.
            const std::string updated = shape == Shape::KeyedExisting ? std::to_string(rows) : "0";
            if (!app.status.starts_with("Import complete: " + std::to_string(rows) + " rows (" + updated +
                                        " updated")) {
                state.SkipWithError(app.status.c_str());
                return;
            }
            // COPY needs the empty table too: it cannot update, so rows left by the import would
            // make it fail on duplicate keys.
            if (!reset()) {
                return;
            }
            const auto copy_start = std::chrono::steady_clock::now();
            // The column list leaves out id so that SERIAL fills it. Without the list, COPY would
            // expect an id in each line of the plain file.
            if (auto copied = bench::pg_copy_file(copy.get(), target + (keyed ? "" : " (a, b, c, d, e)"), file);
                !copied) {
                state.SkipWithError(copied.error().c_str());
                return;
            }
            theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_start).count());
        }
        // Only the imports count as the benchmark's time; the resets, the preload and the COPY
        // rounds stay out of it.
        state.SetIterationTime(bench::median(ours));
    }
    state.counters["ours_s"] = bench::median(ours);
    state.counters["copy_s"] = bench::median(theirs);
    // Above 1 the import is slower than COPY: medians of 6 s and 4 s give 1.5.
    state.counters["ratio"] = bench::median(ours) / bench::median(theirs);
    state.counters["rss_growth_mb"] = peak;
    state.counters["rss_peak_mb"] = resident;
    state.counters["frames"] = static_cast<double>(frames);
    (void)db::execute_query(std::nullopt, *connection, "DROP TABLE IF EXISTS " + target, {});
    app.connection.reset();
    db::close_connection(std::move(*connection));
}

// One frame's effects work in the middle of the start-up: six sweeps over a drawn 200×60
// screen, plus the pulse of the focused panel.
void BM_StartupSweepFrame(benchmark::State& state) {
    tui::AppState app = tui::new_app_state({}, false, false, config::QueryTabsState{});
    app.query_tabs[0].query = std::string(2000, 'x');
    term::Buffer drawn(term::Rect{0, 0, 200, 60});
    {
        term::Frame frame{drawn};
        auto hits = tui::new_hit_area_list();
        tui::draw_tui(frame, drawn.area(), app, *hits);
    }
    // `drawn` stays as it was drawn. The effects change cells in place, so each iteration works on
    // a fresh copy, made while the timer is paused.
    term::Buffer buf = drawn;
    for (auto _ : state) {
        state.PauseTiming();
        buf = drawn;
        auto animations = tui::start_animations(7);
        // With the last frame at 600 ms and the call below at 616 ms, the measured step advances
        // the effects by 16 ms, about one frame at 60 per second.
        animations.last = std::chrono::milliseconds(600);
        state.ResumeTiming();
        tui::apply_animations(buf, buf.area(), app, animations, std::chrono::milliseconds(616));
        benchmark::DoNotOptimize(buf);
    }
}

// A single sweep over every cell of the screen, the heaviest effect there is.
void BM_FullScreenSweep(benchmark::State& state) {
    tui::AppState app = tui::new_app_state({}, false, false, config::QueryTabsState{});
    term::Buffer drawn(term::Rect{0, 0, 200, 60});
    {
        term::Frame frame{drawn};
        auto hits = tui::new_hit_area_list();
        tui::draw_tui(frame, drawn.area(), app, *hits);
    }
    term::Buffer buf = drawn;
    for (auto _ : state) {
        state.PauseTiming();
        buf = drawn;
        // The sweep is new for each iteration. An untimed step of 30 ms gets it under way, so the
        // timed step of 16 ms falls early in its 600 ms and not at its very start.
        auto sweep = term::sweep_in(term::Sweep::LeftToRight, 15, 3, term::kBlack, term::Ms{600},
                                    term::Ease::CircOut, 9);
        (void)sweep.process(term::Ms{30}, buf, buf.area());
        // The untimed step has altered the cells, so they are put back before the timed one.
        buf = drawn;
        state.ResumeTiming();
        benchmark::DoNotOptimize(sweep.process(term::Ms{16}, buf, buf.area()));
    }
}

}  // namespace

// Wall time, because much of an export is spent waiting for the server, which this process's CPU
// time would not show.
BENCHMARK(BM_TuiBatchExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EngineExportAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// One iteration is enough, since BM_TuiImport repeats its rounds inside it.
BENCHMARK_CAPTURE(BM_TuiImport, plain, Shape::Plain)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_TuiImport, keyed_new, Shape::KeyedNew)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_TuiImport, keyed_existing, Shape::KeyedExisting)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_StartupSweepFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullScreenSweep)->Unit(benchmark::kMicrosecond);

// Written out in place of BENCHMARK_MAIN so that the shared import files can be removed after the
// last benchmark.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With an error code the removal does not throw, and a file that was never written, as when a
    // filter leaves the imports out, does no harm.
    std::error_code ignored;
    fs::remove(folder("plain.csv"), ignored);
    fs::remove(folder("keyed.csv"), ignored);
    return 0;
}
