// The explorer's table listing on a PostgreSQL database of 20,000 tables in 50 schemas,
// next to the cheapest possible round trip (SELECT 1) on the same connection: the listing
// is one catalogue query, so it should cost one round trip plus the rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/url.hpp"
#include "engine/ops/schema.hpp"

namespace {

using namespace ql::engine;

// Together with the next constant this gives 50 * 400 = 20,000 tables, the number the listing is
// checked against.
constexpr int SCHEMAS = 50;
constexpr int TABLES_PER_SCHEMA = 400;

// Turns the URL into a connection config and connects. On failure it returns nothing and puts the
// reason in `error`; on success `error` is left untouched.
std::optional<db::DbConnection> open(ql::base::Runtime& runtime, const std::string& url, std::string& error) {
    auto parsed = db::parse_connection_url(url);
    if (!parsed) {
        error = parsed.error();
        return std::nullopt;
    }
    config::ConnectionConfig config;
    config.name = "list-tables-bench";
    config.db_type = config::DbType::Postgres;
    config.host = parsed->host;
    config.port = parsed->port;
    config.username = parsed->username;
    config.password = parsed->password;
    config.database = parsed->database.value_or("");
    // Without TLS the SELECT 1 floor is a plain round trip, with no encryption cost in either
    // benchmark.
    config.ssl_mode = config::SslMode::Disable;
    auto connection = db::connect(std::nullopt, config, {}, runtime);
    if (!connection) {
        error = connection.error().text;
        return std::nullopt;
    }
    // Moves the connection out of the result, so ownership passes to the caller, who has to close
    // it.
    return std::move(*connection);
}

// One DO block; it commits after each schema so that no transaction holds 20,000 locks.
std::string create_sql() {
    // fmt fills {0} and {1}, while the %s marks are left for PostgreSQL's own format(). A FOR
    // range includes both ends, hence the minus one: 0..49 makes 50 schemas and 0..399 makes 400
    // tables in each. The tables have no columns, since only their names are listed. Dropping each
    // schema first lets the run start over what an earlier one left.
    return fmt::format(
        "DO $$ BEGIN\n"
        "  FOR s IN 0..{0} LOOP\n"
        "    EXECUTE format('DROP SCHEMA IF EXISTS list_bench_%s CASCADE', s);\n"
        "    EXECUTE format('CREATE SCHEMA list_bench_%s', s);\n"
        "    FOR t IN 0..{1} LOOP\n"
        "      EXECUTE format('CREATE TABLE list_bench_%s.t%s ()', s, t);\n"
        "    END LOOP;\n"
        "    COMMIT;\n"
        "  END LOOP;\n"
        "END $$",
        SCHEMAS - 1, TABLES_PER_SCHEMA - 1);
}

std::string drop_sql() {
    // Walks the same 0..49 range as the creation, and IF EXISTS lets it pass over schemas that are
    // not there. CASCADE takes the tables along with their schema.
    return fmt::format(
        "DO $$ BEGIN\n"
        "  FOR s IN 0..{} LOOP\n"
        "    EXECUTE format('DROP SCHEMA IF EXISTS list_bench_%s CASCADE', s);\n"
        "    COMMIT;\n"
        "  END LOOP;\n"
        "END $$",
        SCHEMAS - 1);
}

// The connection is borrowed from main, which keeps it open until all benchmarks have run.
void BM_ListTables(benchmark::State& state, const db::DbConnection* connection) {
    for (auto _ : state) {
        auto groups = ops::list_tables(*connection, {});
        if (!groups) {
            state.SkipWithError(groups.error().c_str());
            return;
        }
        std::size_t listed = 0;
        for (const auto& group : *groups) {
            // The database may hold other schemas; only those made by this run count towards the
            // total.
            if (group.name.starts_with("list_bench_")) {
                listed += group.tables.size();
            }
        }
        // Checked in each round, so a listing that is cut short fails the benchmark instead of
        // passing as a fast one.
        if (listed != SCHEMAS * TABLES_PER_SCHEMA) {
            state.SkipWithError("the listing missed tables");
            return;
        }
        benchmark::DoNotOptimize(groups);
    }
    state.counters["tables"] = SCHEMAS * TABLES_PER_SCHEMA;
}

// Uses the same connection and execute path as the setup, so the gap to the listing is the
// catalogue query and its rows.
void BM_SelectOne(benchmark::State& state, const db::DbConnection* connection) {
    for (auto _ : state) {
        auto one = db::execute_query(std::nullopt, *connection, "SELECT 1", {});
        if (!one) {
            state.SkipWithError(one.error().text.c_str());
            return;
        }
        benchmark::DoNotOptimize(one);
    }
}

}  // namespace

// The benchmarks need an open connection as an argument, so they are registered at run time, once
// the tables exist.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* url = std::getenv("QL_TEST_PG_URL");
    // No server means nothing to measure, which ends the run with status 0; a failed connection or
    // setup below returns 1.
    if (url == nullptr || *url == '\0') {
        fmt::print(stderr, "QL_TEST_PG_URL is not set: no PostgreSQL server to list\n");
        return 0;
    }
    // Declared before the connection so that it outlives it.
    ql::base::Runtime runtime;
    std::string error;
    auto connection = open(runtime, url, error);
    if (!connection) {
        fmt::print(stderr, "cannot connect: {}\n", error);
        return 1;
    }
    if (auto created = db::execute_query(std::nullopt, *connection, create_sql(), {}); !created) {
        fmt::print(stderr, "cannot create the tables: {}\n", created.error().text);
        return 1;
    }
    // The pointer goes into the registered benchmark, so `connection` must stay in place and open
    // until RunSpecifiedBenchmarks returns.
    benchmark::RegisterBenchmark("BM_ListTables", BM_ListTables, &*connection)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SelectOne", BM_SelectOne, &*connection)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A failed drop is only reported: the measurements are already printed, and the next run's
    // setup drops the schemas anyway.
    if (auto dropped = db::execute_query(std::nullopt, *connection, drop_sql(), {}); !dropped) {
        fmt::print(stderr, "cannot drop the tables: {}\n", dropped.error().text);
    }
    db::close_connection(std::move(*connection));
    return 0;
}
