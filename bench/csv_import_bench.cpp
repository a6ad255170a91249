// CSV import of a million rows into PostgreSQL, MariaDB and SQLite, from a file without
// the key column and from one that carries it (into an empty table, and onto the rows it
// holds already), next to each server's own loader reading the same file in the same run:
// COPY … FROM STDIN through libpq, LOAD DATA LOCAL INFILE on a bare connection that allows
// it (the program's own connections never do), and the sqlite3 shell's .import. Rounds
// alternate between our import and the loader; every figure is the median of the rounds,
// rss_growth_mb the largest growth of resident memory during one of our imports and
// rss_peak_mb the largest resident size of the whole process meanwhile.
//
// For PostgreSQL onto the rows it holds, pg_update_s is the server's own UPDATE … FROM of
// the same rows staged in a temporary table, timed alone: the floor of any road that
// updates them.
//
// QL_BENCH_IMPORT_ROWS sets the rows of the files (1,000,000), QL_BENCH_ROUNDS the rounds (3).
#include <libpq-fe.h>
#include <mysql.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/services/export_import.hpp"
#include "gui/worker/table_jobs.hpp"
#include "transfer_bench_support.hpp"

// posix_spawnp takes the child's environment explicitly, so the sqlite3 shell is handed this
// process's own.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ql::engine;
using config::DbType;
using Clock = std::chrono::steady_clock;

// A variable that is set but holds no number counts as 0 and not as the fallback, because strtoull
// returns 0 when it finds no digits. The fallback applies only when env_text gives nothing.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const auto text = ql::bench::env_text(name);
    return text ? std::strtoull(text->c_str(), nullptr, 10) : fallback;
}

// Read anew on each call. The files and the row counts expected of the imports both come from
// here, so the variable must not change while the program runs.
std::uint64_t file_rows() { return env_number("QL_BENCH_IMPORT_ROWS", 1'000'000); }
// At least one round, even when the variable says 0: the medians and the ratio are taken from one
// figure per round and need a figure to work on.
int rounds() { return static_cast<int>(std::max<std::uint64_t>(1, env_number("QL_BENCH_ROUNDS", 3))); }

// The process id keeps two runs at the same time apart, and each call within one run gives the
// same path. main creates the directory before anything is written to it and removes it at the
// end.
fs::path work_dir() {
    return fs::temp_directory_path() / ("ql-csv-import-bench-" + std::to_string(::getpid()));
}
fs::path plain_file() { return work_dir() / "plain.csv"; }
fs::path keyed_file() { return work_dir() / "keyed.csv"; }

// Both files, written by main: a header and the rows of five columns (quotes included),
// the second with the key column first.
void write_files() {
    // An ofstream creates the file but not its directory, so work_dir() has to exist by now.
    std::ofstream plain(plain_file(), std::ios::binary);
    std::ofstream keyed(keyed_file(), std::ios::binary);
    plain << "a,b,c,d,e\n";
    keyed << "id,a,b,c,d,e\n";
    const std::uint64_t rows = file_rows();
    std::string line;
    // For i = 1 the plain line is 1,"name, 1",2.500000,text 1,"q""1" and the keyed one is the same
    // with 2, in front. Field b holds a comma and e a doubled quote, so a reader has to honour the
    // quoting to get five fields. Keys run from 1 to the number of rows without gaps or repeats,
    // which the primary key of the keyed table needs.
    for (std::uint64_t i = 0; i < rows; ++i) {
        line = std::to_string(i) + ",\"name, " + std::to_string(i) + "\"," + std::to_string(static_cast<double>(i) * 2.5) +
               ",text " + std::to_string(i) + ",\"q\"\"" + std::to_string(i) + "\"\n";
        plain << line;
        keyed << (i + 1) << ',' << line;
    }
}

// Says which file is read and what the table holds before our import. Both keyed shapes read the
// same file into the same columns; only KeyedExisting fills the table first, so that every key in
// the file meets a row.
enum class Shape { Plain, KeyedNew, KeyedExisting };

struct Case {
    DbType type;
    Shape shape;
    std::string table_options;  // after the column list, as ENGINE=MyISAM
};

