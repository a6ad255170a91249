// The lexer and the statement splitter run on every keystroke of a console; their floor is
// SQLite's own completeness scanner (sqlite3_complete) walking the same text once.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "engine/sql/lexer.hpp"
#include "engine/sql/statements.hpp"

namespace {

// About 10 MiB of script mixing quoted text, comments, dollar bodies and accented words.
std::string make_script() {
    // Semicolons stand inside a string, a comment, a quoted name and a dollar body, so a splitter
    // that looked only for the character would cut in the wrong places. The doubled quote in It''s
    // must not end its string either.
    const std::string chunk =
        "INSERT INTO articles (id, title, body) VALUES (42, 'It''s here; really', 'ligne déjà vue; fin');\n"
        "-- a comment; with a semicolon\n"
        "SELECT a, b, \"Col;1\" FROM public.t WHERE x = 'q' /* block; comment */ ORDER BY a;\n"
        "CREATE FUNCTION f() RETURNS int AS $$ BEGIN; RETURN 1; END; $$ LANGUAGE plpgsql;\n"
        "UPDATE t SET price = price * 1.2, note = 'été' WHERE id IN (1, 2, 3);\n";
    std::string script;
    // Whole chunks are appended, so the script ends on a finished statement and exceeds 10,485,760
    // bytes by less than one chunk.
    while (script.size() < (10U << 20U)) {
        script += chunk;
    }
    return script;
}

void BM_SqliteComplete(benchmark::State& state) {
    const std::string script = make_script();
    for (auto _ : state) {
        // The scanner reads up to a terminating NUL, which c_str() provides.
        benchmark::DoNotOptimize(sqlite3_complete(script.c_str()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_SqliteComplete);

void BM_Tokenize(benchmark::State& state) {
    const std::string script = make_script();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ql::engine::sql::sql_tokenize(script));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_Tokenize);

// No database type is passed here, so the splitter runs with its default rules.
void BM_SplitStatements(benchmark::State& state) {
    const std::string script = make_script();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ql::engine::sql::split_statements(script));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_SplitStatements);

// The script is the same as in the run above, so a difference between the two comes from the MySQL
// rules alone.
void BM_SplitStatementsMySql(benchmark::State& state) {
    const std::string script = make_script();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ql::engine::sql::split_statements(script, ql::engine::config::DbType::MySQL));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_SplitStatementsMySql);

void BM_SplitGoBatches(benchmark::State& state) {
    // This script needs GO on lines of its own, once with a repeat count, and a semicolon inside
    // an N'' string.
    std::string script;
    while (script.size() < (1U << 20U)) {
        script +=
            "INSERT INTO [dbo].[T] ([Name]) VALUES (N'déjà; vu'); -- note\nGO\n/* x */ SELECT 1;\nGO 2\n";
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ql::engine::sql::split_go_batches(script));
    }
    // A rate in bytes stays comparable with the other benchmarks although this script is a tenth
    // of their size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_SplitGoBatches);

}  // namespace

BENCHMARK_MAIN();
