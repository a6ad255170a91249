// Loading the structure of a wide table (500 columns, 50 indexes, 50 foreign keys): the
// four catalogue reads run at once, set against one SELECT 1 round trip on the same
// connection and against the same four reads one after another.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "engine/db/columns.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/indexes.hpp"
#include "engine/db/references.hpp"
#include "engine/db/structure.hpp"
#include "engine/db/url.hpp"

namespace {

using namespace ql::engine;

// The count includes id, so the other columns run from c0 to c498.
constexpr int COLUMNS = 500;
// The last index covers c98 and c99. Raising this count needs 2 * i + 1 to stay within the columns
// created.
constexpr int INDEXES = 50;
// Must not exceed INDEXES, or some keys would have no index that starts with their column.
constexpr int KEYS = 50;

// One database under test. An empty connection means the server cannot be used, and error then
// holds the reason that its benchmarks report when they are skipped.
struct Server {
    const char* variable;
    config::DbType type;
    std::string table;
    std::optional<db::DbConnection> connection;
    std::string error;
};

// Turns a URL into a connection. On failure it returns nothing and leaves the reason in error,
// whether the URL did not parse or the server refused.
std::optional<db::DbConnection> open(ql::base::Runtime& runtime, config::DbType type, const std::string& url,
                                     std::string& error) {
    auto parsed = db::parse_connection_url(url);
    if (!parsed) {
        error = parsed.error();
        return std::nullopt;
    }
    config::ConnectionConfig config;
    config.name = "structure-bench";
    config.db_type = type;
    config.host = parsed->host;
    config.port = parsed->port;
    config.username = parsed->username;
    config.password = parsed->password;
    config.database = parsed->database.value_or("");
    // No TLS, so the measured round trips carry no encryption work.
    config.ssl_mode = config::SslMode::Disable;
    auto connection = db::connect(std::nullopt, config, {}, runtime);
    if (!connection) {
        error = connection.error().text;
        return std::nullopt;
    }
    return std::move(*connection);
}

// Runs one statement for its effect and writes error only on failure. The message quotes at most
// 60 characters of the SQL, since the CREATE TABLE for the wide table runs to thousands.
bool run(const db::DbConnection& connection, const std::string& sql, std::string& error) {
    auto done = db::execute_query(std::nullopt, connection, sql, {});
    if (!done) {
        error = fmt::format("{}: {}", sql.substr(0, 60), done.error().text);
    }
    return static_cast<bool>(done);
}

// The wide table: index i covers (c{2i}, c{2i+1}) and foreign key i uses c{2i}, so MariaDB
// needs no index of its own for the keys (InnoDB allows 64 per table).
bool create_tables(const Server& server, std::string& error) {
    // Leftovers of an earlier run go first, then the parent is created before the wide table,
    // whose foreign keys refer to it. The first failure stops the work and leaves what was already
    // created to the caller.
    const bool pg = server.type == config::DbType::Postgres;
    const auto& connection = *server.connection;
    if (pg) {
        // On PostgreSQL both tables live in a schema of their own, so one CASCADE removes them
        // together. On MariaDB a name prefix takes the place of the schema.
        if (!run(connection, "DROP SCHEMA IF EXISTS structure_bench CASCADE", error) ||
            !run(connection, "CREATE SCHEMA structure_bench", error)) {
            return false;
        }
    } else if (!run(connection, "DROP TABLE IF EXISTS structure_bench_wide, structure_bench_parent", error)) {
        return false;
    }
    const std::string parent = pg ? "structure_bench.parent" : "structure_bench_parent";
    if (!run(connection, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY)", parent), error)) {
        return false;
    }
    std::string create = fmt::format("CREATE TABLE {} (id INT PRIMARY KEY", server.table);
    // COLUMNS - 1 because id is already in the statement: 499 columns here make 500 in all.
    for (int i = 0; i < COLUMNS - 1; ++i) {
        create += fmt::format(", c{} INT", i);
    }
    // Every second column carries a key: fk0 is on c0, fk1 on c2, and fk49 on c98.
    for (int i = 0; i < KEYS; ++i) {
        create += fmt::format(", CONSTRAINT fk{} FOREIGN KEY (c{}) REFERENCES {} (id)", i, 2 * i, parent);
    }
    if (!run(connection, create + ")", error)) {
        return false;
    }
    // At this point InnoDB has already made an implicit index for each foreign key. It drops that
    // one when an explicit index starting with the same column arrives, which is why index i must
    // begin with c{2i}. PostgreSQL makes no index for a foreign key.
    for (int i = 0; i < INDEXES; ++i) {
        if (!run(connection,
                 fmt::format("CREATE INDEX ix{} ON {} (c{}, c{})", i, server.table, 2 * i, 2 * i + 1),
                 error)) {
            return false;
        }
    }
    return true;
}

// Also serves after a half-finished create_tables, hence IF EXISTS and the ignored errors. The
// wide table is named before the parent it refers to.
void drop_tables(const Server& server) {
    std::string ignored;
    if (server.type == config::DbType::Postgres) {
        (void)run(*server.connection, "DROP SCHEMA IF EXISTS structure_bench CASCADE", ignored);
    } else {
        (void)run(*server.connection, "DROP TABLE IF EXISTS structure_bench_wide, structure_bench_parent",
                  ignored);
    }
}

// Prepared once per process and per server; the tables stay until the process ends.
class Fixture {
public:
    // The first call connects to both servers and creates their tables. Later calls return the
    // same object, which is destroyed at normal process exit.
    static Fixture& get() {
        static Fixture fixture;  // the benchmark process's own set-up, not session state
        return fixture;
    }
    Server& postgres() { return postgres_; }
    Server& mariadb() { return mariadb_; }