// The paths are built once and live until the program ends, so callers may hold on to the
// reference.
[[nodiscard]] const fs::path& file_of(Shape shape) {
    static const fs::path plain = plain_file();
    static const fs::path keyed = keyed_file();
    return shape == Shape::Plain ? plain : keyed;
}

// One name for every benchmark of the process, so each drops the table before creating it and
// again when it finishes. The process id keeps runs that share a server from touching each other's
// table.
std::string table_name() { return "ql_import_bench_" + std::to_string(::getpid()); }

// Empty when a server's configuration cannot be had, which the callers report as a skipped
// benchmark. SQLite needs no server and so has a configuration in every case.
std::optional<config::ConnectionConfig> config_of(DbType type) {
    if (type == DbType::SQLite) {
        config::ConnectionConfig config;
        config.name = "bench";
        config.db_type = type;
        // mode=rwc opens the file for reading and writing and creates it when it is not there.
        // NativeLoader gives the shell the same bench.db without this suffix; the two paths must
        // go on naming one file, or the shell would import into a database without the table.
        config.database = (work_dir() / "bench.db").string() + "?mode=rwc";
        return config;
    }
    return ql::bench::server_config(type == DbType::Postgres ? "QL_TEST_PG" : "QL_TEST_MYSQL", type);
}

// The server's own loader, on a connection of its own.
class NativeLoader {
public:
    // Sets up only the member that the type needs. An error text belongs to the connection that is
    // closed on return, so it is copied into a string first.
    static std::expected<NativeLoader, std::string> open(DbType type, const config::ConnectionConfig& config) {
        NativeLoader loader;
        loader.type_ = type;
        if (type == DbType::Postgres) {
            loader.pg_ = ql::bench::pg_connect(config);
            if (PQstatus(loader.pg_.get()) != CONNECTION_OK) {
                return std::unexpected(std::string(PQerrorMessage(loader.pg_.get())));
            }
        } else if (type == DbType::MySQL) {
            loader.my_.reset(mysql_init(nullptr));
            // Only this benchmark's own connection lets the client send a local file.
            unsigned int allow = 1;
            // Has to come before mysql_real_connect, since the client announces this ability while
            // it connects. Without it LOAD DATA LOCAL is refused.
            mysql_optionsv(loader.my_.get(), MYSQL_OPT_LOCAL_INFILE, &allow);
            if (mysql_real_connect(loader.my_.get(), config.host.value_or("").c_str(),
                                   config.username.value_or("").c_str(), config.password.value_or("").c_str(),
                                   config.database.c_str(), config.port.value_or(3306), nullptr, 0) == nullptr) {
                return std::unexpected(std::string(mysql_error(loader.my_.get())));
            }
        } else {
            loader.sqlite_path_ = (work_dir() / "bench.db").string();
        }
        return loader;
    }

