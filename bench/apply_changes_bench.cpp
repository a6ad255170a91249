// Applying grid edits on PostgreSQL against the limit of the same work: 10,000 one-row
// UPDATEs with bound values through apply_row_changes (one transaction, a count check per
// statement) vs the same new values sent by hand as one multi-row UPDATE,
// and vs the server running the 10,000 one-row UPDATEs in a loop of its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "engine/db/changes.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/url.hpp"
#include "engine/sql/builders.hpp"

namespace {

using ql::engine::config::DbType;
using ql::engine::db::ChangeStatement;
using ql::engine::db::DbConnection;

constexpr int row_count = 10'000;
constexpr const char* table = "bench_apply_changes";

// An open connection to the test server with a fresh table of `row_count` rows, or a
// skipped benchmark.
std::optional<DbConnection> open_with_table(benchmark::State& state, ql::base::Runtime& runtime) {
    const char* url = std::getenv("QL_TEST_PG_URL");
    if (url == nullptr || *url == '\0') {
        state.SkipWithError("QL_TEST_PG_URL is not set");
        return std::nullopt;
    }
    auto parsed = ql::engine::db::parse_connection_url(url);
    if (!parsed) {
        state.SkipWithError(parsed.error().c_str());
        return std::nullopt;
    }
    ql::engine::config::ConnectionConfig config;
    config.db_type = DbType::Postgres;
    config.host = parsed->host;
    config.port = parsed->port;
    config.username = parsed->username;
    config.password = parsed->password;
    config.database = parsed->database.value_or("");
    config.ssl_mode = ql::engine::config::SslMode::Disable;
    auto connection = ql::engine::db::connect(std::nullopt, config, {}, runtime);
    if (!connection) {
        state.SkipWithError(connection.error().text.c_str());
        return std::nullopt;
    }
    for (const std::string& sql :
         {std::string("DROP TABLE IF EXISTS ") + table,
          std::string("CREATE TABLE ") + table + " (id INT PRIMARY KEY, v TEXT)",
          std::string("INSERT INTO ") + table + " SELECT g, 'start' FROM generate_series(1, " +
              std::to_string(row_count) + ") g"}) {
        if (auto done = ql::engine::db::execute_query(std::nullopt, *connection, sql, {}); !done) {
            state.SkipWithError(done.error().text.c_str());
            return std::nullopt;
        }
    }
    return std::move(*connection);
}

void drop_table(const DbConnection& connection) {
    (void)ql::engine::db::execute_query(std::nullopt, connection, std::string("DROP TABLE ") + table, {});
}

// The rows per second of the runs, then the table dropped and the connection closed.
void finish(benchmark::State& state, DbConnection connection) {
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(row_count) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    drop_table(connection);
    ql::engine::db::close_connection(std::move(connection));
}

std::string new_value(int id, std::int64_t round) {
    std::string value = "value ";
    value += std::to_string(id);
    value += " of round ";
    value += std::to_string(round);
    value += " with a ' and a \\";
    return value;
}

void BM_ApplyRowChanges(benchmark::State& state) {
    ql::base::Runtime runtime{0, 2};
    auto connection = open_with_table(state, runtime);
    if (!connection) {
        return;
    }
    const std::vector<ql::engine::records::Column> columns{{"id", "integer", false, true},
                                                           {"v", "text", true, false}};
    std::int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ChangeStatement> statements;
        statements.reserve(row_count);
        for (int id = 1; id <= row_count; ++id) {
            const std::vector<std::string> old_cells{std::to_string(id), "unused"};
            const std::vector<std::string> new_cells{std::to_string(id), new_value(id, round)};
            statements.emplace_back(
                *ql::engine::sql::build_update_bound(table, columns, old_cells, new_cells, DbType::Postgres));
        }
        // The old value is not part of the key: only the id addresses the row.
        const std::vector<std::optional<std::uint64_t>> expected(row_count, 1);
        ++round;
        state.ResumeTiming();
        auto total = ql::engine::db::apply_row_changes(*connection, statements, expected, {});
        if (!total || *total != static_cast<std::uint64_t>(row_count)) {
            state.SkipWithError(total ? "wrong row count" : total.error().text.c_str());
            break;
        }
    }
    finish(state, std::move(*connection));
}

// The same new values in one statement: UPDATE … FROM (VALUES …), with the values bound
// as two arrays so that the text stays small and the server does one pass.
void BM_OneMultiRowUpdate(benchmark::State& state) {
    ql::base::Runtime runtime{0, 2};
    auto connection = open_with_table(state, runtime);
    if (!connection) {
        return;
    }
    const auto& pool = std::get<DbConnection::Postgres>(connection->payload()).pool;
    const std::string sql =
        std::string("UPDATE ") + table +
        " AS t SET v = d.v FROM unnest($1::int[], $2::text[]) AS d(id, v) WHERE t.id = d.id";
    std::int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string ids = "{";
        std::string values = "{";
        for (int id = 1; id <= row_count; ++id) {
            if (id > 1) {
                ids += ',';
                values += ',';
            }
            ids += std::to_string(id);
            values += '"';
            for (const char c : new_value(id, round)) {
                if (c == '"' || c == '\\') {
                    values += '\\';
                }
                values += c;
            }
            values += '"';
        }
        ids += '}';
        values += '}';
        const std::vector<std::optional<std::string>> params{ids, values};
        ++round;
        state.ResumeTiming();
        auto lent = pool->acquire({});
        if (!lent) {
            state.SkipWithError(lent.error().text.c_str());
            break;
        }
        auto done = (*lent)->execute_params(sql, params, std::nullopt, {});
        if (!done || done->rows_affected != static_cast<std::uint64_t>(row_count)) {
            state.SkipWithError(done ? "wrong row count" : done.error().text.c_str());
            break;
        }
    }
    finish(state, std::move(*connection));
}

// The server's own floor for 10,000 separate one-row UPDATEs: the same statements run by
// the server in a loop of its own (cached plan, no round trips, nothing to parse), so
// what is left above it in BM_ApplyRowChanges is the client's and the protocol's share.
void BM_ServerSideStatementLoop(benchmark::State& state) {
    ql::base::Runtime runtime{0, 2};
    auto connection = open_with_table(state, runtime);
    if (!connection) {
        return;
    }
    std::int64_t round = 0;
    for (auto _ : state) {
        const std::string sql = std::string("DO $$ BEGIN FOR i IN 1..") + std::to_string(row_count) +
                                " LOOP UPDATE " + table + " SET v = 'value ' || i || ' of round " +
                                std::to_string(round) + " with a '' and a \\' WHERE id = i; END LOOP; END $$";
        ++round;
        auto done = ql::engine::db::execute_query(std::nullopt, *connection, sql, {});
        if (!done) {
            state.SkipWithError(done.error().text.c_str());
            break;
        }
    }
    finish(state, std::move(*connection));
}

BENCHMARK(BM_ApplyRowChanges)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServerSideStatementLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneMultiRowUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