    // The tables are dropped while the connection is still open. A server that was never prepared
    // is passed over.
    ~Fixture() {
        for (Server* server : {&postgres_, &mariadb_}) {
            if (server->connection) {
                drop_tables(*server);
                db::close_connection(std::move(*server->connection));
            }
        }
    }

private:
    // The servers are prepared independently, so one that is absent does not keep the other from
    // being measured.
    Fixture() {
        prepare(postgres_);
        prepare(mariadb_);
    }
    void prepare(Server& server) {
        const char* url = std::getenv(server.variable);
        // A variable set to an empty string counts as not set.
        if (url == nullptr || *url == '\0') {
            server.error = fmt::format("{} is not set", server.variable);
            return;
        }
        server.connection = open(runtime_, server.type, url, server.error);
        // If the tables cannot be made, the partial ones are dropped and the connection is
        // cleared, so that server_for sees the server as unusable and reports the error kept here.
        if (server.connection && !create_tables(server, server.error)) {
            drop_tables(server);
            server.connection.reset();
        }
    }

    // Declared before the servers, because members are destroyed in reverse order and the
    // connections were opened on this runtime.
    ql::base::Runtime runtime_;
    Server postgres_{"QL_TEST_PG_URL", config::DbType::Postgres, "structure_bench.wide", {}, {}};
    Server mariadb_{"QL_TEST_MYSQL_URL", config::DbType::MySQL, "structure_bench_wide", {}, {}};
};

// Picks the server from the benchmark's argument. A null result means the run is already marked as
// skipped and the caller has to return at once. Callers use it before their timing loop, so the
// set-up done by the first call is not measured.
Server* server_for(benchmark::State& state) {
    Server& server = state.range(0) == 0 ? Fixture::get().postgres() : Fixture::get().mariadb();
    if (!server.connection) {
        state.SkipWithError(server.error.c_str());
        return nullptr;
    }
    state.SetLabel(state.range(0) == 0 ? "PostgreSQL" : "MariaDB");
    return &server;
}

void BM_SelectOne(benchmark::State& state) {
    Server* server = server_for(state);
    if (server == nullptr) {
        return;
    }
    for (auto _ : state) {
        auto result = db::execute_query(std::nullopt, *server->connection, "SELECT 1", {});
        if (!result) {
            state.SkipWithError(result.error().text.c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
}

// Each round reads the columns from the server too, as an uncached load does.
void BM_StructureConcurrent(benchmark::State& state) {
    Server* server = server_for(state);
    if (server == nullptr) {
        return;
    }
    // The captured pointer stays valid because the server belongs to the static fixture.
    const db::ColumnsLoader read_columns = [server] {
        return db::fetch_columns(*server->connection, server->table, {});
    };
    for (auto _ : state) {
        db::StructureParts parts = db::load_structure_parts(read_columns, *server->connection, server->table, {});
        // One index more than INDEXES is expected, because the primary key has its own: 50 + 1 =
        // 51. referenced_by is checked only for success, since no table created here refers to the
        // wide one.
        if (!parts.columns || !parts.indexes || !parts.foreign_keys || !parts.referenced_by ||
            parts.columns->size() != COLUMNS || parts.indexes->size() != INDEXES + 1 ||
            parts.foreign_keys->size() != KEYS) {
            state.SkipWithError("the structure did not load whole");
            return;
        }
        benchmark::DoNotOptimize(parts);
    }
}

void BM_StructureOneAfterAnother(benchmark::State& state) {
    Server* server = server_for(state);
    if (server == nullptr) {
        return;
    }
    // Each read starts after the one before has returned, so a round costs the sum of the four
    // waits.
    const auto& connection = *server->connection;
    for (auto _ : state) {
        auto columns = db::fetch_columns(connection, server->table, {});
        auto indexes = db::fetch_indexes(connection, server->table, {});
        auto keys = db::fetch_foreign_keys(connection, server->table, {});
        auto references = db::fetch_referencing_keys(connection, server->table, {});
        if (!columns || !indexes || !keys || !references) {
            state.SkipWithError("a catalogue read failed");
            return;
        }
        benchmark::DoNotOptimize(columns);
        benchmark::DoNotOptimize(references);
    }
}

// Argument 0: PostgreSQL, 1: MariaDB.
BENCHMARK(BM_SelectOne)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Real time, because most of a round is spent waiting for the server, which CPU time would leave
// out.
BENCHMARK(BM_StructureConcurrent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StructureOneAfterAnother)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