    // Returns only when the rows are in the table or the load has failed, so callers can time the
    // call. The table must exist with its columns in the order of the file, because fields are
    // matched by position and the header is skipped.
    std::expected<void, std::string> load(const fs::path& file, const std::string& table) {
        if (type_ == DbType::Postgres) {
            return ql::bench::pg_copy_file(pg_.get(), table, file);
        }
        if (type_ == DbType::MySQL) {
            // The empty ESCAPED BY makes a backslash an ordinary character, as it is in CSV, while
            // a doubled quote inside a quoted field still reads as one quote. IGNORE 1 LINES
            // passes over the header, which would otherwise be read as a row.
            const std::string sql = "LOAD DATA LOCAL INFILE '" + file.string() + "' INTO TABLE " + table +
                                    " FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' "
                                    "LINES TERMINATED BY '\\n' IGNORE 1 LINES";
            if (mysql_query(my_.get(), sql.c_str()) != 0) {
                return std::unexpected(std::string(mysql_error(my_.get())));
            }
            return {};
        }
        // The table exists already, and then .import takes the first line for data; --skip 1
        // leaves the header out.
        const std::string command = ".import --csv --skip 1 " + file.string() + " " + table;
        std::vector<std::string> args{"sqlite3", "-bail", sqlite_path_, command};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not change or go away before the
        // spawn. The array has to end with a null pointer.
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t child = 0;
        // Looks for sqlite3 along PATH. The time of a SQLite load therefore includes starting the
        // shell and opening the database.
        if (posix_spawnp(&child, "sqlite3", nullptr, nullptr, argv.data(), environ) != 0) {
            return std::unexpected(std::string("the sqlite3 shell is missing (scripts/setup installs it)"));
        }
        // Waiting makes the load complete before the clock is read and collects the child. A shell
        // ended by a signal has no exit code, so WIFEXITED is asked before WEXITSTATUS.
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return std::unexpected(std::string("sqlite3 .import failed"));
        }
        return {};
    }

    // PostgreSQL's own update of the table's rows from the file: the rows copied into a
    // temporary table, then one UPDATE … FROM it, timed alone. What updating a million
    // rows costs the server however the rows get there.
    std::expected<double, std::string> update_from(const fs::path& file, const std::string& table) {
        // Fit for statements that return no rows, since those end in PGRES_COMMAND_OK. The result
        // is freed on either way out, and the error text is copied at once because the next
        // command on the connection replaces it.
        const auto exec = [&](const std::string& sql) -> std::expected<void, std::string> {
            std::unique_ptr<PGresult, decltype(&PQclear)> done(PQexec(pg_.get(), sql.c_str()), &PQclear);
            if (PQresultStatus(done.get()) != PGRES_COMMAND_OK) {
                return std::unexpected(std::string(PQerrorMessage(pg_.get())));
            }
            return {};
        };
        // LIKE copies the column names and types but not the primary key, so staging the rows
        // builds no index.
        if (auto made = exec("CREATE TEMPORARY TABLE ql_bench_rows (LIKE " + table + ")"); !made) {
            return std::unexpected(made.error());
        }
        if (auto copied = ql::bench::pg_copy_file(pg_.get(), "ql_bench_rows", file); !copied) {
            return std::unexpected(copied.error());
        }
        const auto start = Clock::now();
        auto updated = exec("UPDATE " + table + " AS t SET a = s.a, b = s.b, c = s.c, d = s.d, e = s.e "
                            "FROM ql_bench_rows AS s WHERE t.id = s.id");
        // The clock is read before the drop. The temporary table lasts as long as the connection,
        // which serves every round, so without the drop the next CREATE would find the name taken.
        // The outcome of the UPDATE is looked at only afterwards, so that a failed one is cleaned
        // up after as well.
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        (void)exec("DROP TABLE ql_bench_rows");
        if (!updated) {
            return std::unexpected(updated.error());
        }
        return took;
    }

private:
    // Decides which of the members below is in use; the other handles stay null, and a unique_ptr
    // does not call its deleter for null. The handles also make the loader movable but not
    // copyable, so each connection is closed once.
    DbType type_ = DbType::Postgres;
    std::unique_ptr<PGconn, decltype(&PQfinish)> pg_{nullptr, &PQfinish};
    std::unique_ptr<MYSQL, decltype(&mysql_close)> my_{nullptr, &mysql_close};
    // SQLite has no handle here: the shell opens the file by this path for each load.
    std::string sqlite_path_;
};

