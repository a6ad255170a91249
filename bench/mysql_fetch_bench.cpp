// The MySQL fetch path against the physical limit: 1,000,000 rows of 10 mixed columns
// through MySqlConnection::execute vs a bare mysql_use_result loop over the same query,
// the heap the QueryResult holds, and a row limit of 1,000 over a large result.
#include <malloc.h>
#include <mysql.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "../tests/integration/support.hpp"
#include "engine/db/mysql.hpp"

namespace {

using ql::engine::db::MySqlConnection;
using ql::engine::db::MySqlConnectOptions;

// Every round here opens its own connection with the timer paused, so the figures cover query
// execution and row transfer but not the handshake. Two of the three benchmarks go through
// run_execute, which reads the heap just before and just after the timed call; the third drives
// the client library by hand over the same query text. The server comes from one environment
// variable, and without it a benchmark marks itself skipped and returns before its loop.
constexpr const char* mixed_rows_sql =
    "SELECT seq, seq * 1.5, CONCAT('name-', seq), seq % 7 = 0, IF(seq % 10 = 0, NULL, seq * 3), "
    "DATE_ADD('2024-01-01 00:00:00', INTERVAL seq SECOND), REPEAT('x', seq % 20), -seq, "
    "CAST(seq AS CHAR), X'DEADBEEF' FROM seq_1_to_1000000";

// Each row carries 100 characters, so the whole result is about 1 GB of text. A limited read can
// only be quick if it does not pull in the rows past its limit.
constexpr const char* large_sql = "SELECT seq, REPEAT('x', 100) FROM seq_1_to_10000000";

// An unset variable, an empty one and a URL that split_url rejects all give nullopt, so callers
// show the same skip message for each.
std::optional<ql::test::UrlParts> server() {
    const char* url = std::getenv("QL_TEST_MYSQL_URL");
    if (url == nullptr || *url == '\0') {
        return std::nullopt;
    }
    auto parts = ql::test::split_url(url);
    return parts ? std::optional{*parts} : std::nullopt;
}

// Heap in use, large blocks (which malloc maps on their own) included.
std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    // uordblks leaves out blocks that malloc mapped separately; without hblkhd a large row buffer
    // would not show up at all.
    return info.uordblks + info.hblkhd;
}

MySqlConnectOptions options_of(const ql::test::UrlParts& url) {
    MySqlConnectOptions options;
    options.host = url.host;
    options.port = static_cast<std::uint16_t>(url.port);
    options.user = url.user;
    options.password = url.password;
    options.database = url.path;
    options.ssl_mode = ql::engine::config::SslMode::Disable;
    return options;
}

void run_execute(benchmark::State& state, const char* sql, std::optional<std::uint64_t> limit,
                 bool report_memory) {
    const auto url = server();
    if (!url) {
        state.SkipWithError("QL_TEST_MYSQL_URL is not set");
        return;
    }
    std::size_t rows = 0;
    std::size_t text = 0;
    std::size_t cells = 0;
    std::size_t heap = 0;
    for (auto _ : state) {
        // A fresh connection each round: a limit leaves the connection spent.
        state.PauseTiming();
        auto conn = MySqlConnection::open(options_of(*url), {});
        if (!conn) {
            state.SkipWithError(conn.error().text.c_str());
            return;
        }
        // Read after connecting, so what the connection has allocated by now cancels out of the
        // difference.
        const std::size_t heap_before = heap_in_use();
        state.ResumeTiming();
        auto result = (*conn)->execute(sql, limit, {});
        state.PauseTiming();
        if (!result) {
            state.SkipWithError(result.error().text.c_str());
            return;
        }
        // The result must still be alive here, as its memory is what this difference measures.
        heap = heap_in_use() - heap_before;
        rows = result->rows.size();
        text = result->rows.text_bytes();
        cells = rows * result->rows.width();
        benchmark::DoNotOptimize(result);
        *result = {};
        // The result and the connection are released while the clock is stopped, so teardown is
        // not timed.
        conn->reset();
        // The library stops the timer itself after the last round, so a round that completes must
        // leave it running.
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(rows);
    if (!report_memory) {
        return;  // a small result's heap figure is lost in the connection's own buffers
    }
    state.counters["text_MB"] = static_cast<double>(text) / 1e6;
    state.counters["heap_MB"] = static_cast<double>(heap) / 1e6;
    // The conversion to double comes before the subtraction, so a heap figure below the text size
    // gives a negative number and does not wrap. With 10,000,000 cells, 240 MB of heap and 80 MB
    // of text give 16 bytes per cell.
    state.counters["overhead_B_per_cell"] =
        cells == 0 ? 0.0
                   : (static_cast<double>(heap) - static_cast<double>(text)) / static_cast<double>(cells);
}

void BM_ExecuteMixedRows(benchmark::State& state) {
    run_execute(state, mixed_rows_sql, std::nullopt, true);
}

// The physical limit: the same rows streamed by Connector/C, each cell touched once.
void BM_BareUseResultLoop(benchmark::State& state) {
    const auto url = server();
    if (!url) {
        state.SkipWithError("QL_TEST_MYSQL_URL is not set");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        MYSQL* m = mysql_init(nullptr);
        if (mysql_real_connect(m, url->host.c_str(), url->user.c_str(), url->password.c_str(),
                               url->path.c_str(), url->port, nullptr, 0) == nullptr) {
            // The message belongs to the handle, so it is reported before the handle is closed.
            state.SkipWithError(mysql_error(m));
            mysql_close(m);
            return;
        }
        state.ResumeTiming();
        std::size_t bytes = 0;
        mysql_query(m, mixed_rows_sql);
        // Rows are not buffered on the client: each fetch reads from the connection, and the loop
        // has to drain them all.
        MYSQL_RES* result = mysql_use_result(m);
        const unsigned width = mysql_num_fields(result);
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            const unsigned long* lengths = mysql_fetch_lengths(result);
            for (unsigned i = 0; i < width; ++i) {
                // A null pointer is an SQL NULL and adds nothing. In the row for seq 10 the fifth
                // column is NULL and the others add up to 52 bytes.
                bytes += row[i] != nullptr ? lengths[i] : 0;
            }
        }
        mysql_free_result(result);
        benchmark::DoNotOptimize(bytes);
        state.PauseTiming();
        mysql_close(m);
        state.ResumeTiming();
    }
}

void BM_ExecuteLimit1000OfLargeResult(benchmark::State& state) {
    run_execute(state, large_sql, 1000, false);
}

// The count is fixed because each round reads a million rows, and its untimed connecting would not
// count towards the library's own choice of iterations.
BENCHMARK(BM_ExecuteMixedRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareUseResultLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExecuteLimit1000OfLargeResult)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
