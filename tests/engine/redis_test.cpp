// The Redis engine against the real test server (plain, password, ACL user, TLS) and, for
// shapes a real server will not give, against the scripted RESP peer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "../peers/resp_peer.hpp"
#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/nosql/redis/redis.hpp"
#include "engine/ops/schema.hpp"
#include "redis_server.hpp"
#include "server_env.hpp"

namespace ql::engine::nosql::redis {
namespace {

using namespace std::chrono_literals;
using config::ConnectionConfig;
using config::DbType;
using config::SslMode;
using Clock = std::chrono::steady_clock;

// Checks the Redis engine from connecting to editing: logins and TLS modes, the connection kept
// per database, recovery after time-outs and drops, key scans, paged value reads, edits and the
// database list. Tests that open with QL_REQUIRE_REDIS use the real server; the others script a
// RespPeer, whose callback turns one command into raw RESP bytes, or into nullopt for silence.
// redis_config builds the plain configuration that the real-server connection tests alter, while
// the later tests take a handle directly and skip db::connect. Error texts are compared literally,
// so rewording a message in the engine breaks tests here.
ConnectionConfig redis_config(const Server& s) {
    ConnectionConfig c;
    c.name = "redis-test";
    c.db_type = DbType::Redis;
    c.host = s.host;
    c.port = s.port;
    c.password = s.password;
    c.ssl_mode = SslMode::Disable;
    return c;
}

class RedisConnect : public ::testing::Test {
protected:
    base::Runtime runtime{0, 8};
};

TEST_F(RedisConnect, OpensWithEachLoginAndTransport) {
    QL_REQUIRE_REDIS(s);
    struct Case {
        const char* name;
        std::uint16_t port;
        std::optional<SslMode> mode;
        std::string host;
        bool with_user;
        bool with_ca;
    };
    // Prefer appears twice: on the plain port it has to give way to clear text, on the TLS port it
    // has to connect as well. The absent mode stands for a configuration in which none was chosen.
    // verify-full goes through the name localhost because that mode also holds the host name
    // against the certificate.
    const Case cases[] = {
        {"password", s->port, SslMode::Disable, s->host, false, false},
        {"acl user", s->port, std::nullopt, s->host, true, false},
        {"prefer falls back to plain", s->port, SslMode::Prefer, s->host, true, false},
        {"prefer over TLS", s->tls_port, SslMode::Prefer, s->host, true, false},
        {"require", s->tls_port, SslMode::Require, s->host, true, false},
        {"verify-ca", s->tls_port, SslMode::VerifyCa, "127.0.0.1", true, true},
        {"verify-full", s->tls_port, SslMode::VerifyFull, "localhost", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionConfig config = redis_config(*s);
        config.port = c.port;
        config.ssl_mode = c.mode;
        // The blanks around the host and the database must be trimmed on the way: " 3 " has to
        // arrive as database 3.
        config.host = "  " + c.host + " ";
        config.database = " 3 ";
        if (c.with_user) {
            config.username = s->user;
        }
        if (c.with_ca) {
            config.ssl_ca = s->ca;
        }
        auto opened = db::connect(std::nullopt, config, {}, runtime);
        ASSERT_TRUE(opened) << opened.error().text;
        const auto& redis = std::get<db::DbConnection::Redis>(opened->payload());
        EXPECT_EQ(redis.handle->default_db, 3);
        // CLIENT INFO describes the connection that runs it, so this shows the database really
        // selected on the server, where default_db shows only what the handle holds. The blanks in
        // the searched text keep db=3 from matching db=30.
        const auto selected = run(redis.handle, {"CLIENT", "INFO"}, 3);
        EXPECT_NE(selected.text.find(" db=3 "), std::string::npos) << selected.text;
        if (c.with_user) {
            EXPECT_NE(selected.text.find("user=" + s->user), std::string::npos);
        }
        db::close_connection(std::move(*opened));
    }
}

TEST_F(RedisConnect, RefusalsNameTheirCause) {
    QL_REQUIRE_REDIS(s);
    const std::string address = fmt::format("127.0.0.1:{}", s->port);
    // Starts from the working configuration, applies one change and returns the error text. If the
    // connection opens against expectation the result is an empty string, which then fails the
    // caller's comparison too.
    const auto attempt = [&](const std::function<void(ConnectionConfig&)>& change) {
        ConnectionConfig config = redis_config(*s);
        change(config);
        auto opened = db::connect(std::nullopt, config, {}, runtime);
        EXPECT_FALSE(opened);
        return opened ? std::string() : opened.error().text;
    };
    EXPECT_TRUE(attempt([](ConnectionConfig& c) { c.password = "wrong"; })
                    .starts_with("Redis : authentification refusée sur " + address + " (WRONGPASS"));
    // With no password there is no login to reject; the server refuses the first command instead,
    // with NOAUTH where a bad password gives WRONGPASS.
    EXPECT_TRUE(attempt([](ConnectionConfig& c) { c.password.reset(); })
                    .starts_with("Redis : authentification refusée sur " + address + " (NOAUTH"));
    EXPECT_EQ(attempt([](ConnectionConfig& c) { c.database = "x"; }), "Redis : base invalide « x » (0 à 255 attendu)");
    EXPECT_TRUE(attempt([&](ConnectionConfig& c) {
                    c.ssl_mode = SslMode::VerifyCa;
                    c.ssl_ca = "/nonexistent/ca.pem";
                }).starts_with("Redis : certificat CA illisible (/nonexistent/ca.pem) : "));
    // A certificate that is no authority of the server's: the chain check refuses it.
    const auto wrong_ca = attempt([&](ConnectionConfig& c) {
        c.port = s->tls_port;
        c.ssl_mode = SslMode::VerifyCa;
        c.ssl_ca = test::env_value("QL_TEST_REDIS_CLIENT_CERT").value_or("");
    });
    EXPECT_TRUE(wrong_ca.starts_with(fmt::format("Redis : échec TLS avec 127.0.0.1:{} (", s->tls_port))) << wrong_ca;
    // The right authority, but a name the certificate does not carry.
    const auto wrong_name = attempt([&](ConnectionConfig& c) {
        c.host = "127.1";
        c.port = s->tls_port;
        c.ssl_mode = SslMode::VerifyFull;
        c.ssl_ca = s->ca;
    });
    EXPECT_TRUE(wrong_name.starts_with("Redis : échec TLS avec 127.1:")) << wrong_name;
    // Nothing listening.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname reads back which. The socket is
    // closed without ever listening, which leaves a port number where a connection is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t closed_port = ntohs(addr.sin_port);
    ::close(probe);
    EXPECT_TRUE(attempt([&](ConnectionConfig& c) { c.port = closed_port; })
                    .starts_with(fmt::format("Redis : connexion refusée par 127.0.0.1:{} (", closed_port)));
}

TEST(RedisSafety, RequiredTlsNeverSendsThePasswordInTheClear) {
    std::mutex m;
    std::vector<std::string> seen;
    // The peer answers in clear text and speaks no TLS, so each mode below has to fail. The lock
    // guards the list shared by this callback and the test body.
    test::RespPeer peer([&](const std::vector<std::string>& command) -> std::optional<std::string> {
        std::lock_guard lock(m);
        seen.push_back(command.empty() ? "" : command[0]);
        return "+OK\r\n";
    });
    base::Runtime runtime{0, 4};
    // Prefer is left out of these modes because it may fall back to plain, where sending the
    // password is expected.
    for (const SslMode mode : {SslMode::Require, SslMode::VerifyCa, SslMode::VerifyFull}) {
        ConnectionConfig config;
        config.db_type = DbType::Redis;
        config.host = "127.0.0.1";
        config.port = peer.port();
        config.password = "secret";
        config.ssl_mode = mode;
        EXPECT_FALSE(db::connect(std::nullopt, config, {}, runtime));
    }
    std::lock_guard lock(m);
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "AUTH") == seen.end());
}

TEST(RedisHandleCache, CreationOfOneDatabaseStallsNoOther) {
    // SELECT 1 is never answered: creating database 1's connection waits for its time-out.
    test::RespPeer peer([](const std::vector<std::string>& c) -> std::optional<std::string> {
        if (!c.empty() && c[0] == "SELECT") {
            return std::nullopt;
        }
        return "+PONG\r\n";
    });
    auto h = handle_on(peer.port());
    // Three seconds keep the stall going well past the check made after about 200 ms, and a single
    // attempt limits the failure to one time-out.
    h->params.client.connect_timeout = 3s;
    h->params.attempts = 1;
    // This opens database 0's connection beforehand, so that only database 1's is still being
    // created when the next ping runs.
    ASSERT_TRUE(redis_ping(h));
    auto stalled = std::async(std::launch::async, [&] { return redis_connection(h, 1); });
    // Gives the other thread time to reach its unanswered SELECT; without the pause the ping could
    // run before the stall begins.
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    ASSERT_TRUE(redis_ping(h));
    EXPECT_LT(Clock::now() - start, 1s);
    // The creation is still waiting, which shows that the ping was answered during the stall and
    // not after it.
    EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout);
    const auto failed = stalled.get();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Redis : délai dépassé pour 127.0.0.1:")) << failed.error();
}