// The steady clock is not moved by changes to the system time, so a difference cannot come out
// negative.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs all rounds of one case. Our import goes through connection and the loader through its own;
// both see the same table, which is made anew before each timed load. Any failure marks the case
// as skipped with its message and returns at once, so no figures come from a load that went wrong.
void BM_CsvImport(benchmark::State& state, Case c) {
    auto config = config_of(c.type);
    if (!config) {
        state.SkipWithError("test server variables are not set");
        return;
    }
    // Declared before the connection that is opened with it, and so destroyed after it.
    ql::base::Runtime runtime{0, 2};
    auto connection = db::connect(std::nullopt, *config, {}, runtime);
    if (!connection) {
        state.SkipWithError(connection.error().text.c_str());
        return;
    }
    auto native = NativeLoader::open(c.type, *config);
    if (!native) {
        state.SkipWithError(native.error().c_str());
        return;
    }
    const std::string table = table_name();
    const bool keyed = c.shape != Shape::Plain;
    const std::string text_type = c.type == DbType::SQLite ? "TEXT" : "VARCHAR(64)";
    // The columns stand in the order of the file's header, which the native loaders rely on. The
    // key column is there exactly when the file carries one.
    const std::string create = "CREATE TABLE " + table + " (" + (keyed ? "id INTEGER PRIMARY KEY, " : "") +
                               "a INTEGER, b " + text_type + ", c DOUBLE PRECISION, d " + text_type + ", e " +
                               text_type + ")" + c.table_options;
    // Leaves an empty table. On failure it has already reported the error, so callers only return.
    const auto reset = [&]() -> bool {
        for (const std::string& sql : {"DROP TABLE IF EXISTS " + table, create}) {
            if (auto done = db::execute_query(std::nullopt, *connection, sql, {}); !done) {
                state.SkipWithError(done.error().text.c_str());
                return false;
            }
        }
        return true;
    };
    const fs::path& file = file_of(c.shape);
    const std::uint64_t rows = file_rows();
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> server_updates;
    double rss_growth = 0;
    double rss_peak = 0;
    // Registered with one iteration, so this loop runs once and the rounds are counted inside it.
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            if (!reset()) {
                return;
            }
            // Puts the same rows in beforehand, outside the clock, so that our import finds each
            // of its keys taken and has to update.
            if (c.shape == Shape::KeyedExisting) {
                if (auto loaded = native->load(file, table); !loaded) {
                    state.SkipWithError(loaded.error().c_str());
                    return;
                }
            }
            {
                // Lives only in this block, so the loader's work in the rest of the round is not
                // counted as our memory.
                ql::bench::RssPeak rss;
                const auto start = Clock::now();
                auto imported = services::import_csv_file(*connection, file, table, {});
                // The clock stops before the result is checked.
                ours.push_back(seconds_since(start));
                rss_growth = std::max(rss_growth, rss.growth_mb());
                rss_peak = std::max(rss_peak, rss.peak_mb());
                // With 1,000,000 rows, KeyedExisting must report 1,000,000 updated and 0 inserted,
                // the other shapes 0 updated and 1,000,000 inserted. A fast import that lost rows
                // or took the wrong road is thereby rejected, not measured.
                const std::uint64_t expected_updates = c.shape == Shape::KeyedExisting ? rows : 0;
                if (!imported || !imported->errors.empty() || imported->updated != expected_updates ||
                    imported->updated + imported->inserted != rows) {
                    // The import's own failure comes first, then the first error it collected;
                    // "wrong counts" is left for an import that reported no error but whose
                    // numbers do not add up.
                    state.SkipWithError(imported ? (imported->errors.empty() ? std::string("wrong counts")
                                                                              : imported->errors.front())
                                                       .c_str()
                                                 : imported.error().c_str());
                    return;
                }
            }
            if (c.type == DbType::Postgres && c.shape == Shape::KeyedExisting) {
                // On a table just loaded, as our import finds it.
                if (!reset()) {
                    return;
                }
                if (auto loaded = native->load(file, table); !loaded) {
                    state.SkipWithError(loaded.error().c_str());
                    return;
                }
                auto took = native->update_from(file, table);
                if (!took) {
                    state.SkipWithError(took.error().c_str());
                    return;
                }
                server_updates.push_back(*took);
            }
            // The table still holds rows from the step before. With a key column the loader would
            // run into duplicates, and without one it would append to a full table. For
            // KeyedExisting, too, native_s is thus the time into an empty table, not onto existing
            // rows.
            if (!reset()) {
                return;
            }
            const auto start = Clock::now();
            if (auto loaded = native->load(file, table); !loaded) {
                state.SkipWithError(loaded.error().c_str());
                return;
            }
            theirs.push_back(seconds_since(start));
        }
        // With manual time this is the figure the library prints for the case; the time of the
        // resets and of the loader stays out of it.
        state.SetIterationTime(ql::bench::median(ours));
    }
    state.counters["ours_s"] = ql::bench::median(ours);
    state.counters["native_s"] = ql::bench::median(theirs);
    // Above 1 our import is the slower one: 3 s against 2 s gives 1.5.
    state.counters["ratio"] = ql::bench::median(ours) / ql::bench::median(theirs);
    // Filled only for PostgreSQL onto existing rows, so the other cases do not show the counter.
    if (!server_updates.empty()) {
        state.counters["pg_update_s"] = ql::bench::median(server_updates);
    }
    state.counters["rss_growth_mb"] = rss_growth;
    state.counters["rss_peak_mb"] = rss_peak;
    state.counters["rows"] = static_cast<double>(rows);
    (void)db::execute_query(std::nullopt, *connection, "DROP TABLE IF EXISTS " + table, {});
    db::close_connection(std::move(*connection));
}

