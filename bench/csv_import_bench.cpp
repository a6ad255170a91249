// CSV import of 100,000 rows into PostgreSQL and MariaDB, one bound statement a row on one
// connection, next to each server's bulk loader reading the same file: COPY … FROM STDIN
// through libpq, and LOAD DATA LOCAL INFILE on a bare connection that allows it (the
// program's own connections never do).
#include <libpq-fe.h>
#include <mysql.h>

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/services/export_import.hpp"
#include "transfer_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ql::engine;

constexpr int ROWS = 100'000;

std::string table_name(config::DbType type) {
    return std::string("xfer_bench_import_") + (type == config::DbType::Postgres ? "pg_" : "my_") +
           std::to_string(::getpid());
}

// The one file every run reads, written by main: a header and ROWS rows of five columns,
// quotes included.
fs::path csv_file() {
    return fs::temp_directory_path() / ("ql-csv-import-bench-" + std::to_string(::getpid()) + ".csv");
}

void write_csv_file() {
    std::ofstream out(csv_file(), std::ios::binary);
    out << "a,b,c,d,e\n";
    for (int i = 0; i < ROWS; ++i) {
        out << i << ",\"name, " << i << "\"," << i * 2.5 << ",text " << i << ",\"q\"\"" << i << "\"\n";
    }
}

std::optional<config::ConnectionConfig> config_of(config::DbType type) {
    return type == config::DbType::Postgres ? ql::bench::server_config("QL_TEST_PG", type)
                                            : ql::bench::server_config("QL_TEST_MYSQL", type);
}

// A fresh empty table before each run.
bool reset_table(const db::DbConnection& connection, config::DbType type, benchmark::State& state) {
    for (const std::string& sql :
         {"DROP TABLE IF EXISTS " + table_name(type),
          "CREATE TABLE " + table_name(type) +
              " (a INTEGER, b VARCHAR(64), c DOUBLE PRECISION, d VARCHAR(64), e VARCHAR(64))"}) {
        auto done = db::execute_query(std::nullopt, connection, sql, {});
        if (!done) {
            state.SkipWithError(done.error().text.c_str());
            return false;
        }
    }
    return true;
}

void BM_CsvImportBound(benchmark::State& state, config::DbType type) {
    auto config = config_of(type);
    if (!config) {
        state.SkipWithError("test server variables are not set");
        return;
    }
    ql::base::Runtime runtime{0, 2};
    auto connection = db::connect(std::nullopt, *config, {}, runtime);
    if (!connection) {
        state.SkipWithError(connection.error().text.c_str());
        return;
    }
    const fs::path file = csv_file();
    for (auto _ : state) {
        state.PauseTiming();
        if (!reset_table(*connection, type, state)) {
            break;
        }
        state.ResumeTiming();
        auto imported = services::import_csv_file(*connection, file, table_name(type), {});
        if (!imported || !imported->errors.empty()) {
            state.SkipWithError(imported ? imported->errors.front().c_str() : imported.error().c_str());
            break;
        }
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * ROWS, benchmark::Counter::kIsRate);
    (void)db::execute_query(std::nullopt, *connection, "DROP TABLE IF EXISTS " + table_name(type), {});
    db::close_connection(std::move(*connection));
}

void BM_PgCopyFromStdin(benchmark::State& state) {
    auto config = config_of(config::DbType::Postgres);
    if (!config) {
        state.SkipWithError("QL_TEST_PG_HOST is not set");
        return;
    }
    ql::base::Runtime runtime{0, 2};
    auto connection = db::connect(std::nullopt, *config, {}, runtime);
    const std::string conninfo =
        "host=" + config->host.value_or("") + " port=" + std::to_string(config->port.value_or(5432)) +
        " user=" + config->username.value_or("") + " password=" + config->password.value_or("") +
        " dbname=" + config->database + " sslmode=disable";
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
    if (!connection || PQstatus(conn.get()) != CONNECTION_OK) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string table = table_name(config::DbType::Postgres);
    std::vector<char> chunk(1 << 16);
    for (auto _ : state) {
        state.PauseTiming();
        if (!reset_table(*connection, config::DbType::Postgres, state)) {
            break;
        }
        state.ResumeTiming();
        const std::string sql = "COPY " + table + " FROM STDIN WITH CSV HEADER";
        std::unique_ptr<PGresult, decltype(&PQclear)> started(PQexec(conn.get(), sql.c_str()), &PQclear);
        std::FILE* in = std::fopen(csv_file().c_str(), "rb");
        std::size_t got = 0;
        while ((got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0) {
            PQputCopyData(conn.get(), chunk.data(), static_cast<int>(got));
        }
        std::fclose(in);
        PQputCopyEnd(conn.get(), nullptr);
        while (PGresult* rest = PQgetResult(conn.get())) {
            if (PQresultStatus(rest) != PGRES_COMMAND_OK) {
                state.SkipWithError(PQresultErrorMessage(rest));
            }
            PQclear(rest);
        }
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * ROWS, benchmark::Counter::kIsRate);
    (void)db::execute_query(std::nullopt, *connection, "DROP TABLE IF EXISTS " + table, {});
    db::close_connection(std::move(*connection));
}

void BM_MariaDbLoadDataLocal(benchmark::State& state) {
    auto config = config_of(config::DbType::MySQL);
    if (!config) {
        state.SkipWithError("QL_TEST_MYSQL_HOST is not set");
        return;
    }
    ql::base::Runtime runtime{0, 2};
    auto connection = db::connect(std::nullopt, *config, {}, runtime);
    std::unique_ptr<MYSQL, decltype(&mysql_close)> bare(mysql_init(nullptr), &mysql_close);
    // Only this benchmark's own connection lets the client send a local file.
    unsigned int allow = 1;
    mysql_optionsv(bare.get(), MYSQL_OPT_LOCAL_INFILE, &allow);
    if (!connection ||
        mysql_real_connect(bare.get(), config->host.value_or("").c_str(),
                           config->username.value_or("").c_str(), config->password.value_or("").c_str(),
                           config->database.c_str(), config->port.value_or(3306), nullptr, 0) == nullptr) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string table = table_name(config::DbType::MySQL);
    for (auto _ : state) {
        state.PauseTiming();
        if (!reset_table(*connection, config::DbType::MySQL, state)) {
            break;
        }
        state.ResumeTiming();
        const std::string sql = "LOAD DATA LOCAL INFILE '" + csv_file().string() + "' INTO TABLE " + table +
                                " FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' "
                                "LINES TERMINATED BY '\\n' IGNORE 1 LINES";
        if (mysql_query(bare.get(), sql.c_str()) != 0) {
            state.SkipWithError(mysql_error(bare.get()));
            break;
        }
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * ROWS, benchmark::Counter::kIsRate);
    (void)db::execute_query(std::nullopt, *connection, "DROP TABLE IF EXISTS " + table, {});
    db::close_connection(std::move(*connection));
}

BENCHMARK_CAPTURE(BM_CsvImportBound, postgres, config::DbType::Postgres)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_PgCopyFromStdin)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CsvImportBound, mariadb, config::DbType::MySQL)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_MariaDbLoadDataLocal)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    write_csv_file();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove(csv_file(), ignored);
    return 0;
}