TEST(RedisHandleCache, SameDatabaseSharesOneConnection) {
    test::RespPeer peer([](const std::vector<std::string>&) -> std::optional<std::string> { return "+PONG\r\n"; });
    auto h = handle_on(peer.port());
    // Eight threads ask for the same database at once. One of them creates the connection and the
    // others have to wait for it and share it, so the peer must count one connection and not up to
    // eight.
    std::vector<std::future<bool>> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(std::async(std::launch::async, [&] { return redis_ping(h).has_value(); }));
    }
    for (auto& t : tasks) {
        EXPECT_TRUE(t.get());
    }
    EXPECT_EQ(peer.connections(), 1);
}

// RESP replies carry no request number and are matched to requests by their order alone. On a
// shared connection, the late answer to an abandoned BLPOP would therefore be taken for the answer
// to the next GET, which is what both halves of this test look for.
TEST(RedisSharedConnection, TimedOutOrCancelledRequestLeavesNoReplyBehind) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    // 300 ms is below the 1 s that BLPOP blocks, so the client gives up before the server does.
    h->params.client.response_timeout = 300ms;
    RedisKeys key(h, "ql17:stale:");
    (void)run(h, {"SET", key("k"), "mine"});
    auto c = redis_connection(h, 0);
    ASSERT_TRUE(c);
    // The server answers BLPOP after 1 s, long after the request gave up.
    const auto timed_out = redis_run_command(*c, *h, {"BLPOP", key("empty"), "1"});
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().starts_with("Redis : délai dépassé pour")) << timed_out.error();
    // After 1.2 s the server's BLPOP has run out, so a stale reply has had time to arrive before
    // the GET is sent.
    std::this_thread::sleep_for(1200ms);
    const auto after = redis_run_command(*c, *h, {"GET", key("k")});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->text, "mine");

    h->params.client.response_timeout = 60s;
    // The cancelled case gets a handle of its own, so its connection owes nothing to the time-out
    // above.
    auto fresh = handle_for(*s);
    auto c2 = redis_connection(fresh, 0);
    ASSERT_TRUE(c2);
    std::stop_source stop;
    // The stop comes after about 200 ms, while BLPOP still blocks. The jthread joins when the test
    // ends, so stop, declared before it, outlives its use there.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto cancelled = redis_run_command(*c2, *fresh, {"BLPOP", key("empty"), "1"}, stop.get_token());
    EXPECT_FALSE(cancelled);
    std::this_thread::sleep_for(1200ms);
    const auto next = redis_run_command(*c2, *fresh, {"GET", key("k")});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->text, "mine");
}