// The window's folder import (the worker job the import dialog starts) of one table from
// the same file, on PostgreSQL, next to COPY: the road the window takes, with its memory.
void BM_WindowFolderImport(benchmark::State& state, Shape shape) {
    auto config = config_of(DbType::Postgres);
    if (!config) {
        state.SkipWithError("test server variables are not set");
        return;
    }
    ql::base::Runtime runtime{0, 2};
    auto connected = db::connect(std::nullopt, *config, {}, runtime);
    auto native = NativeLoader::open(DbType::Postgres, *config);
    if (!connected || !native) {
        state.SkipWithError("cannot connect");
        return;
    }
    // The job takes the connection as a shared pointer, while the resets here go on using the same
    // one between the jobs.
    auto connection = std::make_shared<db::DbConnection>(std::move(*connected));
    const std::string table = table_name();
    const bool keyed = shape != Shape::Plain;
    const std::string create = "CREATE TABLE " + table + " (" + (keyed ? "id INTEGER PRIMARY KEY, " : "") +
                               "a INTEGER, b VARCHAR(64), c DOUBLE PRECISION, d VARCHAR(64), e VARCHAR(64))";
    const auto reset = [&]() -> bool {
        for (const std::string& sql : {"DROP TABLE IF EXISTS " + table, create}) {
            if (auto done = db::execute_query(std::nullopt, *connection, sql, {}); !done) {
                state.SkipWithError(done.error().text.c_str());
                return false;
            }
        }
        return true;
    };
    // The folder holds the file under the table's name, as an export would leave it.
    const fs::path folder = work_dir() / "window";
    fs::create_directories(folder);
    std::error_code ignored;
    // The shapes share one table name and so one link path. create_symlink fails when the path
    // exists, so the link of the shape before goes first; remove deletes the link and leaves the
    // CSV file it points to. Linking also spares a copy of a large file.
    fs::remove(folder / (table + ".csv"), ignored);
    fs::create_symlink(file_of(shape), folder / (table + ".csv"));
    const std::uint64_t rows = file_rows();
    std::vector<double> ours;
    std::vector<double> theirs;
    double rss_growth = 0;
    double rss_peak = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            if (!reset()) {
                return;
            }
            if (shape == Shape::KeyedExisting) {
                if (auto loaded = native->load(file_of(shape), table); !loaded) {
                    state.SkipWithError(loaded.error().c_str());
                    return;
                }
            }
            {
                // Made anew each round and declared before the job that sends into it, so it
                // outlives the job.
                ql::base::Channel<ql::gui::worker::WorkerEvent> channel;
                auto job = ql::gui::worker::job_import_csv(connection, "bench", folder, {{"", table}}, 1,
                                                          channel.sender(), {});
                ql::bench::RssPeak rss;
                const auto start = Clock::now();
                // A default stop token can never ask for a stop, so the job runs to its end.
                auto event = job(std::stop_token{});
                ours.push_back(seconds_since(start));
                rss_growth = std::max(rss_growth, rss.growth_mb());
                rss_peak = std::max(rss_peak, rss.peak_mb());
                const auto* done = std::get_if<ql::gui::worker::TransferDone>(&event);
                // get_if gives null when the job ended with another kind of event. The tests run
                // left to right, so the result is read only once it is known to be there.
                if (done == nullptr || !done->result || !done->result->errors.empty() || done->result->rows != rows) {
                    state.SkipWithError(done != nullptr && done->result && !done->result->errors.empty()
                                            ? done->result->errors.front().c_str()
                                            : "the import did not take every row");
                    return;
                }
            }
            if (!reset()) {
                return;
            }
            const auto start = Clock::now();
            if (auto loaded = native->load(file_of(shape), table); !loaded) {
                state.SkipWithError(loaded.error().c_str());
                return;
            }
            theirs.push_back(seconds_since(start));
        }
        state.SetIterationTime(ql::bench::median(ours));
    }
    state.counters["ours_s"] = ql::bench::median(ours);
    state.counters["native_s"] = ql::bench::median(theirs);
    state.counters["ratio"] = ql::bench::median(ours) / ql::bench::median(theirs);
    state.counters["rss_growth_mb"] = rss_growth;
    state.counters["rss_peak_mb"] = rss_peak;
    (void)db::execute_query(std::nullopt, *connection, "DROP TABLE IF EXISTS " + table, {});
    db::close_connection(std::move(*connection));
}

