// A console script of 10,000 small INSERTs on PostgreSQL through run_sqlserver_script (split,
// one held session, one outcome per statement) against the same statements sent by a bare
// libpq loop on one connection: the overhead of the script path per statement.
#include <libpq-fe.h>

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/ops/query.hpp"

namespace {

using ql::engine::config::ConnectionConfig;
using ql::engine::config::DbType;

constexpr int STATEMENTS = 10'000;

const char* server_url() {
    const char* url = std::getenv("QL_TEST_PG_URL");
    return url != nullptr && *url != '\0' ? url : nullptr;
}

// The process id keeps two runs on one server apart. Within a process the name is constant, so
// both benchmarks use the same table, one after the other.
std::string table_name() {
    return fmt::format("ops1_script_bench_{}", ::getpid());
}

// The text holds its values as literals and no parameters, so both paths can send identical
// statements; i = 7 ends in VALUES (7, 'row 7').
std::string insert(int i) {
    return fmt::format("INSERT INTO {} VALUES ({}, 'row {}')", table_name(), i, i);
}

using PgHandle = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// PQconnectdb returns an object even when connecting fails, and that too needs PQfinish. The
// handle takes it first, so the early return releases it.
PgHandle bare_connection() {
    PgHandle conn(PQconnectdb(server_url()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        return PgHandle(nullptr, &PQfinish);
    }
    return conn;
}

bool exec_ok(PGconn* conn, const std::string& sql) {
    PGresult* result = PQexec(conn, sql.c_str());
    // Commands without rows report COMMAND_OK and queries TUPLES_OK. A null result counts as a
    // fatal error in PQresultStatus and is accepted by PQclear, so it comes out as false.
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    return ok;
}

// Makes a fresh empty table; the setup connection also drops it at the end.
bool reset_table(PGconn* conn) {
    // The table is created only if the drop succeeded. UNLOGGED keeps its rows out of the
    // write-ahead log, which leaves less server work to hide the client's share.
    return exec_ok(conn, fmt::format("DROP TABLE IF EXISTS {}", table_name())) &&
           exec_ok(conn, fmt::format("CREATE UNLOGGED TABLE {} (id INT, name TEXT)", table_name()));
}

// The engine takes separate fields, so libpq's own parser splits the string; it accepts both the
// URL form and keyword=value pairs.
std::optional<ConnectionConfig> config_from_env() {
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(server_url(), &error);
    if (parsed == nullptr) {
        // The message was allocated by libpq and has to go back through PQfreemem.
        PQfreemem(error);
        return std::nullopt;
    }
    ConnectionConfig config;
    config.db_type = DbType::Postgres;
    config.ssl_mode = ql::engine::config::SslMode::Disable;
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
        // Options that the string does not name have a null value here; skipping them leaves the
        // defaults of ConnectionConfig in place.
        if (o->val == nullptr) {
            continue;
        }
        const std::string key = o->keyword;
        if (key == "host") {
            config.host = o->val;
        } else if (key == "port") {
            config.port = static_cast<std::uint16_t>(std::atoi(o->val));
        } else if (key == "user") {
            config.username = o->val;
        } else if (key == "password") {
            config.password = o->val;
        } else if (key == "dbname") {
            config.database = o->val;
        }
    }
    // The values point into this array, so it can be freed only after the loop has used them.
    PQconninfoFree(parsed);
    return config;
}

void BM_ScriptOfInserts(benchmark::State& state) {
    if (server_url() == nullptr) {
        state.SkipWithError("QL_TEST_PG_URL is not set");
        return;
    }
    // A second connection next to the measured one: resets and the final drop go through it and
    // leave the engine's session alone.
    auto setup = bare_connection();
    auto config = config_from_env();
    if (!setup || !config) {
        state.SkipWithError("cannot reach the server");
        return;
    }
    // Declared before the connection that is given it, so it is destroyed after it.
    ql::base::Runtime runtime{0, 4};
    auto connection = ql::engine::db::connect(std::nullopt, *config, {}, runtime);
    if (!connection) {
        state.SkipWithError(connection.error().text.c_str());
        return;
    }
    std::string script;
    for (int i = 0; i < STATEMENTS; ++i) {
        script += insert(i) + ";\n";
    }
    for (auto _ : state) {
        // Creating the table again is left out of the time, and each iteration inserts into an
        // empty table.
        state.PauseTiming();
        reset_table(setup.get());
        state.ResumeTiming();
        auto outcomes = ql::engine::ops::run_sqlserver_script(1000, *connection, script, {});
        if (outcomes.size() != STATEMENTS || !outcomes.back().result) {
            state.SkipWithError("the script failed");
            // Leaves only the loop, so that the connection is still closed and the table dropped
            // below.
            break;
        }
        benchmark::DoNotOptimize(outcomes);
    }
    // kIsRate divides the total by the elapsed time: three iterations are 30,000 statements, and 6
    // s for them would show 5,000 per second.
    state.counters["statements/s"] =
        benchmark::Counter(static_cast<double>(STATEMENTS) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    ql::engine::db::close_connection(*connection);
    exec_ok(setup.get(), fmt::format("DROP TABLE IF EXISTS {}", table_name()));
}
BENCHMARK(BM_ScriptOfInserts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same statements one by one on one libpq connection, each one round trip of the
// extended protocol as the engine sends them.
void BM_BareLibpqInserts(benchmark::State& state) {
    if (server_url() == nullptr) {
        state.SkipWithError("QL_TEST_PG_URL is not set");
        return;
    }
    auto conn = bare_connection();
    if (!conn) {
        state.SkipWithError("cannot reach the server");
        return;
    }
    // The texts are built ahead, so that the loop times sending and waiting and not formatting.
    std::vector<std::string> statements;
    for (int i = 0; i < STATEMENTS; ++i) {
        statements.push_back(insert(i));
    }
    for (auto _ : state) {
        state.PauseTiming();
        reset_table(conn.get());
        state.ResumeTiming();
        for (const std::string& sql : statements) {
            // Called with zero parameters because PQexec would use the simple query protocol.
            // Outside a transaction block, each statement also commits by itself.
            PGresult* result =
                PQexecParams(conn.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
            if (PQresultStatus(result) != PGRES_COMMAND_OK) {
                // The message belongs to the result and must be read before PQclear.
                state.SkipWithError(PQresultErrorMessage(result));
            }
            PQclear(result);
        }
    }
    state.counters["statements/s"] =
        benchmark::Counter(static_cast<double>(STATEMENTS) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    exec_ok(conn.get(), fmt::format("DROP TABLE IF EXISTS {}", table_name()));
}
// Same iteration count and clock as the script benchmark, so the rates compare directly: 5,000 per
// second here against 4,000 there would mean 200 and 250 microseconds per statement, an overhead
// of 50.
BENCHMARK(BM_BareLibpqInserts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
