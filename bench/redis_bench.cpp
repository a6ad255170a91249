// The Redis engine against its physical limits on the test server: listing every key vs
// redis-cli --scan, key metadata of 5,000 keys in two pipelines vs one PING, reading a
// 1,000,000-element list page by page and a 100 MB string vs redis-cli --raw, and the
// reply parser's throughput on a recorded reply stream.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/nosql/redis/redis.hpp"
#include "lib/resp/client.hpp"
#include "lib/resp/reply.hpp"

namespace {

namespace redis = ql::engine::nosql::redis;

// The benchmarks own these databases of the test server.
constexpr std::uint8_t KEYS_DB = 12;
constexpr std::uint8_t VALUES_DB = 11;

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
