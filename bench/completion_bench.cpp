// Completion at the end of a 200 KB console against a schema of 2,000 tables and 20,000
// columns, and highlighting the same console, beside a bare byte pass over its text
// (the least any request that must find its statement can cost).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/sql/completion.hpp"
#include "engine/sql/lexer.hpp"

namespace {

using namespace ql::engine::sql;

constexpr std::size_t CONSOLE_BYTES = 200 * 1024;
constexpr int TABLES = 2000;
constexpr int COLUMNS_PER_TABLE = 10;

// Many statements with strings, comments and nesting, as a long-lived console holds.
std::string big_console() {
    std::string text;
    // Stops at the first whole statement that reaches the size, so the text runs over by less than
    // one statement.
    for (int i = 0; text.size() < CONSOLE_BYTES; ++i) {
        // Two of the three semicolons in each statement stand inside a string and a comment, so
        // only the last one ends it. The factors 7 and 13 spread the tables: i = 300 reads
        // s0.t300, t100 and t1900.
        text += fmt::format(
            "SELECT a.c0, b.c1, count(*) FROM s{}.t{} a JOIN t{} b ON a.c0 = b.c2 -- join {}\n"
            "WHERE a.c3 = 'it''s; fine' AND b.c4 IN (SELECT c5 FROM t{} WHERE c6 > {}) /* note; */\n"
            "GROUP BY a.c0, b.c1 ORDER BY 3 DESC;\n",
            i % 10, i % TABLES, (i * 7) % TABLES, i, (i * 13) % TABLES, i);
    }
    return text;
}

// The callback in schema holds a pointer to this object, so the object must stay where it was
// built: a copy's callback would still read the columns of the first one.
struct BigSchema {
    std::unordered_map<std::string, std::vector<CompletionColumn>> columns;
    CompletionSchema schema;

    BigSchema() {
        for (int t = 0; t < TABLES; ++t) {
            const std::string name = fmt::format("t{}", t);
            // Even tables are listed bare and odd ones with a schema: 42 gives "t42", 43 gives
            // "s3.t43". The column map is keyed by the bare name in both cases.
            schema.table_names.push_back(t % 2 == 0 ? name : fmt::format("s{}.{}", t % 10, name));
            std::vector<CompletionColumn>& list = columns[name];
            for (int c = 0; c < COLUMNS_PER_TABLE; ++c) {
                list.push_back({fmt::format("c{}", c), "integer", std::nullopt, c == 0});
            }
        }
        // Looks up by the bare name alone, so "t17" finds its columns although it is listed as
        // "s7.t17". An unknown table gives an empty list, not nullopt. A hit returns a copy of the
        // ten columns, and that copy is part of the measured time.
        schema.columns_of = [this](const TableRef& ref) -> std::optional<std::vector<CompletionColumn>> {
            const auto it = columns.find(ref.name);
            return it == columns.end() ? std::vector<CompletionColumn>{} : it->second;
        };
    }
};

// Builds the schema and the text before the timed loop, then completes with the cursor at the very
// end, right after the tail. The tail starts a statement of its own, since the console ends with a
// semicolon and a line break.
void run_completion(benchmark::State& state, std::string_view tail) {
    const BigSchema big;
    const std::string text = big_console() + std::string(tail);
    std::size_t items = 0;
    for (auto _ : state) {
        const CompletionOutcome outcome = complete_sql(text, text.size(), big.schema);
        items = outcome.items.size();
        benchmark::DoNotOptimize(items);
    }
    // The item count of the last iteration; a zero here shows that the time was spent on a request
    // that offered nothing.
    state.counters["items"] = static_cast<double>(items);
    // Counted over the whole text, so the bytes per second compare directly with
    // BM_BaselineByteScan.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CompleteColumnsAfterAlias(benchmark::State& state) {
    run_completion(state, "SELECT * FROM t17 x JOIN s3.t43 y ON x.c1 = y.");
}
BENCHMARK(BM_CompleteColumnsAfterAlias)->Unit(benchmark::kMicrosecond);

void BM_CompleteColumnsInWhere(benchmark::State& state) {
    // The cursor stands after the closed subquery, where x and y are in scope and t8 no longer is.
    run_completion(state,
                   "SELECT * FROM t17 x JOIN s3.t43 y ON x.c1 = y.c1 WHERE x.c2 > (SELECT 1 FROM t8) AND c");
}
BENCHMARK(BM_CompleteColumnsInWhere)->Unit(benchmark::kMicrosecond);

void BM_CompleteEveryTable(benchmark::State& state) {
    // No letter of a name is typed yet, so nothing narrows the 2,000 tables.
    run_completion(state, "SELECT * FROM t1 JOIN ");
}
BENCHMARK(BM_CompleteEveryTable)->Unit(benchmark::kMicrosecond);

void BM_HighlightConsole(benchmark::State& state) {
    const std::string text = big_console();
    for (auto _ : state) {
        std::vector<SqlTextToken> tokens = sql_tokens(text);
        // Without this use of the result the compiler could drop the work being timed.
        benchmark::DoNotOptimize(tokens.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HighlightConsole)->Unit(benchmark::kMicrosecond);

// The same tokens without a copy of each slice.
void BM_TokenizeConsole(benchmark::State& state) {
    const std::string text = big_console();
    for (auto _ : state) {
        std::vector<SqlToken> tokens = sql_tokenize(text);
        benchmark::DoNotOptimize(tokens.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeConsole)->Unit(benchmark::kMicrosecond);

// The floor: one pass over the bytes that finds the semicolons, and nothing else.
void BM_BaselineByteScan(benchmark::State& state) {
    const std::string text = big_console();
    for (auto _ : state) {
        auto count = std::count(text.begin(), text.end(), ';');
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BaselineByteScan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