TEST(RedisSharedConnection, TransactionsRunWholeOrNotAtAll) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys key(h, "ql17:multi:");
    auto c = redis_connection(h, 0);
    ASSERT_TRUE(c);
    // INCR on the value set one step earlier gives 2, which shows that both commands ran, and in
    // this order. The result holds one element for each command.
    auto done = c->transaction({{"SET", key("a"), "1"}, {"INCR", key("a")}}, {});
    ASSERT_TRUE(done);
    ASSERT_EQ(done->elements.size(), 2U);
    EXPECT_EQ(done->elements[1].integer, 2);
    // The server rejects the unknown command while it is being queued, and EXEC then discards the
    // whole transaction, so the SET before it must leave no key. The call itself still succeeds
    // and hands over the refusal as a reply, which is why is_error() has to be asked as well.
    auto refused = c->transaction({{"SET", key("b"), "1"}, {"NOSUCHCOMMAND"}}, {});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is_error());
    EXPECT_EQ(run(h, {"EXISTS", key("b")}).integer, 0);
    EXPECT_EQ(run(h, {"GET", key("a")}).text, "2");  // the connection is still in step
}

TEST(RedisSharedConnection, ReconnectsAfterTheServerDropsIt) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    // CLIENT ID names the connection that asks. The kill goes through a second handle, so it hits
    // this connection and not the one that sends it.
    const auto id = run(h, {"CLIENT", "ID"});
    auto other = handle_for(*s);
    (void)run(other, {"CLIENT", "KILL", "ID", std::to_string(id.integer)});
    auto c = redis_connection(h, 0);
    ASSERT_TRUE(c);
    (void)redis_run_command(*c, *h, {"PING"});  // may fail: the connection was dropped
    // The first PING may be used up in noticing the drop. The second goes through the same c, so
    // the connection has to renew itself without the caller asking the handle for another.
    const auto again = redis_run_command(*c, *h, {"PING"});
    ASSERT_TRUE(again) << again.error();
}

