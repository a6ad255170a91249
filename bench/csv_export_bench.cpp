// CSV export of a PostgreSQL table through the row stream, next to its physical limit: the
// server's own COPY … TO STDOUT WITH CSV read through libpq into a file. Reports the peak
// resident-memory growth of each, which must not grow with the table.
#include <libpq-fe.h>

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/services/export_import.hpp"
#include "transfer_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ql::engine;

// The size is part of the name, so each size keeps its own table and drop_tables can form the same
// names again.
std::string table_name(std::int64_t rows) {
    return "xfer_bench_export_" + std::to_string(rows);
}

// The process id keeps runs at the same time apart, and `what` keeps the two benchmarks' files
// apart.
fs::path out_path(const char* what) {
    return fs::temp_directory_path() /
           ("ql-csv-export-bench-" + std::to_string(::getpid()) + "-" + what + ".csv");
}

// Ten columns of the usual kinds, made once per size.
bool ensure_table(const db::DbConnection& connection, std::int64_t rows, benchmark::State& state) {
    // The column t holds a comma and a double quote, so a CSV writer has to quote the field and
    // double the quote: row 7 holds name, "7 and is written as "name, ""7". Every tenth row has a
    // NULL in z. IF NOT EXISTS makes a repeated call for the same size keep the table it finds.
    const std::string sql =
        "CREATE TABLE IF NOT EXISTS " + table_name(rows) +
        " AS SELECT g AS id, g * 2.5::float8 AS f, 'name, \"' || g AS t, g % 2 = 0 AS b, "
        "(g::numeric / 7)::numeric(12,3) AS n, timestamp '2024-01-01' + g * interval '1 second' "
        "AS ts, date '2024-01-01' + (g % 365) AS d, md5(g::text) AS h, "
        "CASE WHEN g % 10 = 0 THEN NULL ELSE 'x' END AS z, g::int8 * 1000 AS big "
        "FROM generate_series(1, " +
        std::to_string(rows) + ") g";
    auto made = db::execute_query(std::nullopt, connection, sql, {});
    if (!made) {
        state.SkipWithError(made.error().text.c_str());
        return false;
    }
    return true;
}

