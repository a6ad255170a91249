// The Redis console and key transfer on the test server: KEYS * as the console's SCAN loop
// over 1,000,000 keys (redis-cli --scan over as many keys is in redis_bench), LRANGE of a 10,000,000-element list under the
// console's row limit (time and peak memory growth), and exporting 100,000 keys of mixed
// types to JSON Lines then importing them into an empty database (keys/s, byte-identical file).
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/nosql/redis/redis.hpp"

namespace {

namespace redis = ql::engine::nosql::redis;

// Databases of the test server these benchmarks own.
constexpr std::uint8_t KEYS_DB = 10;
// Each data set keeps a database of its own because reuse is judged by DBSIZE alone and a mismatch
// ends in FLUSHDB. Two sets in one database would erase each other on every run.
constexpr std::uint8_t LIST_DB = 9;
constexpr std::uint8_t EXPORT_DB = 8;
// Flushed before each round and again after the last one, so unlike the other three it keeps no
// data between runs.
constexpr std::uint8_t IMPORT_DB = 7;

// A variable set to the empty string counts as unset, so callers only have to test for null.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// On null the state is already marked as skipped, and the caller has to return before it enters
// its timing loop.
redis::RedisHandlePtr handle_or_skip(benchmark::State& state, std::uint8_t db) {
    if (env("QL_TEST_REDIS_PORT") == nullptr) {
        state.SkipWithError("QL_TEST_REDIS_PORT is not set");
        return nullptr;
    }
    redis::RedisParams params;
    params.client.host = "127.0.0.1";
    params.client.port = static_cast<std::uint16_t>(std::atoi(env("QL_TEST_REDIS_PORT")));
    if (const char* pw = env("QL_TEST_REDIS_PASSWORD")) {
        params.client.password = pw;
    }
    params.client.db = db;
    return std::make_shared<redis::RedisHandle>(std::move(params), db);
}

// On Linux ru_maxrss is in kilobytes and is a high-water mark that never falls. The difference of
// two readings therefore shows only growth past the earlier peak: work that stays below it reports
// 0.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Reached only once the port variable is known to be set, so a refused connection ends the whole
// process instead of skipping one benchmark.
redis::ManagedRedisConnection connection(const redis::RedisHandlePtr& h, std::uint8_t db) {
    auto c = redis::redis_connection(h, db);
    if (!c) {
        std::abort();
    }
    return *c;
}

// A failed command reads as 0 keys, which matches none of the expected counts and so leads to a
// refill.
std::int64_t dbsize(redis::ManagedRedisConnection& c) {
    auto size = c.command({"DBSIZE"}, {});
    return size ? size->integer : 0;
}

// Fills a database once with `count` keys made by `make` (pipelines of 1,000 commands).
template <typename Make>
void ensure(redis::ManagedRedisConnection& c, std::int64_t count, Make make) {
    // Only the number of keys is compared, not their contents. After a change to what `make`
    // writes with the same count, the old data stays in use until the database is flushed by hand.
    if (dbsize(c) == count) {
        return;
    }
    (void)c.command({"FLUSHDB"}, {});
    std::vector<redis::RedisCommand> batch;
    for (std::int64_t i = 0; i < count; ++i) {
        // `make` appends to the batch itself and has to create exactly one new key per index, or
        // the count will not match on the next run and the fill is repeated.
        make(i, batch);
        if (batch.size() >= 1000) {
            if (!c.pipeline(batch, {})) {
                std::abort();
            }
            batch.clear();
        }
    }
    // Sends the remainder when the count is no multiple of 1,000: 2,500 commands go out as two
    // full pipelines and one of 500.
    if (!batch.empty() && !c.pipeline(batch, {})) {
        std::abort();
    }
}

void BM_ConsoleKeysStar(benchmark::State& state) {
    auto h = handle_or_skip(state, KEYS_DB);
    if (!h) {
        return;
    }
    auto c = connection(h, KEYS_DB);
    ensure(c, 1'000'000, [](std::int64_t i, auto& batch) { batch.push_back({"SET", fmt::format("key:{}", i), "v"}); });
    // Read after the fill, so that memory used for building the pipelines is part of the baseline
    // and not of the growth.
    const double before = peak_rss_mb();
    std::size_t rows = 0;
    for (auto _ : state) {
        // Scope and connection slot are made anew in each iteration, so no run starts from what
        // the previous one left in them.
        std::string scope = std::to_string(KEYS_DB);
        std::optional<redis::ConsoleConnection> slot;
        // The limit of 2,000,000 rows is twice the number of keys, so it does not cut the listing
        // short.
        auto got = redis::redis_execute_command(*h, slot, "KEYS *", scope, 2'000'000);
        if (!got) {
            state.SkipWithError(got.error().c_str());
            return;
        }
        rows = got->grid.rows.size();
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["peak_rss_growth_mb"] = peak_rss_mb() - before;
}
// Real time is needed here because most of the work is waiting for the server, which this
// process's CPU time would not show.
BENCHMARK(BM_ConsoleKeysStar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ConsoleLrange10M(benchmark::State& state) {
    auto h = handle_or_skip(state, LIST_DB);
    if (!h) {
        return;
    }
    auto c = connection(h, LIST_DB);
    // The whole list is a single key, so a filled database has a DBSIZE of 1. The length of the
    // list is not looked at.
    if (dbsize(c) != 1) {
        (void)c.command({"FLUSHDB"}, {});
        std::vector<redis::RedisCommand> batch;
        // 1,000 chunks of 10,000 elements give the 10,000,000. The values run on across chunks:
        // chunk 3 with i = 5 pushes "30005".
        for (int chunk = 0; chunk < 1000; ++chunk) {
            redis::RedisCommand push{"RPUSH", "big"};
            for (int i = 0; i < 10'000; ++i) {
                push.push_back(std::to_string(chunk * 10'000 + i));
            }
            batch.push_back(std::move(push));
            // Ten pushes make a pipeline of 100,000 elements. 1,000 chunks divide evenly by ten,
            // so nothing is left over after the loop; other numbers would need a last send as in
            // ensure.
            if (batch.size() == 10) {
                if (!c.pipeline(batch, {})) {
                    std::abort();
                }
                batch.clear();
            }
        }
    }
    const double before = peak_rss_mb();
    for (auto _ : state) {
        std::string scope = std::to_string(LIST_DB);
        std::optional<redis::ConsoleConnection> slot;
        auto got = redis::redis_execute_command(*h, slot, "LRANGE big 0 -1", scope, 1000);
        // Exactly 1,000 rows and the truncated flag together show that the limit was what ended
        // the result. A shorter list would fail here instead of giving a flattering time.
        if (!got || got->grid.rows.size() != 1000 || !got->grid.truncated) {
            state.SkipWithError("LRANGE failed");
            return;
        }
    }
    state.counters["peak_rss_growth_mb"] = peak_rss_mb() - before;
}
BENCHMARK(BM_ConsoleLrange10M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ExportImport100k(benchmark::State& state) {
    auto h = handle_or_skip(state, EXPORT_DB);
    if (!h) {
        return;
    }
    auto c = connection(h, EXPORT_DB);
    ensure(c, 100'000, [](std::int64_t i, auto& batch) {
        const std::string key = fmt::format("k:{}", i);
        // The types take turns by index: 100,000 keys give 16,667 each for cases 0 to 3 and 16,666
        // each for the last two.
        switch (i % 6) {
            case 0: batch.push_back({"SET", key, fmt::format("value {}", i)}); break;
            case 1: batch.push_back({"RPUSH", key, "a", "b", "c"}); break;
            case 2: batch.push_back({"SADD", key, "m1", "m2"}); break;
            case 3: batch.push_back({"ZADD", key, "1", "a", "2.5", "b"}); break;
            case 4: batch.push_back({"HSET", key, "f", "v", "g", "w"}); break;
            // The entry id is given as 1-1 because an id chosen by the server would depend on its
            // clock and differ from one fill to the next.
            default: batch.push_back({"XADD", key, "1-1", "n", "v"}); break;
        }
    });
    const auto export_db = [&](std::uint8_t db) {
        auto keys = redis::redis_scan_all_keys(h, db, "*");
        // SCAN promises no order, so the keys are sorted to let two databases with the same
        // content export to the same bytes.
        std::ranges::sort(*keys);
        auto exported = redis::redis_export_keys(h, db, *keys, redis::TransferFormat::JsonLines);
        return exported ? std::move(exported->text) : std::string();
    };
    auto target = connection(h, IMPORT_DB);
    bool identical = true;
    double export_s = 0;
    double import_s = 0;
    for (auto _ : state) {
        (void)target.command({"FLUSHDB"}, {});
        // The clock starts after the flush, so emptying the target counts in neither rate.
        auto t0 = std::chrono::steady_clock::now();
        const std::string file = export_db(EXPORT_DB);
        auto t1 = std::chrono::steady_clock::now();
        // Parsing lies between t1 and t2, so the import rate covers it as well as the writes,
        // which go out key by key.
        auto records = redis::parse_redis_import(file, redis::TransferFormat::JsonLines);
        for (auto& record : *records) {
            if (!record ||
                !redis::redis_write_keys(h, IMPORT_DB, record->key, std::move(record->value), record->ttl, false)) {
                state.SkipWithError("import failed");
                return;
            }
        }
        // Taken before the second export, which only serves the comparison and must not slow the
        // import rate.
        auto t2 = std::chrono::steady_clock::now();
        identical = export_db(IMPORT_DB) == file;
        export_s += std::chrono::duration<double>(t1 - t0).count();
        import_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double runs = static_cast<double>(state.iterations());
    // Keys of all iterations over their summed seconds: one run with 2 s of export gives 50,000
    // keys/s.
    state.counters["export_keys_per_s"] = 100'000 * runs / export_s;
    state.counters["import_keys_per_s"] = 100'000 * runs / import_s;
    state.counters["identical_after_round_trip"] = identical ? 1 : 0;
    (void)target.command({"FLUSHDB"}, {});
}
BENCHMARK(BM_ExportImport100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