TEST(RedisKeysScan, PagesWithTypesTtlAndSizes) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys key(h, "ql17:scan:");
    (void)run(h, {"SET", key("s"), "hello"});
    (void)run(h, {"EXPIRE", key("s"), "500"});
    (void)run(h, {"RPUSH", key("l"), "a", "b", "c"});
    (void)run(h, {"SADD", key("set"), "a", "b"});
    (void)run(h, {"ZADD", key("z"), "1", "a"});
    (void)run(h, {"HSET", key("h"), "f", "v", "g", "w"});
    (void)run(h, {"XADD", key("x"), "*", "f", "v"});
    std::vector<KeyInfo> all;
    std::uint64_t cursor = 0;
    // SCAN may return empty pages before the end and may return a key twice, so only a cursor of 0
    // ends the loop, and by_key folds repeats together before the count of 6 is checked.
    do {
        auto page = redis_scan_page(h, 0, key("*"), std::nullopt, cursor, 0);
        ASSERT_TRUE(page) << page.error();
        cursor = page->first;
        all.insert(all.end(), page->second.begin(), page->second.end());
    } while (cursor != 0);
    std::map<std::string, KeyInfo> by_key;
    for (const KeyInfo& info : all) {
        by_key[info.key] = info;
    }
    ASSERT_EQ(by_key.size(), 6U);
    EXPECT_EQ(redis_type_name(by_key[key("s")].key_type), "string");
    // What a size counts depends on the type: the 5 bytes of "hello" here, the 3 items of the list
    // and the 2 fields of the hash below.
    EXPECT_EQ(by_key[key("s")].size, 5U);
    // The expiry counts down from 500, so the check leaves room for a slow run. A key without
    // expiry has no ttl at all, as the list shows.
    EXPECT_GT(by_key[key("s")].ttl.value_or(0), 400);
    EXPECT_FALSE(by_key[key("l")].ttl);
    EXPECT_EQ(by_key[key("l")].size, 3U);
    EXPECT_EQ(by_key[key("h")].size, 2U);
    EXPECT_EQ(redis_type_name(by_key[key("x")].key_type), "stream");

    auto hashes = redis_scan_page(h, 0, key("*"), RedisType{RedisType::Kind::Hash, {}}, 0, 1000);
    ASSERT_TRUE(hashes);
    ASSERT_EQ(hashes->second.size(), 1U);
    EXPECT_EQ(hashes->second[0].key, key("h"));

    auto c = redis_connection(h, 0);
    // A key that does not exist is left out of the result without an error: two names go in and
    // one entry comes back. Callers have to match entries by key and not by position.
    auto meta = redis_key_metadata(*c, *h, {key("gone"), key("s")});
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->size(), 1U);
    EXPECT_EQ(meta->front().key, key("s"));
    EXPECT_EQ(redis_key_infos(h, 0, key("gone")).value(), std::nullopt);
}

TEST(RedisKeysScan, AllKeysOnceEach) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys key(h, "ql17:all:");
    std::vector<std::string> mset{"MSET"};
    for (int i = 0; i < 2500; ++i) {
        mset.push_back(key(std::to_string(i)));
        mset.push_back("v");
    }
    (void)run(h, mset);
    auto keys = redis_scan_all_keys(h, 0, key("*"));
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(keys->size(), 2500U);
    // The count alone would miss one key listed twice while another is absent; the set, which
    // drops repeats, must come to 2500 as well.
    EXPECT_EQ(std::set<std::string>(keys->begin(), keys->end()).size(), 2500U);
}

