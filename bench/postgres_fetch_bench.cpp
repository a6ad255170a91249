// The PostgreSQL fetch path against its physical limit: PgConnection::execute over a large
// mixed result vs a bare libpq loop over the same rows, the memory the result holds, a
// row limit over a huge result, and how fast a stop interrupts a running statement.
#include <libpq-fe.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "engine/db/postgres.hpp"

namespace {

using ql::engine::db::PgConnection;
using ql::engine::db::PgConnectOptions;

// Connections are opened before the timed loops, so the read benchmarks reuse one connection for
// all their rounds. Four benchmarks get theirs from open_connection, which marks the benchmark
// skipped when it returns null, so they simply return; the bare loop hands the same URL straight
// to libpq. The cancel benchmark differs in that it supplies its own measured time and swaps in a
// new connection after each stop.
constexpr const char* mixed_rows =
    "SELECT g AS id, g * 2.5::float8 AS f, 'name ' || g AS t, g % 2 = 0 AS b, "
    "(g::numeric / 7)::numeric(12,3) AS n, timestamp '2024-01-01' + g * interval '1 second' AS ts, "
    "date '2024-01-01' + (g % 365) AS d, md5(g::text) AS h, NULL::text AS z, g::int8 * 1000 AS big "
    "FROM generate_series(1, 1000000) g";

// The pointer refers to the process environment, so callers must not free it.
const char* server_url() {
    const char* url = std::getenv("QL_TEST_PG_URL");
    return url != nullptr && *url != '\0' ? url : nullptr;
}

// The connection settings of the test server's URL, through libpq's own parser.
std::optional<PgConnectOptions> options_from_env() {
    const char* url = server_url();
    if (url == nullptr) {
        return std::nullopt;
    }
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(url, &error);
    if (parsed == nullptr) {
        PQfreemem(error);
        return std::nullopt;
    }
    PgConnectOptions options;
    // This holds even if the URL has an sslmode, because the loop below does not pick up that
    // keyword.
    options.ssl_mode = ql::engine::config::SslMode::Disable;
    // libpq returns an entry for every option it knows and ends the array with a null keyword.
    // Options without a value have a null val and are skipped, so a URL giving only host and port
    // leaves user, password and dbname at the struct's defaults.
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) {
            continue;
        }
        const std::string key = o->keyword;
        if (key == "host") {
            options.host = o->val;
        } else if (key == "port") {
            options.port = static_cast<std::uint16_t>(std::atoi(o->val));
        } else if (key == "user") {
            options.user = o->val;
        } else if (key == "password") {
            options.password = o->val;
        } else if (key == "dbname") {
            options.dbname = o->val;
        }
    }
    // This frees the array together with its strings, so no val may be read afterwards.
    PQconninfoFree(parsed);
    return options;
}

std::unique_ptr<PgConnection> open_connection(benchmark::State& state) {
    auto options = options_from_env();
    if (!options) {
        state.SkipWithError("QL_TEST_PG_URL is not set");
        return nullptr;
    }
    auto conn = PgConnection::open(*options, {});
    if (!conn) {
        state.SkipWithError(conn.error().text.c_str());
        return nullptr;
    }
    return std::move(*conn);
}