void BM_CsvExportStreamed(benchmark::State& state) {
    auto config = ql::bench::server_config("QL_TEST_PG", config::DbType::Postgres);
    if (!config) {
        state.SkipWithError("QL_TEST_PG_HOST is not set");
        return;
    }
    ql::base::Runtime runtime{0, 2};
    auto connection = db::connect(std::nullopt, *config, {}, runtime);
    // The connection is tested first, so ensure_table only ever gets an open one. It reports its
    // own failure, which leaves just the connect error to report below.
    if (!connection || !ensure_table(*connection, state.range(0), state)) {
        if (!connection) {
            state.SkipWithError(connection.error().text.c_str());
        }
        return;
    }
    const fs::path path = out_path("ours");
    double peak = 0;
    for (auto _ : state) {
        // A new RssPeak for each export; `peak` keeps the largest growth of them.
        ql::bench::RssPeak rss;
        auto written = services::export_table(*connection, table_name(state.range(0)), path,
                                              services::ExportFormat::Csv, {'"', '"'}, {});
        peak = std::max(peak, rss.growth_mb());
        if (!written) {
            state.SkipWithError(written.error().c_str());
            // Leaves the loop rather than the function, so the file is still removed and the
            // connection closed below.
            break;
        }
        benchmark::DoNotOptimize(*written);
    }
    state.counters["rss_growth_mb"] = peak;
    // A failed export may leave no file, and file_size would throw on a missing one.
    state.counters["bytes"] = static_cast<double>(fs::exists(path) ? fs::file_size(path) : 0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    fs::remove(path);
    db::close_connection(std::move(*connection));
}

// Does not make the table itself: BM_CsvExportStreamed must have run for the same size before,
// which the order of registration at the end provides. Without the table COPY does not start and
// the run is skipped with the server's message.
void BM_CopyToStdoutBaseline(benchmark::State& state) {
    auto config = ql::bench::server_config("QL_TEST_PG", config::DbType::Postgres);
    if (!config) {
        state.SkipWithError("QL_TEST_PG_HOST is not set");
        return;
    }
    const std::string conninfo =
        "host=" + config->host.value_or("") + " port=" + std::to_string(config->port.value_or(5432)) +
        " user=" + config->username.value_or("") + " password=" + config->password.value_or("") +
        " dbname=" + config->database + " sslmode=disable";
    // libpq hands back a connection object even when connecting fails. It holds the error text and
    // must still go to PQfinish, which the unique_ptr does on every return.
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(conn.get()));
        return;
    }
    const fs::path path = out_path("copy");
    const std::string sql =
        "COPY (SELECT * FROM " + table_name(state.range(0)) + ") TO STDOUT WITH CSV HEADER";
    double peak = 0;
    for (auto _ : state) {
        ql::bench::RssPeak rss;
        std::FILE* out = std::fopen(path.c_str(), "wb");
        std::unique_ptr<PGresult, decltype(&PQclear)> started(PQexec(conn.get(), sql.c_str()), &PQclear);
        // PGRES_COPY_OUT says that the server has begun the copy; only then may PQgetCopyData be
        // called.
        if (PQresultStatus(started.get()) != PGRES_COPY_OUT) {
            state.SkipWithError(PQerrorMessage(conn.get()));
            std::fclose(out);
            break;
        }
        char* chunk = nullptr;
        int got = 0;
        // With 0 as the last argument the call blocks until a row is there and returns its length
        // in bytes; a negative value ends the loop. libpq allocates each chunk, so it is freed at
        // once: kept chunks would make the memory grow with the table and spoil the figure.
        while ((got = PQgetCopyData(conn.get(), &chunk, 0)) > 0) {
            std::fwrite(chunk, 1, static_cast<std::size_t>(got), out);
            PQfreemem(chunk);
        }
        // The results must be read until null after a copy, or the connection stays busy and takes
        // no further command.
        while (PGresult* rest = PQgetResult(conn.get())) {
            PQclear(rest);
        }
        // Closing writes out what stdio still buffers, so that work falls inside the timed
        // iteration.
        std::fclose(out);
        peak = std::max(peak, rss.growth_mb());
    }
    state.counters["rss_growth_mb"] = peak;
    state.counters["bytes"] = static_cast<double>(fs::exists(path) ? fs::file_size(path) : 0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    fs::remove(path);
}

// The tables made for the run are dropped at the end.
void drop_tables() {
    // Opens a connection of its own, as each benchmark has given up its own by now. Without a
    // configured server no table was made and there is nothing to drop.
    auto config = ql::bench::server_config("QL_TEST_PG", config::DbType::Postgres);
    if (!config) {
        return;
    }
    ql::base::Runtime runtime{0, 2};
    auto connection = db::connect(std::nullopt, *config, {}, runtime);
    if (connection) {
        // These sizes must match the Arg values below; a size added only there would leave its
        // table on the server.
        for (const std::int64_t rows : {1'000'000, 5'000'000}) {
            (void)db::execute_query(std::nullopt, *connection, "DROP TABLE IF EXISTS " + table_name(rows),
                                    {});
        }
        db::close_connection(std::move(*connection));
    }
}

// One export per size, as each run is long. Real time is used because much of it may pass waiting
// for the server, which this thread's CPU time would not show.
BENCHMARK(BM_CsvExportStreamed)
    ->Arg(1'000'000)
    ->Arg(5'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_CopyToStdoutBaseline)
    ->Arg(1'000'000)
    ->Arg(5'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the tables, shared by both benchmarks, are dropped
// only after the last one has run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drop_tables();
    return 0;
}