TEST(RedisValues, PagesOfEveryType) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys key(h, "ql17:values:");
    std::vector<std::string> push{"RPUSH", key("l")};
    for (int i = 0; i < 1200; ++i) {
        push.push_back(std::to_string(i));
    }
    (void)run(h, push);
    // Each pair is an offset and the next expected after it. With 1200 items in pages of 500,
    // offset 0 leads to 500, 500 to 1000, and 1000 to 1200, where next reaches the total and
    // has_more turns false.
    const std::pair<std::uint64_t, std::uint64_t> pages[] = {{0, 500}, {500, 1000}, {1000, 1200}};
    for (const auto& [offset, next] : pages) {
        auto page = redis_read_value(h, 0, key("l"), offset, 500);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(std::get<ListValue>(page->value).items.front(), std::to_string(offset));
        EXPECT_EQ(page->next, next);
        EXPECT_EQ(page->has_more, next < 1200);
        EXPECT_EQ(page->total, 1200U);
    }

    (void)run(h, {"ZADD", key("z"), "1.5", "a", "+inf", "b"});
    // Redis accepts an infinite score, which must come back as INFINITY and not as text or an
    // error. Members are ordered by score, so a with 1.5 stands before b.
    auto z = redis_read_value(h, 0, key("z"), 0, 500);
    ASSERT_TRUE(z);
    EXPECT_EQ(std::get<ZSetValue>(z->value).members,
              (std::vector<std::pair<std::string, double>>{{"a", 1.5}, {"b", INFINITY}}));

    // The length is given because a plain C string would end at the zero byte. The value holds a
    // byte that is not valid UTF-8, a zero, a blank and a letter, 4 bytes in all, and none may be
    // altered on the way.
    const std::string binary("\xff\x00 x", 4);
    (void)run(h, {"SET", key("s"), binary});
    // A string is not cut into pages: a page size of 0 still returns all of it.
    auto str = redis_read_value(h, 0, key("s"), 0, 0);
    ASSERT_TRUE(str);
    EXPECT_EQ(std::get<StringValue>(str->value).bytes, binary);
    EXPECT_EQ(str->total, 4U);

    std::vector<std::string> hset{"HSET", key("h")};
    for (int i = 0; i < 700; ++i) {
        hset.push_back("f" + std::to_string(i));
        hset.push_back("v");
    }
    (void)run(h, hset);
    std::set<std::string> fields;
    std::uint64_t cursor = 0;
    do {
        // The next value of one page is handed back unchanged as the start of the following one.
        // HSCAN may return a field twice, so the names are gathered in a set before being counted.
        // The loop ends on has_more, since next says nothing about the end here.
        auto page = redis_read_value(h, 0, key("h"), cursor, 100);
        ASSERT_TRUE(page) << page.error();
        for (const auto& [f, v] : std::get<HashValue>(page->value).fields) {
            fields.insert(f);
        }
        cursor = page->next;
        if (!page->has_more) {
            break;
        }
    } while (true);
    EXPECT_EQ(fields.size(), 700U);

    // A missing key is an error for the reader, unlike in redis_key_infos, which answers with an
    // empty optional.
    EXPECT_EQ(redis_read_value(h, 0, key("none"), 0, 10).error(), "Redis : la clé " + key("none") + " n'existe pas");
}

TEST(RedisValues, StreamPagesStartAfterTheLastId) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys key(h, "ql17:stream:");
    // The ids are written by hand, 1-0 to 1200-0, so the order and both ends are known beforehand.
    for (int i = 1; i <= 1200; ++i) {
        (void)run(h, {"XADD", key("x"), fmt::format("{}-0", i), "n", std::to_string(i)});
    }
    std::vector<std::string> ids;
    std::uint64_t offset = 0;
    std::optional<std::string> after;
    while (true) {
        // The first page has no id to start from; each later one passes the next_id of the page
        // before, and entries follow from there. The offset goes along as the running count, 0,
        // 500, then 1000, and the page must report it back unchanged.
        auto page = redis_read_value(h, 0, key("x"), offset, 500, after);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->offset, offset);
        for (const auto& [id, f] : std::get<StreamValue>(page->value).entries) {
            ids.push_back(id);
        }
        if (!page->has_more) {
            break;
        }
        offset = page->next;
        after = page->next_id;
    }
    ASSERT_EQ(ids.size(), 1200U);
    EXPECT_EQ(ids.front(), "1-0");
    EXPECT_EQ(ids.back(), "1200-0");
    // Without an id the page is counted from the first entry.
    auto late = redis_read_value(h, 0, key("x"), 1500, 500);
    ASSERT_TRUE(late);
    EXPECT_TRUE(std::get<StreamValue>(late->value).entries.empty());
    EXPECT_FALSE(late->has_more);
    // Offset 1500 lies beyond the 1200 entries: the page is empty and next stays where it was,
    // neither moving on nor falling back to the total.
    EXPECT_EQ(late->next, 1500U);
}