void BM_ExecuteMixedRows(benchmark::State& state) {
    auto conn = open_connection(state);
    if (!conn) {
        return;
    }
    std::size_t text_bytes = 0;
    std::size_t held = 0;
    std::size_t cells = 0;
    for (auto _ : state) {
        // The result is destroyed at the end of each round with the clock running, so freeing a
        // million rows is part of the time.
        auto result = conn->execute(mixed_rows, std::nullopt, {});
        if (!result) {
            state.SkipWithError(result.error().text.c_str());
            return;
        }
        text_bytes = result->rows.text_bytes();
        held = result->rows.held_bytes();
        cells = result->rows.size() * result->rows.width();
        benchmark::DoNotOptimize(result);
    }
    // This is the row count written into the query, not one read from the result.
    state.counters["rows"] = 1'000'000;
    state.counters["text_MB"] = static_cast<double>(text_bytes) / 1e6;
    state.counters["held_MB"] = static_cast<double>(held) / 1e6;
    // The subtraction is unsigned, so held must not be smaller than text_bytes. With 10,000,000
    // cells, 200 MB held and 80 MB of text give 12 bytes per cell.
    state.counters["overhead_B_per_cell"] =
        cells == 0 ? 0.0 : static_cast<double>(held - text_bytes) / static_cast<double>(cells);
}
BENCHMARK(BM_ExecuteMixedRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// The physical limit: libpq reads the same rows and touches every value.
void BM_BareLibpqMixedRows(benchmark::State& state) {
    const char* url = server_url();
    if (url == nullptr) {
        state.SkipWithError("QL_TEST_PG_URL is not set");
        return;
    }
    // PQconnectdb returns an object to be freed even when connecting fails, so the deleter is
    // attached before the status is checked.
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn{PQconnectdb(url), &PQfinish};
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(conn.get()));
        return;
    }
    for (auto _ : state) {
        // PQexec collects the whole result in client memory before it returns; the loops below
        // then only walk that memory.
        std::unique_ptr<PGresult, decltype(&PQclear)> result{PQexec(conn.get(), mixed_rows), &PQclear};
        std::size_t bytes = 0;
        const int rows = PQntuples(result.get());
        const int columns = PQnfields(result.get());
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                const char* value = PQgetvalue(result.get(), r, c);
                benchmark::DoNotOptimize(value);
                // A NULL has length 0, so column z adds nothing to the sum.
                bytes += static_cast<std::size_t>(PQgetlength(result.get(), r, c));
            }
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_BareLibpqMixedRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// A limit of 1,000 over 10,000,000 rows should cost about as much as reading 1,000 rows.
void BM_LimitOverTenMillionRows(benchmark::State& state) {
    auto conn = open_connection(state);
    if (!conn) {
        return;
    }
    for (auto _ : state) {
        // The same connection serves the next round, so a limited read has to leave it usable.
        auto result = conn->execute("SELECT generate_series(1, 10000000) AS g", 1000, {});
        if (!result || result->rows.size() != 1000) {
            state.SkipWithError("the limited read failed");
            return;
        }
    }
}
BENCHMARK(BM_LimitOverTenMillionRows)->Unit(benchmark::kMillisecond);

// The baseline for the limited read: the same 1,000 integers, but from a query that ends there by
// itself. The gap between the two is the cost of cutting a result short.
void BM_ReadThousandRows(benchmark::State& state) {
    auto conn = open_connection(state);
    if (!conn) {
        return;
    }
    for (auto _ : state) {
        auto result = conn->execute("SELECT generate_series(1, 1000) AS g", std::nullopt, {});
        if (!result || result->rows.size() != 1000) {
            state.SkipWithError("the read failed");
            return;
        }
    }
}
BENCHMARK(BM_ReadThousandRows)->Unit(benchmark::kMillisecond);

// Time from the stop request to the call's return, pg_sleep(60) stopped after 100 ms.
void BM_CancelLatency(benchmark::State& state) {
    auto conn = open_connection(state);
    if (!conn) {
        return;
    }
    // open_connection has just succeeded from the same environment, so this holds a value for the
    // reconnects below.
    auto options = options_from_env();
    for (auto _ : state) {
        // A stop request cannot be withdrawn, so each round needs a new source.
        std::stop_source stop;
        // The async policy forces a separate thread; a deferred call would start only at get(),
        // after the stop. The lambda borrows conn and stop, so get() must return before either is
        // replaced or destroyed.
        auto running = std::async(std::launch::async, [&] {
            return conn->execute("SELECT pg_sleep(60)", std::nullopt, stop.get_token());
        });
        // Gives the statement time to start on the server. The wait ends before the clock is read,
        // so it is not in the figure.
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        const auto start = std::chrono::steady_clock::now();
        // Stop callbacks already registered run inside this call, so their time counts towards the
        // latency.
        stop.request_stop();
        auto result = running.get();
        const auto took = std::chrono::steady_clock::now() - start;
        // Only this value is reported, in seconds: 2.5 ms is passed as 0.0025. The reconnect below
        // stays out of it.
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        // A stopped connection is never reused.
        auto fresh = PgConnection::open(*options, {});
        // A result with a value means the statement ended without being interrupted, so there is
        // no latency to report.
        if (result || !fresh) {
            state.SkipWithError("the sleep was not stopped");
            return;
        }
        conn = std::move(*fresh);
    }
}
BENCHMARK(BM_CancelLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