// Must run after Initialize and before RunSpecifiedBenchmarks. One fixed iteration keeps the
// library from repeating whole sets of rounds to reach its minimum time, and manual time makes it
// report the median that the body sets.
void register_all() {
    struct Named {
        const char* name;
        Case c;
    };
    // The two MariaDB engines differ only in the table options; both go through DbType::MySQL and
    // the same loader.
    const std::vector<Named> cases{
        {"postgres/plain", {DbType::Postgres, Shape::Plain, ""}},
        {"postgres/keyed_new", {DbType::Postgres, Shape::KeyedNew, ""}},
        {"postgres/keyed_existing", {DbType::Postgres, Shape::KeyedExisting, ""}},
        {"mariadb_innodb/plain", {DbType::MySQL, Shape::Plain, " ENGINE=InnoDB"}},
        {"mariadb_innodb/keyed_new", {DbType::MySQL, Shape::KeyedNew, " ENGINE=InnoDB"}},
        {"mariadb_innodb/keyed_existing", {DbType::MySQL, Shape::KeyedExisting, " ENGINE=InnoDB"}},
        {"mariadb_myisam/plain", {DbType::MySQL, Shape::Plain, " ENGINE=MyISAM"}},
        {"mariadb_myisam/keyed_new", {DbType::MySQL, Shape::KeyedNew, " ENGINE=MyISAM"}},
        {"mariadb_myisam/keyed_existing", {DbType::MySQL, Shape::KeyedExisting, " ENGINE=MyISAM"}},
        {"sqlite/plain", {DbType::SQLite, Shape::Plain, ""}},
        {"sqlite/keyed_new", {DbType::SQLite, Shape::KeyedNew, ""}},
        {"sqlite/keyed_existing", {DbType::SQLite, Shape::KeyedExisting, ""}},
    };
    for (const Named& named : cases) {
        benchmark::RegisterBenchmark((std::string("BM_CsvImport/") + named.name).c_str(), BM_CsvImport, named.c)
            ->Unit(benchmark::kSecond)
            ->Iterations(1)
            ->UseManualTime();
    }
    for (const auto& [name, shape] : {std::pair{"plain", Shape::Plain}, std::pair{"keyed_new", Shape::KeyedNew},
                                      std::pair{"keyed_existing", Shape::KeyedExisting}}) {
        benchmark::RegisterBenchmark((std::string("BM_WindowFolderImport/postgres/") + name).c_str(),
                                     BM_WindowFolderImport, shape)
            ->Unit(benchmark::kSecond)
            ->Iterations(1)
            ->UseManualTime();
    }
}

}  // namespace

// A main of its own, because the files have to be written once before any benchmark runs.
// Initialize comes first and takes the library's flags out of argv. The final removal uses an
// error code, so a failure to clean up does not throw.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fs::create_directories(work_dir());
    write_files();
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return 0;
}
