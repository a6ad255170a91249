// Reading 1,000,000 rows of 10 mixed columns from an SQLite file through the engine's
// execute (probe, statement, cell texts into a QueryResult), beside a bare sqlite3_step
// loop that touches every value of the same query: the cost of our text conversion and
// storage. The held QueryResult's heap use is reported as counters.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/db/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using ql::engine::db::SqliteConnection;
using ql::engine::db::SqliteConnectOptions;
using ql::engine::records::QueryResult;

// Sets both the number of rows generated and the item count behind the reported rates, so the two
// cannot drift apart.
constexpr int ROWS = 1'000'000;
constexpr const char* QUERY = "SELECT * FROM bench";

bool fill_database(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // sqlite3_open usually hands back a handle even on failure, and it has to be closed;
        // closing null does nothing.
        sqlite3_close(db);
        return false;
    }
    // The recursive part adds 1 while x is below ROWS, so x runs from 1 to exactly ROWS. A single
    // INSERT means a single transaction, without which a million rows would take far longer. Row 2
    // gets qty 14, price 0.5, 'name-2', maybe 2, day 2024-01-03 and flag 0; odd rows have NULL in
    // maybe.
    const std::string sql =
        "CREATE TABLE bench (id INTEGER PRIMARY KEY, qty INTEGER, price REAL, name TEXT, code VARCHAR(30), "
        "payload BLOB, maybe INTEGER, day DATE, flag BOOLEAN, ratio DOUBLE);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(ROWS) +
        ") INSERT INTO bench SELECT x, x * 7, x * 0.25, 'name-' || x, printf('%030d', x), "
        "x'0102030405060708', "
        "CASE WHEN x % 2 THEN NULL ELSE x END, date('2024-01-01', '+' || (x % 365) || ' days'), x % 2, "
        "x / 3.0 FROM c;";
    // sqlite3_exec runs the two statements in order and stops at the first error, so a failed
    // CREATE also gives false.
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

void bm_execute(benchmark::State& state, const std::string& path) {
    auto opened = SqliteConnection::open(SqliteConnectOptions{path}, {});
    if (!opened) {
        state.SkipWithError(opened.error().text.c_str());
        return;
    }
    // A reference into `opened`, which therefore has to stay alive until the function ends.
    SqliteConnection& conn = **opened;
    std::size_t held_bytes = 0;
    std::size_t cells = 0;
    std::size_t text_bytes = 0;
    for (auto _ : state) {
        const auto info = mallinfo2();
        // glibc counts blocks from its arenas in uordblks and large blocks mapped on their own in
        // hblkhd. A big result may use both, so the two are added.
        const std::size_t before = info.uordblks + info.hblkhd;
        auto result = conn.execute(QUERY, std::nullopt, {});
        if (!result) {
            state.SkipWithError(result.error().text.c_str());
            return;
        }
        // Read while the result is still alive, so the difference is what it holds and not what
        // was used in passing. The result is freed at the end of each iteration, before the next
        // first reading.
        const auto after = mallinfo2();
        held_bytes = after.uordblks + after.hblkhd - before;
        cells = result->rows.size() * result->rows.width();
        text_bytes = result->rows.text_bytes();
        benchmark::DoNotOptimize(result->rows.size());
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
    state.counters["result_MiB"] = static_cast<double>(held_bytes) / (1024.0 * 1024.0);
    state.counters["text_MiB"] = static_cast<double>(text_bytes) / (1024.0 * 1024.0);
    // Heap bytes beyond the text itself, spread over the cells: 240 million bytes held with 160
    // million of text over 10 million cells would be 8 per cell. The test avoids a division by
    // zero when no iteration has filled the values.
    state.counters["overhead_B_per_cell"] =
        cells == 0 ? 0.0 : static_cast<double>(held_bytes - text_bytes) / static_cast<double>(cells);
}

void bm_bare_step(benchmark::State& state, const std::string& path) {
    sqlite3* db = nullptr;
    // The connection stays on one thread, so NOMUTEX can spare SQLite's locking on each call.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        state.SkipWithError("cannot open the bench database");
        return;
    }
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        // Prepared inside the timed loop, so that the cost of compiling the query is included as
        // it is in the engine's execute.
        sqlite3_prepare_v2(db, QUERY, -1, &statement, nullptr);
        // The sum gives each value a use, so that the reads cannot be optimised away. Being
        // unsigned, it may wrap without harm.
        std::uint64_t touched = 0;
        const int width = sqlite3_column_count(statement);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < width; ++i) {
                switch (sqlite3_column_type(statement, i)) {
                    case SQLITE_INTEGER:
                        touched += static_cast<std::uint64_t>(sqlite3_column_int64(statement, i));
                        break;
                    case SQLITE_FLOAT:
                        // Converting a negative double to unsigned is undefined; price and ratio
                        // are both positive here, as x starts at 1.
                        touched += static_cast<std::uint64_t>(sqlite3_column_double(statement, i));
                        break;
                    case SQLITE_TEXT:
                        // Reading the first byte touches the text itself and not only its pointer.
                        // The length is asked for after the text, so it is that of the UTF-8 form.
                        touched += sqlite3_column_text(statement, i)[0];
                        touched += static_cast<std::uint64_t>(sqlite3_column_bytes(statement, i));
                        break;
                    case SQLITE_BLOB:
                        benchmark::DoNotOptimize(sqlite3_column_blob(statement, i));
                        touched += static_cast<std::uint64_t>(sqlite3_column_bytes(statement, i));
                        break;
                    // NULL values land here, which in this table are those of `maybe` in the
                    // 500,000 odd rows.
                    default:
                        break;
                }
            }
        }
        sqlite3_finalize(statement);
        benchmark::DoNotOptimize(touched);
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
    sqlite3_close(db);
}

// The same loop asking SQLite for every value as text (numbers converted by SQLite itself):
// the floor for a client whose cells are text.
void bm_bare_text(benchmark::State& state, const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        state.SkipWithError("cannot open the bench database");
        return;
    }
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, QUERY, -1, &statement, nullptr);
        std::uint64_t touched = 0;
        const int width = sqlite3_column_count(statement);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < width; ++i) {
                // For a number this call makes SQLite convert the value and keep the text inside
                // the statement, valid until the next step. Asking for the length afterwards gives
                // the bytes of that text.
                const unsigned char* text = sqlite3_column_text(statement, i);
                touched += static_cast<std::uint64_t>(sqlite3_column_bytes(statement, i));
                // A NULL comes back as a null pointer with length 0, so the first byte is read
                // only when there is one.
                touched += text != nullptr ? text[0] : 0;
            }
        }
        sqlite3_finalize(statement);
        benchmark::DoNotOptimize(touched);
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
    sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = (fs::temp_directory_path() / "ql-sqlite-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own buffer; from
    // here on `dir` holds the real name.
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = (fs::path(dir) / "bench.db").string();
    if (!fill_database(path)) {
        std::fprintf(stderr, "cannot build the bench database\n");
        fs::remove_all(dir);
        return 1;
    }
    // Registered at run time because the path exists only now. Each benchmark is handed the path,
    // and all read the same file, which is built once.
    benchmark::RegisterBenchmark("sqlite_execute_1M_rows", bm_execute, path)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("sqlite_bare_text_1M_rows", bm_bare_text, path)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite_bare_step_1M_rows", bm_bare_step, path)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    // Takes the benchmark flags out of the arguments, such as a filter on the names registered
    // above, and must come before the run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Each benchmark closes its connection before it returns, so the database file is no longer
    // open when the directory is deleted.
    fs::remove_all(dir);
    return 0;
}