// Replies a real server never gives, from the scripted peer.
std::optional<std::string> odd_server(const std::vector<std::string>& c) {
    const std::string& name = c.empty() ? std::string() : c[0];
    const std::string key = c.size() > 1 ? c[1] : std::string();
    if (name == "TYPE") {
        if (key == "module") return "+ReJSON-RL\r\n";
        if (key == "nan") return "+zset\r\n";
        if (key == "odd") return "+hash\r\n";
        return "+list\r\n";
    }
    if (name == "TTL") return ":-1\r\n";
    if (name == "LLEN" || name == "ZCARD" || name == "HLEN") return "-ERR size unknown\r\n";
    if (name == "LRANGE") {
        // Start 0 returns two items, a full page for a reader asking for two; other starts return
        // one. That short page is the only sign that the list has ended, as LLEN fails.
        const long start = std::stol(c[2]);
        return start == 0 ? "*2\r\n$1\r\na\r\n$1\r\nb\r\n" : "*1\r\n$1\r\nc\r\n";
    }
    if (name == "ZRANGE") return "*2\r\n$1\r\nm\r\n$3\r\nnan\r\n";
    if (name == "HSCAN") return "*2\r\n$1\r\n0\r\n*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n";
    return "+OK\r\n";
}

TEST(RedisValues, OddRepliesAndUnknownSizes) {
    test::RespPeer peer(odd_server);
    auto h = handle_on(peer.port());
    // A list whose size is unknown is read on while pages come back full.
    auto first = redis_read_value(h, 0, "list", 0, 2);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->has_more);
    EXPECT_EQ(first->next, 2U);
    auto second = redis_read_value(h, 0, "list", 2, 2);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_more);
    EXPECT_EQ(std::get<ListValue>(second->value).items, std::vector<std::string>{"c"});

    EXPECT_EQ(redis_read_value(h, 0, "module", 0, 2).error(),
              "Redis : type « ReJSON-RL » non pris en charge (lecture seule)");
    EXPECT_EQ(redis_read_value(h, 0, "nan", 0, 2).error(), "Redis : réponse inattendue à ZRANGE");
    EXPECT_EQ(redis_read_value(h, 0, "odd", 0, 2).error(), "Redis : réponse inattendue à HSCAN");
    auto c = redis_connection(h, 0);
    auto module = redis_key_metadata(*c, *h, {"module"});
    ASSERT_TRUE(module);
    EXPECT_EQ(module->front().key_type, (RedisType{RedisType::Kind::Other, "ReJSON-RL"}));
    // The size stays absent for a type the engine cannot measure; a 0 would claim an empty key.
    EXPECT_FALSE(module->front().size);
}

