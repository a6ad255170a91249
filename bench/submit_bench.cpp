// Submitting 500 grid edits of a table-data tab on PostgreSQL: the window's submit job
// (statements built from the grid's edits, bound values, count checks) in automatic mode
// and inside a manual transaction, against apply_row_changes alone with statements built
// beforehand.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "engine/db/changes.hpp"
#include "engine/db/connector.hpp"
#include "engine/ops/rows.hpp"
#include "engine/ops/tx.hpp"
#include "gui/worker/table_data_jobs.hpp"
#include "transfer_bench_support.hpp"

namespace {

using ql::engine::config::DbType;
using ql::engine::db::DbConnection;

// Both the number of rows inserted and the number of updates in a round, so each round touches
// every row once.
constexpr int edit_count = 500;
// Each benchmark drops and creates this table again, so none starts from values left by another.
constexpr const char* table = "bench_submit_edits";

// An empty result means the run is already marked as skipped, so callers only need to return.
std::optional<ql::engine::config::ConnectionConfig> server(benchmark::State& state) {
    auto config = ql::bench::server_config("QL_TEST_PG", DbType::Postgres);
    if (!config) {
        state.SkipWithError("QL_TEST_PG_HOST is not set");
    }
    return config;
}

// Connects and rebuilds the table with ids 1 to 500 and v = '0', the state that edits(0) takes as
// its starting point. Null means the connection failed and the run is marked as skipped.
std::shared_ptr<DbConnection> open_with_table(benchmark::State& state, const ql::engine::config::ConnectionConfig& config,
                                              ql::base::Runtime& runtime) {
    auto connection = ql::engine::db::connect(std::nullopt, config, {}, runtime);
    if (!connection) {
        state.SkipWithError(connection.error().text.c_str());
        return nullptr;
    }
    for (const std::string& sql :
         {std::string("DROP TABLE IF EXISTS ") + table, std::string("CREATE TABLE ") + table + " (id INT PRIMARY KEY, v TEXT)",
          std::string("INSERT INTO ") + table + " SELECT g, '0' FROM generate_series(1, " +
              std::to_string(edit_count) + ") g"}) {
        (void)ql::engine::db::execute_query(std::nullopt, *connection, sql, {});
    }
    return std::make_shared<DbConnection>(std::move(*connection));
}

// The order matches the cells built by edits(): id first, then v.
const std::vector<ql::engine::records::Column> columns{{"id", "int4", false, true},
                                                       {"v", "text", true, false}};

// Every row's value moved from round to round + 1.
ql::engine::records::RowChanges edits(std::int64_t round) {
    ql::engine::records::RowChanges changes;
    for (int id = 1; id <= edit_count; ++id) {
        // Each update is a pair of rows, before and after. In round 3, id 7 goes from {"7", "3"}
        // to {"7", "4"}. The before row agrees with the table only if the rounds run in order from
        // 0 and each one is applied.
        changes.updates.push_back({{std::to_string(id), std::to_string(round)}, {std::to_string(id), std::to_string(round + 1)}});
    }
    return changes;
}

// Reports the rate as 500 rows for each iteration over the measured time, then drops the table and
// closes the connection, so nothing may use the connection afterwards.
void finish(benchmark::State& state, const std::shared_ptr<DbConnection>& connection) {
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(edit_count) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
    (void)ql::engine::db::execute_query(std::nullopt, *connection, std::string("DROP TABLE ") + table, {});
    ql::engine::db::close_connection(*connection);
}

void BM_ApplyRowChangesAlone(benchmark::State& state) {
    // Declared before the connection opened on it, so that it is destroyed after it.
    ql::base::Runtime runtime{0, 8};
    const auto config = server(state);
    if (!config) return;
    auto connection = open_with_table(state, *config, runtime);
    if (!connection) return;
    // Starts at 0 to match the '0' that open_with_table stored in every row.
    std::int64_t round = 0;
    for (auto _ : state) {
        // Building the edits and their statements stays outside the clock, which leaves only the
        // database work of apply_row_changes.
        state.PauseTiming();
        auto built = ql::engine::ops::build_change_statements(DbType::Postgres, table, columns, edits(round++));
        state.ResumeTiming();
        auto applied = ql::engine::db::apply_row_changes(*connection, built->statements, built->expected_rows, {});
        if (!applied) state.SkipWithError(applied.error().text.c_str());
    }
    finish(state, connection);
}

void BM_SubmitJobAutomatic(benchmark::State& state) {
    ql::base::Runtime runtime{0, 8};
    const auto config = server(state);
    if (!config) return;
    auto connection = open_with_table(state, *config, runtime);
    if (!connection) return;
    std::int64_t round = 0;
    for (auto _ : state) {
        // Only the making of the edits is left out of the time. The job builds its statements
        // itself, and that cost is what this run adds to the one above.
        state.PauseTiming();
        auto changes = edits(round++);
        state.ResumeTiming();
        // The first call returns the job and the trailing ({}) runs it at once. The edits are
        // moved into it, so each round needs a fresh set.
        auto event = ql::gui::worker::job_submit_edits(connection, table, columns, std::move(changes), 1, 1)({});
        if (!std::get<ql::gui::worker::SubmitDone>(event).result) state.SkipWithError("submit failed");
    }
    finish(state, connection);
}

void BM_SubmitJobManual(benchmark::State& state) {
    ql::base::Runtime runtime{0, 8};
    const auto config = server(state);
    if (!config) return;
    auto connection = open_with_table(state, *config, runtime);
    if (!connection) return;
    // The edits go through this transaction, while the plain connection serves to create and drop
    // the table.
    auto tx = ql::engine::ops::open_manual_transaction(*config, *connection, {}, runtime);
    if (!tx) {
        state.SkipWithError(tx.error().c_str());
        return;
    }
    std::int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto changes = edits(round++);
        state.ResumeTiming();
        auto event = ql::gui::worker::job_submit_edits(*tx, table, columns, std::move(changes), 1, 1)({});
        if (!std::get<ql::gui::worker::SubmitDone>(event).result) state.SkipWithError("submit failed");
        // The commit is not part of the measured time. It has to come before the next round, whose
        // before values are the ones written by this round.
        state.PauseTiming();
        (void)ql::engine::ops::finish_transaction(**tx, "COMMIT", {});
        state.ResumeTiming();
    }
    // Must come before finish(): a transaction still holding locks on the table would make a DROP
    // TABLE from another connection wait.
    ql::engine::ops::rollback_abandoned_transaction(**tx);
    finish(state, connection);
}

}  // namespace

// Real time, because the work of the server and the wait for it do not show in this process's CPU
// time.
BENCHMARK(BM_ApplyRowChangesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SubmitJobAutomatic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SubmitJobManual)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
