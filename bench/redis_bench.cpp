// The Redis engine against its physical limits on the test server: listing every key vs
// redis-cli --scan, key metadata of 5,000 keys in two pipelines vs one PING, reading a
// 1,000,000-element list page by page and a 100 MB string vs redis-cli --raw, the export
// of 100,000 small keys vs a redis-cli DUMP/PTTL pipeline over the same keys, the peak
// memory of writing a 100 MiB string (its reading and showing: gui_nosql_tabs_bench) and of
// the terminal's export of it, and the reply parser's throughput on a recorded reply stream.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "engine/db/connector.hpp"
#include "engine/nosql/redis/redis.hpp"
#include "lib/resp/client.hpp"
#include "lib/resp/reply.hpp"
#include "transfer_bench_support.hpp"
#include "tui/state/app_state.hpp"
#include "tui/actions/transfer.hpp"

namespace {

namespace redis = ql::engine::nosql::redis;

// The benchmarks own these databases of the test server.
constexpr std::uint8_t KEYS_DB = 12;
constexpr std::uint8_t VALUES_DB = 11;
constexpr std::uint8_t EXPORT_DB = 14;
constexpr std::size_t EXPORT_KEYS = 100'000;
constexpr std::size_t BIG = 100 * 1024 * 1024;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

redis::RedisHandlePtr handle(std::uint8_t db) {
    if (env("QL_TEST_REDIS_PORT") == nullptr) {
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

std::string cli(std::uint8_t db, const std::string& args) {
    return fmt::format("redis-cli -h 127.0.0.1 -p {} -a '{}' --no-auth-warning -n {} {} > /dev/null",
                       env("QL_TEST_REDIS_PORT"), env("QL_TEST_REDIS_PASSWORD") ? env("QL_TEST_REDIS_PASSWORD") : "",
                       db, args);
}

// The handle of `db`, or none after marking the benchmark skipped.
redis::RedisHandlePtr handle_or_skip(benchmark::State& state, std::uint8_t db) {
    auto h = handle(db);
    if (!h) {
        state.SkipWithError("QL_TEST_REDIS_PORT is not set");
    }
    return h;
}

// Times one redis-cli run per iteration.
void time_cli(benchmark::State& state, std::uint8_t db, const std::string& args) {
    const std::string command = cli(db, args);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("redis-cli failed");
            return;
        }
    }
}

void run(const redis::RedisHandlePtr& h, std::uint8_t db, const std::vector<redis::RedisCommand>& commands) {
    auto c = redis::redis_connection(h, db);
    if (!c || !c->pipeline(commands, {})) {
        std::abort();
    }
}

// 1,000,000 keys in KEYS_DB, made once.
void ensure_keys(const redis::RedisHandlePtr& h) {
    auto c = redis::redis_connection(h, KEYS_DB);
    auto size = c->command({"DBSIZE"}, {});
    if (size && size->integer == 1'000'000) {
        return;
    }
    run(h, KEYS_DB, {{"FLUSHDB"}});
    std::vector<redis::RedisCommand> batch;
    for (int chunk = 0; chunk < 100; ++chunk) {
        redis::RedisCommand mset{"MSET"};
        for (int i = 0; i < 10'000; ++i) {
            mset.push_back(fmt::format("user:{}:{}", chunk, i));
            mset.emplace_back("v");
        }
        batch.push_back(std::move(mset));
    }
    run(h, KEYS_DB, batch);
}

void ensure_values(const redis::RedisHandlePtr& h) {
    auto c = redis::redis_connection(h, VALUES_DB);
    auto len = c->command({"LLEN", "list"}, {});
    if (len && len->integer == 1'000'000) {
        return;
    }
    run(h, VALUES_DB, {{"FLUSHDB"}});
    std::vector<redis::RedisCommand> batch;
    for (int chunk = 0; chunk < 100; ++chunk) {
        redis::RedisCommand push{"RPUSH", "list"};
        for (int i = 0; i < 10'000; ++i) {
            push.push_back(fmt::format("element-{}-{}", chunk, i));
        }
        batch.push_back(std::move(push));
    }
    batch.push_back({"SET", "big", std::string(100 * 1024 * 1024, 'x')});
    run(h, VALUES_DB, batch);
}

void BM_RedisScanAllKeys(benchmark::State& state) {
    auto h = handle_or_skip(state, KEYS_DB);
    if (!h) {
        return;
    }
    ensure_keys(h);
    for (auto _ : state) {
        auto keys = redis::redis_scan_all_keys(h, KEYS_DB, "*");
        if (!keys || keys->size() != 1'000'000) {
            state.SkipWithError("wrong key count");
            return;
        }
    }
}
BENCHMARK(BM_RedisScanAllKeys)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// redis-cli 7.0 has no --count: its --scan pages with the server's default COUNT.
void BM_RedisCliScan(benchmark::State& state) {
    auto h = handle_or_skip(state, KEYS_DB);
    if (!h) {
        return;
    }
    ensure_keys(h);
    time_cli(state, KEYS_DB, "--scan");
}
BENCHMARK(BM_RedisCliScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The floor: the same SCAN … COUNT 1000 loop on a bare connection, keys only counted.
void BM_RespScanLoop(benchmark::State& state) {
    auto h = handle_or_skip(state, KEYS_DB);
    if (!h) {
        return;
    }
    ensure_keys(h);
    auto settings = h->params.client;
    auto c = ql::resp::Connection::open(settings);
    for (auto _ : state) {
        std::size_t count = 0;
        std::string cursor = "0";
        do {
            auto reply = (*c)->command({"SCAN", cursor, "MATCH", "*", "COUNT", "1000"});
            if (!reply || reply->elements.size() != 2) {
                state.SkipWithError("SCAN failed");
                return;
            }
            cursor = reply->elements[0].text;
            count += reply->elements[1].elements.size();
        } while (cursor != "0");
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_RespScanLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RedisKeyMetadata5000(benchmark::State& state) {
    auto h = handle_or_skip(state, KEYS_DB);
    if (!h) {
        return;
    }
    ensure_keys(h);
    std::vector<std::string> keys;
    for (int i = 0; i < 5000; ++i) {
        keys.push_back(fmt::format("user:{}:{}", i % 100, i));
    }
    auto c = redis::redis_connection(h, KEYS_DB);
    for (auto _ : state) {
        auto infos = redis::redis_key_metadata(*c, *h, keys);
        if (!infos || infos->size() != keys.size()) {
            state.SkipWithError("metadata failed");
            return;
        }
    }
}
BENCHMARK(BM_RedisKeyMetadata5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RedisPing(benchmark::State& state) {
    auto h = handle_or_skip(state, KEYS_DB);
    if (!h) {
        return;
    }
    auto c = redis::redis_connection(h, KEYS_DB);
    for (auto _ : state) {
        if (!c->command({"PING"}, {})) {
            state.SkipWithError("PING failed");
            return;
        }
    }
}
BENCHMARK(BM_RedisPing)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RedisReadList1M(benchmark::State& state) {
    auto h = handle_or_skip(state, VALUES_DB);
    if (!h) {
        return;
    }
    ensure_values(h);
    for (auto _ : state) {
        std::uint64_t offset = 0;
        std::size_t read = 0;
        while (true) {
            auto page = redis::redis_read_value(h, VALUES_DB, "list", offset, 10'000);
            if (!page) {
                state.SkipWithError("read failed");
                return;
            }
            read += std::get<redis::ListValue>(page->value).items.size();
            if (!page->has_more) {
                break;
            }
            offset = page->next;
        }
        if (read != 1'000'000) {
            state.SkipWithError("wrong element count");
            return;
        }
    }
}
BENCHMARK(BM_RedisReadList1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RedisCliList1M(benchmark::State& state) {
    auto h = handle_or_skip(state, VALUES_DB);
    if (!h) {
        return;
    }
    ensure_values(h);
    time_cli(state, VALUES_DB, "--raw LRANGE list 0 -1");
}
BENCHMARK(BM_RedisCliList1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RedisReadString100MB(benchmark::State& state) {
    auto h = handle_or_skip(state, VALUES_DB);
    if (!h) {
        return;
    }
    ensure_values(h);
    for (auto _ : state) {
        auto page = redis::redis_read_value(h, VALUES_DB, "big", 0, 1);
        if (!page || std::get<redis::StringValue>(page->value).bytes.size() != 100 * 1024 * 1024) {
            state.SkipWithError("read failed");
            return;
        }
    }
}
BENCHMARK(BM_RedisReadString100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RedisCliString100MB(benchmark::State& state) {
    auto h = handle_or_skip(state, VALUES_DB);
    if (!h) {
        return;
    }
    ensure_values(h);
    time_cli(state, VALUES_DB, "--raw GET big");
}
BENCHMARK(BM_RedisCliString100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 100,000 small keys of every type in EXPORT_DB, made once; their names, sorted.
std::vector<std::string> ensure_export_keys(const redis::RedisHandlePtr& h) {
    auto c = redis::redis_connection(h, EXPORT_DB);
    auto size = c->command({"DBSIZE"}, {});
    if (!size || size->integer != static_cast<std::int64_t>(EXPORT_KEYS)) {
        run(h, EXPORT_DB, {{"FLUSHDB"}});
        std::vector<redis::RedisCommand> batch;
        for (std::size_t i = 0; i < EXPORT_KEYS; ++i) {
            const std::string key = fmt::format("export:{:06}", i);
            switch (i % 10) {
                case 0: batch.push_back({"HSET", key, "name", "ann", "age", "31"}); break;
                case 1: batch.push_back({"RPUSH", key, "a", "b", "c"}); break;
                case 2: batch.push_back({"SADD", key, "x", "y"}); break;
                case 3: batch.push_back({"ZADD", key, "1", "one", "2.5", "two"}); break;
                case 4: batch.push_back({"SET", key, "with expiry", "EX", "100000"}); break;
                default: batch.push_back({"SET", key, fmt::format("value-{}", i)}); break;
            }
            if (batch.size() == 10'000) {
                run(h, EXPORT_DB, batch);
                batch.clear();
            }
        }
        run(h, EXPORT_DB, batch);
    }
    auto keys = redis::redis_scan_all_keys(h, EXPORT_DB, "*");
    std::ranges::sort(*keys);
    return *keys;
}

// The export database's handle and key names, or none after marking the benchmark skipped;
// the keys' rate is counted.
std::optional<std::pair<redis::RedisHandlePtr, std::vector<std::string>>> export_keys_or_skip(benchmark::State& state) {
    auto h = handle_or_skip(state, EXPORT_DB);
    if (!h) {
        return std::nullopt;
    }
    state.counters["keys_per_s"] =
        benchmark::Counter(static_cast<double>(EXPORT_KEYS), benchmark::Counter::kIsIterationInvariantRate);
    return std::pair{h, ensure_export_keys(h)};
}

// The export job's reading and rendering of the keys (JSON Lines), the file left out.
void BM_RedisExport100kKeys(benchmark::State& state) {
    const auto keyed = export_keys_or_skip(state);
    if (!keyed) {
        return;
    }
    const auto& [h, keys] = *keyed;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        auto done = redis::redis_export_keys_to(h, EXPORT_DB, keys, redis::TransferFormat::JsonLines,
                                                [&bytes](std::string_view text) { bytes += text.size(); });
        if (!done || done->written != EXPORT_KEYS) {
            state.SkipWithError("export failed");
            return;
        }
    }
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_RedisExport100kKeys)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same keys one by one as the export read them before: metadata, then the paged
// value reader (which reads the metadata again for each page).
void BM_RedisExport100kKeysOneByOne(benchmark::State& state) {
    const auto keyed = export_keys_or_skip(state);
    if (!keyed) {
        return;
    }
    const auto& [h, keys] = *keyed;
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& key : keys) {
            auto info = redis::redis_key_infos(h, EXPORT_DB, key);
            auto value = redis::redis_read_export(h, EXPORT_DB, key);
            if (!info || !*info || !value || !*value) {
                state.SkipWithError("read failed");
                return;
            }
            bytes += redis::key_dump_to_json_line(redis::KeyDump{key, (*info)->key_type, (*info)->ttl, std::move(**value)}).size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RedisExport100kKeysOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The physical limit: redis-cli sending DUMP and PTTL for each of the same keys as one
// pipeline and reading every reply.
void BM_RedisCliDumpPttlPipeline100kKeys(benchmark::State& state) {
    const auto keyed = export_keys_or_skip(state);
    if (!keyed) {
        return;
    }
    const auto& keys = keyed->second;
    const std::string file = "/tmp/ql-bench-dump-pttl.resp";
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto& key : keys) {
            out << ql::resp::encode_command({"DUMP", key}) << ql::resp::encode_command({"PTTL", key});
        }
    }
    time_cli(state, EXPORT_DB, "--pipe < " + file);
    std::remove(file.c_str());
}
BENCHMARK(BM_RedisCliDumpPttlPipeline100kKeys)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The peak of `work` on the values database, as a multiple of the 100 MiB value.
template <typename Work>
void measure_peak(benchmark::State& state, Work work) {
    auto h = handle_or_skip(state, VALUES_DB);
    if (!h) {
        return;
    }
    ensure_values(h);
    std::size_t peak = 0;
    for (auto _ : state) {
        peak = ql::bench::peak_growth([&] {
            if (auto failed = work(h)) {
                state.SkipWithError(failed);
            }
        });
    }
    state.counters["peak_x_value"] = static_cast<double>(peak) / static_cast<double>(BIG);
}

// Writing a 100 MiB string as the import and the new-key dialog do, the value included.
void BM_RedisBigStringWriteMemory(benchmark::State& state) {
    measure_peak(state, [](const redis::RedisHandlePtr& h) -> const char* {
        redis::StringValue value{std::string(BIG, 'w')};
        const bool ok = redis::redis_write_keys(h, VALUES_DB, "big-written", std::move(value), std::nullopt, true).has_value();
        return ok ? nullptr : "write failed";
    });
}
BENCHMARK(BM_RedisBigStringWriteMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Saving a 100 MiB string edited in the keys tab (SET … KEEPTTL), the edit included.
void BM_RedisBigStringSaveEditMemory(benchmark::State& state) {
    measure_peak(state, [](const redis::RedisHandlePtr& h) -> const char* {
        const std::vector<redis::RedisEdit> edits{redis::edit::SetString{std::string(BIG, 'e')}};
        return redis::redis_apply_edits(h, VALUES_DB, "big-written", edits) ? nullptr : "save failed";
    });
}
BENCHMARK(BM_RedisBigStringSaveEditMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// An import of a JSON Lines file holding a 100 MiB string over a key that exists, refused;
// the file's text included.
void BM_RedisBigStringRefusedImportMemory(benchmark::State& state) {
    measure_peak(state, [](const redis::RedisHandlePtr& h) -> const char* {
        std::string file = R"({"key":"big","type":"string","ttl":null,"value":")";
        file.append(BIG, 'i');
        file += "\"}\n";
        auto report = redis::redis_import_text(h, VALUES_DB, file, redis::TransferFormat::JsonLines, false);
        return report && report->failures.size() == 1 ? nullptr : "the import was not refused";
    });
}
BENCHMARK(BM_RedisBigStringRefusedImportMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The terminal's export of the 100 MiB string to a JSON file, as its transfer dialog runs
// it (the keys streamed to the file); the file's text included.
void BM_TuiRedisBigStringExportMemory(benchmark::State& state) {
    const std::string file = "/tmp/ql-bench-tui-big-export.json";
    measure_peak(state, [&file](const redis::RedisHandlePtr& h) -> const char* {
        auto app = ql::tui::new_app_state({}, false, true, ql::engine::config::QueryTabsState{});
        app.connection.emplace(ql::engine::db::DbConnection::Redis{h});
        ql::tui::TuiNosqlTransfer t;
        t.mode = ql::tui::TransferMode::Export;
        t.engine = ql::engine::config::DbType::Redis;
        t.databases = {fmt::format("db{}", VALUES_DB)};
        t.pattern = "big";
        t.path = file;
        app.nosql.transfer = std::move(t);
        app.modal = ql::tui::TuiModal::NoSqlTransfer;
        app.pending_action = ql::tui::TuiModal::NoSqlTransfer;
        ql::tui::run_pending_transfer(app, [] {});
        return app.status.starts_with("1 clé(s)") ? nullptr : "the export failed";
    });
    std::remove(file.c_str());
}
BENCHMARK(BM_TuiRedisBigStringExportMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A recorded stream: SCAN pages, TYPE/TTL pipelines, LRANGE and HSCAN pages, a bulk string.
std::string recorded_stream() {
    std::string s;
    for (int page = 0; page < 20; ++page) {
        s += "*2\r\n$4\r\n1234\r\n*1000\r\n";
        for (int i = 0; i < 1000; ++i) {
            const std::string key = fmt::format("user:{}:{}", page, i);
            s += fmt::format("${}\r\n{}\r\n", key.size(), key);
        }
        for (int i = 0; i < 1000; ++i) {
            s += "+string\r\n:-1\r\n";
        }
    }
    s += "*10000\r\n";
    for (int i = 0; i < 10000; ++i) {
        const std::string e = fmt::format("element-{}", i);
        s += fmt::format("${}\r\n{}\r\n", e.size(), e);
    }
    const std::string blob(1 << 20, 'b');
    s += fmt::format("${}\r\n{}\r\n", blob.size(), blob);
    return s;
}

void BM_RespParseRecordedStream(benchmark::State& state) {
    const std::string stream = recorded_stream();
    for (auto _ : state) {
        ql::resp::ReplyParser parser;
        std::size_t replies = 0;
        // Fed in socket-sized reads, as the client does.
        for (std::size_t at = 0; at < stream.size(); at += 256 * 1024) {
            parser.feed(std::string_view(stream).substr(at, 256 * 1024));
            while (true) {
                auto next = parser.next();
                if (!next || !*next) {
                    break;
                }
                ++replies;
                benchmark::DoNotOptimize(**next);
            }
        }
        benchmark::DoNotOptimize(replies);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_RespParseRecordedStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