TEST(RedisKeysScan, KeysRepeatedAcrossPagesAreListedOnceAtTheirFirstPlace) {
    test::RespPeer peer([](const std::vector<std::string>& c) -> std::optional<std::string> {
        if (c[0] != "SCAN") {
            return "+OK\r\n";
        }
        // Cursor 0 gives b and a with 5 as the next cursor; the second page gives a, c and b with
        // cursor 0, which ends the scan. Keeping each key where it first appeared yields b, a, c.
        return c[1] == "0" ? "*2\r\n$1\r\n5\r\n*2\r\n$1\r\nb\r\n$1\r\na\r\n"
                           : "*2\r\n$1\r\n0\r\n*3\r\n$1\r\na\r\n$1\r\nc\r\n$1\r\nb\r\n";
    });
    auto keys = redis_scan_all_keys(handle_on(peer.port()), 0, "");
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(*keys, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(RedisClient, ReadsARepliesSplitAtEveryByte) {
    const std::string value(3000, 'v');
    test::RespPeer peer(
        [&](const std::vector<std::string>& c) -> std::optional<std::string> {
            if (c[0] == "TYPE") return "+string\r\n";
            if (c[0] == "TTL") return ":-1\r\n";
            if (c[0] == "STRLEN") return fmt::format(":{}\r\n", value.size());
            if (c[0] == "GET") return fmt::format("${}\r\n{}\r\n", value.size(), value);
            return "+OK\r\n";
        },
        true);
    auto h = handle_on(peer.port(), "pw");
    // The page size of 1 does not shorten a string: all 3000 bytes have to be put together from
    // the pieces that arrive.
    auto page = redis_read_value(h, 0, "k", 0, 1);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(std::get<StringValue>(page->value).bytes, value);
}

// A server that announces more than one reply may hold gets a clear refusal at once, not
// a client that waits and keeps taking bytes for its whole announced length.
TEST(RedisClient, HostileReplySizesAreRefusedAtOnce) {
    test::RespPeer peer([](const std::vector<std::string>& c) -> std::optional<std::string> {
        // Announces 1099511627776 bytes, which is 1 TiB, and sends six of them.
        if (c[0] == "GET") return "$1099511627776\r\nabcdef";
        // Here the excess sits inside an array, behind a first element that is in order:
        // 2147483648 bytes are 2 GiB, above the limit of 1024 MiB. The limit must therefore hold
        // for nested lengths too, not just for the outermost one.
        if (c[0] == "LRANGE") return "*3\r\n$5\r\nabcde\r\n$2147483648\r\nxy";
        return "+OK\r\n";
    });
    auto h = handle_on(peer.port(), "pw");
    auto c = redis_connection(h, 0);
    ASSERT_TRUE(c) << c.error();
    for (const std::vector<std::string>& command : {std::vector<std::string>{"GET", "k"},
                                                   std::vector<std::string>{"LRANGE", "l", "0", "-1"}}) {
        // The peer sends nothing after its few bytes, so a prompt error can only come from reading
        // the announced length and not from waiting for the rest.
        const auto start = Clock::now();
        auto reply = redis_run_command(*c, *h, command);
        ASSERT_FALSE(reply) << command[0];
        EXPECT_EQ(reply.error(), "Redis : protocole RESP : réponse de plus de 1024 Mio refusée");
        EXPECT_LT(Clock::now() - start, 5s);
    }
    // The broken connection is replaced: the next request is answered.
    auto ok = redis_run_command(*c, *h, {"SET", "k", "v"});
    ASSERT_TRUE(ok) << ok.error();
}

TEST(RedisClient, SilentServerTimesOut) {
    test::RespPeer peer([](const std::vector<std::string>&) -> std::optional<std::string> { return std::nullopt; });
    auto h = handle_on(peer.port(), "pw");
    h->params.client.connect_timeout = 300ms;
    // Two attempts of 300 ms each give the lower bound of 600 ms checked below. Each attempt opens
    // a connection of its own, hence the count of 2.
    h->params.attempts = 2;
    const auto start = Clock::now();
    const auto ping = redis_ping(h);
    ASSERT_FALSE(ping);
    EXPECT_TRUE(ping.error().starts_with(fmt::format("Redis : délai dépassé pour 127.0.0.1:{} (", peer.port())))
        << ping.error();
    EXPECT_GE(Clock::now() - start, 600ms);  // both attempts ran
    EXPECT_EQ(peer.connections(), 2);
}

TEST(RedisEdits, AppliedInOrderWithTheirChecks) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys key(h, "ql17:edits:");
    (void)run(h, {"SET", key("s"), "a", "EX", "500"});
    // A plain SET removes a key's expiry. The edit has to keep it, so of the 500 s set above more
    // than 400 must remain.
    ASSERT_TRUE(redis_apply_edits(h, 0, key("s"), {edit::SetString{"b"}}));
    EXPECT_GT(run(h, {"TTL", key("s")}).integer, 400);  // KEEPTTL

    (void)run(h, {"RPUSH", key("l"), "x", "d", "x", "y", "x", "d", "x"});
    // Positions 5 then 2, both holding "d", among other equal values.
    auto removed = redis_apply_edits(h, 0, key("l"), {edit::ListRemove{"d", 5}, edit::ListRemove{"d", 1}});
    ASSERT_TRUE(removed) << removed.error();
    const auto rest = run(h, {"LRANGE", key("l"), "0", "-1"});
    std::vector<std::string> items;
    for (const auto& e : rest.elements) {
        items.push_back(e.text);
    }
    EXPECT_EQ(items, (std::vector<std::string>{"x", "x", "y", "x", "x"}));
    // A ListSet names the value last seen, the new value and the position. Position 0 holds x as
    // claimed and is written; position 3 holds x and not "seen", so the second edit is refused.
    // The message counts the first edit as applied: a failure stops the sequence without undoing
    // what came before it.
    EXPECT_EQ(redis_apply_edits(h, 0, key("l"), {edit::ListSet{"x", "z", 0}, edit::ListSet{"seen", "z", 3}}).error(),
              "1 appliquée(s), échec : la liste a changé (élément #3), rechargez");

    (void)run(h, {"SET", key("taken"), "t"});
    // Edits that follow a Rename have to act on the new name. An Expire sent to the old one would
    // find no key and fail.
    auto renamed = redis_apply_edits(h, 0, key("s"), {edit::Rename{key("s2")}, edit::Expire{60}});
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(*renamed, 2U);
    EXPECT_GT(run(h, {"TTL", key("s2")}).integer, 0);
    // Redis's own RENAME overwrites an existing target without a word, so the refusal here
    // protects the other key's value.
    EXPECT_EQ(redis_apply_edits(h, 0, key("s2"), {edit::Rename{key("taken")}}).error(),
              "0 appliquée(s), échec : la clé " + key("taken") + " existe déjà");
    EXPECT_EQ(redis_apply_edits(h, 0, key("gone"), {edit::Expire{5}}).error(),
              "0 appliquée(s), échec : la clé " + key("gone") + " n'existe pas");
    (void)run(h, {"XADD", key("x"), "1-1", "f", "v"});
    // For the server, deleting an id that does not exist is no error, just a count of 0; the edit
    // has to report it as a failure.
    EXPECT_EQ(redis_apply_edits(h, 0, key("x"), {edit::StreamDelete{"9-9"}}).error(),
              "0 appliquée(s), échec : entrée 9-9 introuvable");
    EXPECT_EQ(redis_apply_edits(h, 0, key("x"), {}), 0U);

    // An expiry of zero or less would delete the key: refused before anything is sent.
    for (const std::int64_t seconds : {0, -5}) {
        EXPECT_EQ(redis_apply_edits(h, 0, key("s2"), {edit::SetString{"c"}, edit::Expire{seconds}}).error(),
                  "Expiration : un nombre de secondes positif, ou vide (persistante)");
    }
    // Still "b" and not "c": the valid SetString in front of the bad expiry was held back too, so
    // the whole list is checked before its first edit runs.
    EXPECT_EQ(run(h, {"GET", key("s2")}).text, "b");
}

TEST(RedisDatabases, ListedFromTheServerSetting) {
    QL_REQUIRE_REDIS(s);
    // The server has 16 databases; a connection's own number past them is listed too.
    auto h = handle_for(*s, 2);
    db::DbConnection connection(db::DbConnection::Redis{h});
    auto groups = ops::list_tables(connection, {});
    ASSERT_TRUE(groups) << groups.error();
    ASSERT_EQ(groups->size(), 16U);
    EXPECT_EQ(groups->back().name, "db15");
    EXPECT_EQ(ops::redis_database_groups(std::string("16"), 20).back().name, "db20");

    // The flush empties all of database 13 on the test server, so no other test may keep keys
    // there.
    auto flush = handle_for(*s, 13);
    (void)run(flush, {"SET", "ql17:flush", "v"}, 13);
    ASSERT_TRUE(redis_flushdb(flush, 13));
    EXPECT_EQ(run(flush, {"DBSIZE"}, 13).integer, 0);
    (void)run(h, {"SET", "ql17:info", "v"}, 2);
    // The result is looked up by database number. The count is checked as at least 1, since
    // database 2 may hold other keys. RedisKeys clears database 0 only, hence the DEL by hand
    // afterwards.
    auto info = redis_info(h);
    ASSERT_TRUE(info) << info.error();
    EXPECT_GE(info->at(2), 1U);
    (void)run(h, {"DEL", "ql17:info"}, 2);
}

}  // namespace
}  // namespace ql::engine::nosql::redis
