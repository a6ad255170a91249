// Fetching a large result through a SQL Server session from the scripted TDS peer on
// loopback, next to decoding a result of the same shape from memory. The Python peer is
// far slower than a server, so the fetch uses fewer rows and measures mostly the peer.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>



#include "engine/db/sqlserver.hpp"
#include "tds_peer_process.hpp"
#include "lib/tds/tokens.hpp"


namespace {


// The count sits in the peer's ROWS and DONE replies, in the size check after each fetch and in
// the reported rate, so one constant keeps them in agreement.
constexpr int PEER_ROWS = 20'000;
constexpr int MEMORY_ROWS = 200'000;

// int id, nvarchar(40) name: the shape both measurements read.
std::vector<std::uint8_t> answer_in_memory(int rows) {
    std::vector<std::uint8_t> v;
    // Appends the low n bytes of x, least significant first, as TDS orders integers: le(193, 2)
    // writes C1 00.
    const auto le = [&](std::uint64_t x, int n) {
        for (int i = 0; i < n; ++i) {
            v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
        }
    };
    // The length byte counts UTF-16 units rather than bytes, so "name" is written as 4 followed by
    // eight bytes.
    const auto name = [&](std::u16string_view s) {
        v.push_back(static_cast<std::uint8_t>(s.size()));
        for (const char16_t c : s) {
            le(c, 2);
        }
    };
    // Column metadata: the token, the number of columns, then for each column a 4-byte user type,
    // 2-byte flags, the type and the name. The rows below must give their values in this same
    // order.
    v.push_back(0x81);
    le(2, 2);
    le(0, 4), le(1, 2), v.push_back(0x26), v.push_back(4), name(u"id");
    le(0, 4), le(1, 2);
    // The maximum length is in bytes, so 0x0050 = 80 stands for nvarchar(40). The last five bytes
    // are the collation.
    for (const std::uint8_t b : {0xE7, 0x50, 0x00, 0x09, 0x04, 0xD0, 0x00, 0x34}) {
        v.push_back(b);
    }
    name(u"name");
    for (int i = 0; i < rows; ++i) {
        // The int column is declared with the nullable type 0x26, so a length byte of 4 goes
        // before each value.
        v.push_back(0xD1);
        v.push_back(4);
        le(static_cast<std::uint32_t>(i), 4);
        // One digit, i % 10, keeps every text at five units and so its length prefix at 10 bytes.
        const std::u16string text = u"row " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
        le(text.size() * 2, 2);
        for (const char16_t c : text) {
            le(c, 2);
        }
    }
    v.push_back(0xFD);
    le(0x10, 2), le(193, 2), le(static_cast<std::uint64_t>(rows), 8);
    return v;
}

void BM_DecodeFromMemory(benchmark::State& state) {
    const auto bytes = answer_in_memory(MEMORY_ROWS);
    for (auto _ : state) {
        ql::tds::TokenReader reader;
        for (std::size_t at = 0; at < bytes.size(); at += 4088) {
            reader.feed(std::span(bytes).subspan(at, std::min<std::size_t>(4088, bytes.size() - at)));
        }
        reader.finish();
        std::size_t rows = 0;
        while (true) {
            auto token = reader.next();
            if (!token || !*token) {
                break;
            }
            // The metadata and DONE tokens come out of the same loop and must not count as rows.
            // The first star opens the result, the second the optional token.
            rows += std::holds_alternative<ql::tds::Row>(**token) ? 1 : 0;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * MEMORY_ROWS);
}
BENCHMARK(BM_DecodeFromMemory)->Unit(benchmark::kMillisecond);

void BM_FetchFromPeer(benchmark::State& state) {
    const nlohmann::json scenario{
        {"login", {{"user", "bench"}, {"password", "Pw-bench-1"}}},
        {"queries",
         {{{"kind", "batch"},
           {"match", "SELECT many"},
           {"reply",
            {{{"token", "COLMETADATA"},
              {"columns",
               {{{"name", "id"}, {"type", "int"}}, {{"name", "name"}, {"type", "nvarchar"}, {"length", 40}}}}},
             {{"token", "ROWS"}, {"count", PEER_ROWS}, {"values", {"$i", "row $i"}}},
             {{"token", "DONE"}, {"status", {"count"}}, {"curcmd", 193}, {"count", PEER_ROWS}}}}}}}};
    // The query sent further down has to equal the scenario's "match" text for this reply to be
    // chosen.
    ql::test::TdsPeerProcess peer(ql::test::TdsPeerProcess::Scenario{scenario});
    std::shared_ptr<ql::engine::db::SqlServerSession> session;
    if (peer.port() != 0) {
        ql::engine::config::ConnectionConfig config;
        config.db_type = ql::engine::config::DbType::SQLServer;
        config.host = "127.0.0.1";
        config.port = peer.port();
        config.username = "bench";
        config.password = "Pw-bench-1";
        if (auto client = ql::engine::db::sqlserver_connect(config, {})) {
            session = ql::engine::db::new_sqlserver_session(config, std::move(*client), std::nullopt);
        }
    }
    if (!session) {
        state.SkipWithError("the scripted TDS peer did not start");
        return;
    }
    for (auto _ : state) {
        auto result = ql::engine::db::sqlserver_execute(std::nullopt, session, "SELECT many", {});
        // The row count is checked as well, so that a short result is not timed as a full fetch.
        if (!result || result->rows.size() != PEER_ROWS) {
            state.SkipWithError("the fetch failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * PEER_ROWS);
}
// Real time, because the peer works in another process whose CPU time the benchmark would not
// count.
BENCHMARK(BM_FetchFromPeer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
