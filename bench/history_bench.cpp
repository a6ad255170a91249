// The history's hot path when the window records a run: adding to a full 500-entry list
// and saving it, against writing the same bytes atomically (the save's physical floor).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "engine/services/history.hpp"

namespace {

namespace stdfs = std::filesystem;
using ql::engine::services::History;
using ql::engine::services::HistoryEntry;

// Fills the list through the same add function that is measured, so the entries are in the state
// that function leaves. With an empty path the history serves the benchmarks that never save it.
History full_history(const stdfs::path& path) {
    History history;
    history.path = path;
    for (int i = 0; i < 500; ++i) {
        // The id makes each of the 500 texts different and the time rises by one second per entry,
        // from 1700000000 to 1700000499.
        add_history_entry(history,
                          HistoryEntry{fmt::format("SELECT id, name, total\nFROM orders\nWHERE id = {}", i),
                                       "production", 1700000000U + static_cast<unsigned>(i), 12, true});
    }
    return history;
}

stdfs::path bench_folder() {
    std::string pattern = (stdfs::temp_directory_path() / "ql-history-bench-XXXXXX").string();
    // mkdtemp fills in the name in place. With no folder there is nothing to write to and no
    // benchmark state here to report it, so the process stops.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

void BM_AddToFullHistory(benchmark::State& state) {
    // Built once and kept across the rounds, so each add meets the list as the previous add left
    // it.
    History history = full_history({});
    std::uint64_t n = 0;
    for (auto _ : state) {
        // The counter gives each round a new query text, so no round repeats an entry that is
        // already in the list.
        add_history_entry(history, HistoryEntry{fmt::format("SELECT * FROM t WHERE id = {}", n++),
                                                "production", 1700000000, 3, true});
        benchmark::DoNotOptimize(history.entries.back());
    }
}
BENCHMARK(BM_AddToFullHistory);

void BM_SerialiseFullHistory(benchmark::State& state) {
    // Constant, so each round serialises the same 500 entries; this is the part of a save that
    // needs no disk.
    const History history = full_history({});
    for (auto _ : state) {
        benchmark::DoNotOptimize(ql::engine::services::history_to_json(history));
    }
}
BENCHMARK(BM_SerialiseFullHistory);

void BM_AddAndSaveFullHistory(benchmark::State& state) {
    const stdfs::path folder = bench_folder();
    // save_history receives only the history, so the target file has to be set here as its path.
    History history = full_history(folder / "history.json");
    std::uint64_t n = 0;
    for (auto _ : state) {
        add_history_entry(history, HistoryEntry{fmt::format("SELECT * FROM t WHERE id = {}", n++),
                                                "production", 1700000000, 3, true});
        // The add and the save are timed together, as one recorded run. A failure leaves the loop
        // by break, so the folder is still removed below.
        if (!save_history(history)) {
            state.SkipWithError("save failed");
            break;
        }
    }
    stdfs::remove_all(folder);
}
BENCHMARK(BM_AddAndSaveFullHistory)->Unit(benchmark::kMicrosecond);

// The floor: the same bytes through the same atomic write, with nothing to serialise.
void BM_WriteAtomicSameBytes(benchmark::State& state) {
    const stdfs::path folder = bench_folder();
    // Serialised before the loop, which leaves only the write in the timing.
    const std::string bytes = ql::engine::services::history_to_json(full_history({}));
    for (auto _ : state) {
        // Each round replaces the same file, as the saving benchmark does, so the two differ by
        // the add and the serialising.
        if (!ql::base::write_atomic(folder / "history.json", bytes)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    stdfs::remove_all(folder);
}
BENCHMARK(BM_WriteAtomicSameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
