// The Redis console against the real server: the run's own connection and its database,
// typed and generic grids, KEYS as a SCAN loop, the row limit, time-outs and cancelling.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/db/connector.hpp"
#include "engine/nosql/nosql.hpp"
#include "engine/nosql/redis/redis.hpp"
#include "redis_server.hpp"

namespace ql::engine::nosql::redis {
namespace {

using namespace std::chrono_literals;

// A grid without columns yields an empty name, so a header expectation fails as a plain mismatch
// instead of indexing an empty vector.
std::string first_column(const records::QueryResult& grid) {
    return grid.columns.empty() ? std::string() : grid.columns[0].name;
}

// Copies each cell into its own string, so the result stays valid when the grid was a temporary.
// The column index is not checked against the grid: the caller must know that the column exists.
std::vector<std::string> column_cells(const records::QueryResult& grid, std::size_t column) {
    std::vector<std::string> out;
    for (const auto row : grid.rows) {
        out.emplace_back(row[column]);
    }
    return out;
}

// One console run. The slot starts empty and is passed by reference to every call, so the
// connection opened by one statement serves the next ones. The scope refers to the caller's
// string, which is how a database chosen here reaches a later run; that string and the handle must
// outlive the object.
struct ConsoleRun {
    const RedisHandle& handle;
    std::optional<ConsoleConnection> slot;
    std::string& scope;
    // Largest number of rows kept in a grid; the truncation checks below count on 1000 unless a
    // test assigns another value.
    std::size_t limit = 1000;

    // The default token has no stop state, so a call made without one cannot be cancelled.
    std::expected<ConsoleResult, std::string> operator()(std::string_view statement, std::stop_token stop = {}) {
        return redis_execute_command(handle, slot, statement, scope, limit, std::move(stop));
    }
};

// The hash is written to database 2 only, so reading it back tells which database a run is really
// on.
TEST(RedisConsole, SelectMovesTheRunAndTheScope) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    (void)run(h, {"DEL", "qlc:h"}, 2);
    (void)run(h, {"HSET", "qlc:h", "f", "v"}, 2);
    std::string scope;
    {
        ConsoleRun r{*h, std::nullopt, scope};
        ASSERT_TRUE(r("SELECT 2"));
        EXPECT_EQ(scope, "2");
        auto got = r("HGETALL qlc:h");
        // The streamed error() is evaluated only when the assertion fails, so it is not read on a
        // result that holds a value.
        ASSERT_TRUE(got) << got.error();
        ASSERT_TRUE(got->edit_target);
        EXPECT_EQ(got->edit_target->db, 2);
        EXPECT_EQ(got->edit_target->type.kind, RedisType::Kind::Hash);
        // A refused SELECT must leave both the scope text and the connection's own db at 2; if
        // they differed, the next run would open on another database than the one this run used.
        auto bad = r("SELECT 999");
        ASSERT_FALSE(bad);
        EXPECT_EQ(scope, "2");
        EXPECT_EQ(r.slot->db, 2);
    }
    // The next run opens directly on the scope's database.
    ConsoleRun next{*h, std::nullopt, scope};
    auto got = next("HGETALL qlc:h");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->grid.rows.size(), 1u);
    (void)run(h, {"DEL", "qlc:h"}, 2);

    // The scope is checked before any connection is opened: PING itself is valid, yet the slot
    // stays empty.
    std::string wrong = "deux";
    ConsoleRun refused{*h, std::nullopt, wrong};
    auto e = refused("PING");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "Redis : base invalide « deux » (0 à 255 attendu)");
    EXPECT_FALSE(refused.slot);
    // Here the scope is acceptable, so the refusals come from the statement alone. MONITOR, an
    // unclosed quote and a blank line are all settled before connecting, hence the slot still
    // empty at the end.
    std::string none;
    ConsoleRun monitor{*h, std::nullopt, none};
    auto m = monitor("MONITOR");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "MONITOR n'est pas disponible dans la console (la connexion resterait bloquée)");
    EXPECT_FALSE(monitor.slot);
    EXPECT_EQ(monitor("GET \"a").error(), "Guillemets non fermés");
    // Blank input counts as success with a grid without columns, not as an error.
    auto empty = monitor("   ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->grid.columns.empty());
    EXPECT_FALSE(monitor.slot);
}

TEST(RedisConsole, TypedAndGenericGrids) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlc:typed:");
    (void)run(h, {"SET", k("s"), "hello"});
    // One RPUSH carries all 30 values, so index i of the list holds "item" followed by i.
    std::vector<std::string> push{"RPUSH", k("l")};
    for (int i = 0; i < 30; ++i) {
        push.push_back("item" + std::to_string(i));
    }
    (void)run(h, push);
    (void)run(h, {"HSET", k("h"), "f", "v"});
    (void)run(h, {"ZADD", k("z"), "1", "a", "2.5", "b"});
    std::string scope;
    ConsoleRun r{*h, std::nullopt, scope};
    // A statement with what its grid must look like: whether it carries an edit target, the name
    // of its first column and its row count.
    struct Case {
        std::string line;
        bool typed;
        std::string column;
        std::size_t rows;
    };
    // Near twins show what makes a grid typed. LRANGE 10 19 gives known indexes, while -10 -1
    // returns ten rows whose absolute positions the reply does not tell. ZRANGE is typed only with
    // its scores, and the option is accepted in lower case. A missing key gives one generic row.
    // HSCAN shows the next cursor in its header, 0 meaning that the scan is complete.
    const std::vector<Case> cases = {
        {"GET " + k("s"), true, "valeur", 1},
        {"GET " + k("missing"), false, "résultat", 1},
        {"LRANGE " + k("l") + " 10 19", true, "#", 10},
        {"LRANGE " + k("l") + " -10 -1", false, "#", 10},
        {"HGETALL " + k("h"), true, "champ", 1},
        {"HSCAN " + k("h") + " 0", true, "champ (curseur suivant : 0)", 1},
        {"ZRANGE " + k("z") + " 0 -1 withscores", true, "membre", 2},
        {"ZRANGE " + k("z") + " 0 -1", false, "#", 2},
        {"CONFIG GET maxmemory", false, "paramètre", 1},
    };
    for (const auto& c : cases) {
        auto got = r(c.line);
        ASSERT_TRUE(got) << c.line << ": " << got.error();
        EXPECT_EQ(got->edit_target.has_value(), c.typed) << c.line;
        EXPECT_EQ(first_column(got->grid), c.column) << c.line;
        EXPECT_EQ(got->grid.rows.size(), c.rows) << c.line;
    }
    // Rows are numbered by list index, not by position in the grid: the first row of the range 10
    // to 19 reads "10".
    auto numbered = r("LRANGE " + k("l") + " 10 19");
    EXPECT_EQ(column_cells(numbered->grid, 0).front(), "10");
    EXPECT_EQ(column_cells(r("GET " + k("missing"))->grid, 0).front(), std::string(base::NULL_MARK));

    // The same replies in RESP3 shapes after HELLO 3 read the same way.
    ASSERT_TRUE(r("HELLO 3"));
    auto hash = r("HGETALL " + k("h"));
    ASSERT_TRUE(hash);
    EXPECT_TRUE(hash->edit_target);
    EXPECT_EQ(column_cells(hash->grid, 1), std::vector<std::string>{"v"});
    // RESP3 sends scores as doubles rather than strings; they must still be printed as "1" and
    // "2.5", the way RESP2 gives them.
    auto zset = r("ZRANGE " + k("z") + " 0 -1 WITHSCORES");
    ASSERT_TRUE(zset);
    EXPECT_EQ(column_cells(zset->grid, 1), (std::vector<std::string>{"1", "2.5"}));
    auto config = r("CONFIG GET maxmemory");
    ASSERT_TRUE(config);
    EXPECT_EQ(first_column(config->grid), "paramètre");
    // The key holds "hello", so the server answers with an error. An error reply is an ordinary
    // answer: the connection stays in the slot.
    auto error = r("INCR " + k("s"));
    ASSERT_FALSE(error);
    EXPECT_NE(error.error().find("not an integer"), std::string::npos);
    EXPECT_TRUE(r.slot);
}

TEST(RedisConsole, RowLimitOnLongReplies) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlc:limit:");
    std::vector<std::string> push{"RPUSH", k("l")};
    // Each element equals its own index, so the last cell kept under a limit of 1000 must be
    // "999".
    for (int i = 0; i < 5000; ++i) {
        push.push_back(std::to_string(i));
    }
    (void)run(h, push);
    std::string scope;
    ConsoleRun r{*h, std::nullopt, scope};
    // Both ranges cover the whole list of 5000, once from positive and once from negative bounds,
    // so the limit is checked on the typed and on the generic grid.
    for (const std::string& line : {"LRANGE " + k("l") + " 0 -1", "LRANGE " + k("l") + " -5000 -1"}) {
        auto got = r(line);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->grid.rows.size(), 1000u) << line;
        EXPECT_TRUE(got->grid.truncated) << line;
        EXPECT_EQ(column_cells(got->grid, 1).back(), "999") << line;
    }
    // Indexes 0 to 999 make exactly 1000 rows: reaching the limit is not truncation, only going
    // past it is.
    auto exact = r("LRANGE " + k("l") + " 0 999");
    EXPECT_FALSE(exact->grid.truncated);
    std::vector<std::string> hset{"HSET", k("h")};
    // The limit counts rows, not reply elements: 2500 fields come as 5000 names and values, and
    // 1000 whole pairs must remain.
    for (int i = 0; i < 2500; ++i) {
        hset.push_back(fmt::format("f{:04}", i));
        hset.push_back(std::to_string(i));
    }
    (void)run(h, hset);
    // The second form ends with a space, which must not add an argument or cost the grid its edit
    // target.
    for (const std::string& line : {"HGETALL " + k("h"), "HGETALL" + std::string(" ") + k("h") + " "}) {
        auto hash = r(line);
        ASSERT_TRUE(hash) << hash.error();
        EXPECT_TRUE(hash->edit_target);
        EXPECT_EQ(hash->grid.rows.size(), 1000u);
        EXPECT_TRUE(hash->grid.truncated);
    }
    auto keyed = r("CONFIG GET *");  // far more than one row's worth of pairs, all kept below the limit
    ASSERT_TRUE(keyed);
    EXPECT_EQ(first_column(keyed->grid), "paramètre");
}

TEST(RedisConsole, KeysRunsAsScan) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlc:keys:");
    // A single MSET creates 2500 keys under "u:", above the row limit, and 300 under "few:", below
    // it.
    std::vector<std::string> many{"MSET"};
    for (int i = 0; i < 2500; ++i) {
        many.push_back(k("u:" + std::to_string(i)));
        many.push_back("1");
    }
    for (int i = 0; i < 300; ++i) {
        many.push_back(k("few:" + std::to_string(i)));
        many.push_back("1");
    }
    (void)run(h, many);
    std::string scope;
    ConsoleRun r{*h, std::nullopt, scope};
    auto big = r("KEYS " + k("u:*"));
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->grid.rows.size(), 1000u);
    EXPECT_TRUE(big->grid.truncated);
    EXPECT_EQ(first_column(big->grid), "clé (KEYS exécuté avec SCAN)");
    auto few = r("KEYS " + k("few:*"));
    ASSERT_TRUE(few);
    auto names = column_cells(few->grid, 0);
    EXPECT_EQ(names.size(), 300u);
    // SCAN promises no order, so the names have to be sorted after they are collected.
    EXPECT_TRUE(std::ranges::is_sorted(names));
    EXPECT_FALSE(few->grid.truncated);
    // With the default limit the grid would stop at 1000 rows. The count is a lower bound, 2500 +
    // 300, because the database may hold other keys.
    r.limit = 5000;
    auto all = r("KEYS \"\"");
    ASSERT_TRUE(all);
    EXPECT_GE(all->grid.rows.size(), 2800u);
    // KEYS takes exactly one pattern; none and two give the same message.
    for (const auto line : {"KEYS", "KEYS a b"}) {
        auto e = r(line);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), "KEYS : un motif attendu (KEYS motif)");
    }
}

TEST(RedisConsole, BlockedReadsTimeOutAndCancel) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    // Set on the handle before the run opens its connection, which happens at its first statement.
    h->params.client.response_timeout = 300ms;
    std::string scope;
    {
        ConsoleRun r{*h, std::nullopt, scope};
        const auto started = std::chrono::steady_clock::now();
        auto got = r("BLPOP qlc:never 5");
        EXPECT_FALSE(got);
        // The server would answer by itself after 5 seconds; ending before 4 shows that the
        // client's time-out ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    }
    // Now longer than the 30 seconds of BLPOP, so within the 5 seconds allowed below only the stop
    // request can end the read.
    h->params.client.response_timeout = 60s;
    ConsoleRun r{*h, std::nullopt, scope};
    std::stop_source stop;
    // The task uses r and stop by reference. The future is declared after both, so it is destroyed
    // first, and its destructor waits for the task even if an assertion leaves the test early.
    auto blocked = std::async(std::launch::async, [&] { return r("BLPOP qlc:never 30", stop.get_token()); });
    // Leaves time for the command to be sent and to block, so that the stop reaches a read in
    // progress.
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    // A new run is never held by the old blocked read.
    ConsoleRun fresh{*h, std::nullopt, scope};
    auto pong = fresh("PING");
    ASSERT_TRUE(pong) << pong.error();
    EXPECT_EQ(column_cells(pong->grid, 0), std::vector<std::string>{"PONG"});
}

TEST(RedisConsole, PushedFramesAnswerNoCommand) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlc:push:");
    (void)run(h, {"SADD", k("s1"), "a", "b"});
    (void)run(h, {"SADD", k("s2"), "x"});
    std::string scope;
    ConsoleRun r{*h, std::nullopt, scope};
    // Sorts the cells because SMEMBERS has no fixed order. A failed command is reported and gives
    // an empty list, so the result is not dereferenced.
    const auto members = [&](const std::string& line) {
        auto got = r(line);
        EXPECT_TRUE(got) << line << ": " << got.error();
        auto cells = got ? column_cells(got->grid, 0) : std::vector<std::string>{};
        std::ranges::sort(cells);
        return cells;
    };
    ASSERT_TRUE(r("HELLO 3"));
    // HELLO 3 has to come first: invalidations are pushed on the tracking connection itself only
    // under RESP3.
    ASSERT_TRUE(r("CLIENT TRACKING ON"));
    EXPECT_EQ(members("SMEMBERS " + k("s1")), (std::vector<std::string>{"a", "b"}));
    // Changing a tracked key sends this very connection an invalidation push.
    auto added = r("SADD " + k("s1") + " c");
    ASSERT_TRUE(added) << added.error();
    // SADD answers with the number of members added. Had the push been taken for that answer, this
    // cell would be wrong and every later reply would be one command late.
    EXPECT_EQ(column_cells(added->grid, 0), std::vector<std::string>{"1"});
    EXPECT_EQ(members("SMEMBERS " + k("s2")), std::vector<std::string>{"x"});
    // Read again (tracked again), then another client's change: the push comes while this
    // connection is idle.
    EXPECT_EQ(members("SMEMBERS " + k("s1")), (std::vector<std::string>{"a", "b", "c"}));
    (void)run(h, {"SADD", k("s1"), "d"});
    // Works on the raw connection to read its count of pushes: one from this run's own SADD, one
    // from the other client's. The second may arrive late, so PING is repeated, each round trip
    // giving it a chance to be read, until the count is 2 or 10 seconds have passed. The empty
    // vector only satisfies the return type.
    auto pushed = r.slot->connection.in_one_turn({}, [&](resp::Connection& c) -> std::expected<std::vector<RedisReply>, resp::Error> {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (c.pushes_set_aside() < 2 && std::chrono::steady_clock::now() < until) {
            auto ping = c.command({"PING"});
            if (!ping) {
                return std::unexpected(ping.error());
            }
            EXPECT_EQ(ping->text, "PONG");
        }
        EXPECT_GE(c.pushes_set_aside(), 2U);
        return std::vector<RedisReply>{};
    });
    ASSERT_TRUE(pushed);
    EXPECT_EQ(members("SMEMBERS " + k("s1")), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(members("SMEMBERS " + k("s2")), std::vector<std::string>{"x"});
    // Unsubscribing answers one frame per channel, in either protocol: all of them belong to it.
    for (const std::string protocol : {"3", "2"}) {
        ASSERT_TRUE(r("HELLO " + protocol));
        // One command, three frames: pushes in RESP3, ordinary arrays in RESP2. If only the first
        // were read, the SMEMBERS that follows would receive a leftover frame.
        auto frames = r("UNSUBSCRIBE c1 c2 c3");
        ASSERT_TRUE(frames) << frames.error();
        EXPECT_EQ(frames->grid.rows.size(), 3U) << protocol;
        EXPECT_EQ(members("SMEMBERS " + k("s2")), std::vector<std::string>{"x"}) << protocol;
    }
}

TEST(RedisConsole, LongStatusAndErrorRepliesAreRead) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    std::string scope;
    ConsoleRun r{*h, std::nullopt, scope};
    // Status and error replies carry no length, so the reader must go on until the line ends;
    // 70000 characters exceed 64 KiB (65536).
    auto status = r("EVAL \"return redis.status_reply(string.rep('x', 70000))\" 0");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(column_cells(status->grid, 0), std::vector<std::string>{std::string(70000, 'x')});
    auto error = r("EVAL \"return redis.error_reply('E ' .. string.rep('y', 70000))\" 0");
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), "Redis : E " + std::string(70000, 'y'));
    // The connection is still in step: nothing was dropped.
    auto pong = r("PING");
    ASSERT_TRUE(pong) << pong.error();
    EXPECT_EQ(column_cells(pong->grid, 0), std::vector<std::string>{"PONG"});
}

// A large value is shown as a bounded preview with its size; its typed grid is read-only,
// since its one cell no longer holds the value.
TEST(RedisConsole, LargeValuesAreShownAsPreviews) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlc:large:");
    // 3 << 20 is 3145728 bytes, the "3 Mio" of the preview label and of the note.
    const std::string big(3 << 20, 'x');
    (void)run(h, {"SET", k("big"), big});
    (void)run(h, {"SET", k("small"), "v"});
    std::string scope;
    ConsoleRun r{*h, std::nullopt, scope};
    auto got = r("GET " + k("big"));
    ASSERT_TRUE(got) << got.error();
    const auto cells = column_cells(got->grid, 0);
    ASSERT_EQ(cells.size(), 1U);
    EXPECT_EQ(cells[0], std::string(PREVIEW_BYTES, 'x') + "… (aperçu : 64 Kio sur 3 Mio)");
    EXPECT_FALSE(got->edit_target);
    EXPECT_EQ(got->note, "Lecture seule : valeur de 3 Mio affichée en aperçu");
    // The range 0 to -1 is the whole value, so GETRANGE must be cut to the same length, label
    // included.
    auto range = r("GETRANGE " + k("big") + " 0 -1");
    ASSERT_TRUE(range) << range.error();
    EXPECT_EQ(column_cells(range->grid, 0)[0].size(), cells[0].size());
    auto small = r("GET " + k("small"));
    ASSERT_TRUE(small);
    EXPECT_TRUE(small->edit_target);
    EXPECT_FALSE(small->note);
}

// The refusal of zero time-outs reads numbers as the server does: each word the server
// would block on for ever is refused, each other one is left to the server.
TEST(RedisConsole, ZeroTimeoutsAreTheOnesTheServerBlocksOn) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    // Long enough for the server to answer the tiny waits in the list, such as 0.0005 seconds, so
    // that only a word it blocks on runs into the client's time-out. A single attempt keeps a
    // blocked command from being sent again.
    h->params.client.response_timeout = 400ms;
    h->params.attempts = 1;
    RedisKeys k(h, "qlc:zero:");
    // No expected result is listed: the server's own behaviour is the reference. The words mix
    // signs, exponents and hexadecimal, with values under a millisecond on both sides of zero,
    // where rounding decides.
    for (const std::string word : {"0", "0x0", "+0", ".0e0", "-0", "0x0p3", "-0.0005", "0e999", "-.0", "0.0005",
                                   "0x1p-20", "1e-7", "-0.0011", "inf", "nan", "0x"}) {
        // Asked for anew for each word, since a connection whose BLPOP timed out may still have
        // that command waiting on the server.
        auto c = redis_connection(h, 0);
        ASSERT_TRUE(c);
        auto reply = redis_run_command(*c, *h, {"BLPOP", k("never"), word});
        // Only the time-out message counts as blocked; an error sent by the server, for a word it
        // rejects, does not.
        const bool blocked = !reply && reply.error().find("délai dépassé") != std::string::npos;
        EXPECT_EQ(is_zero_timeout(&word), blocked) << word << ": " << (reply ? "reply" : reply.error());
    }
}

}  // namespace
}  // namespace ql::engine::nosql::redis

namespace ql::engine::nosql::redis {
namespace {

TEST(RedisConsoleScript, RunsChosenStatementsAndStopsAtTheFirstError) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlc:script:");
    std::string scope;
    EXPECT_TRUE(run_redis_script(*h, "\n# only a comment\n", std::nullopt, scope, 1000).empty());
    // Five statements with MONITOR, which the console refuses, in fourth place: three results and
    // the failure make four, and the final GET is not run.
    const std::string script = "SET " + k("a") + " 1\nHSET " + k("h") + " f v\nHSCAN " + k("h") +
                               " 0 MATCH novalues\nMONITOR\nGET " + k("a");
    const auto results = run_redis_script(*h, script, std::nullopt, scope, 0);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].text, "SET " + k("a") + " 1");
    EXPECT_TRUE(results[2].outcome);
    // A grid of names without values cannot be edited, and the note says why; the option is
    // recognised in lower case too.
    EXPECT_EQ(results[2].note, "Lecture seule : NOVALUES ne renvoie que les noms");
    EXPECT_FALSE(results[1].note);
    ASSERT_FALSE(results[3].outcome);
    EXPECT_FALSE(results[3].edit_target);
    // A caret on the last line runs that line alone.
    const auto last = run_redis_script(*h, script, std::pair{script.size(), script.size()}, scope, 10);
    ASSERT_EQ(last.size(), 1u);
    ASSERT_TRUE(last[0].outcome);
    // The key was set by the previous script, so this GET finds a value and gets an edit target.
    EXPECT_TRUE(last[0].edit_target);
}

TEST(RedisConsoleScript, RunsThroughTheNosqlFront) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlc:front:");
    (void)run(h, {"HSET", k("h"), "f", "v"});
    // Wraps the same handle, so the front reads the server on which the hash was just written.
    const db::DbConnection connection(db::DbConnection::Redis{h});
    std::string scope;
    const std::string script = "PING\nHGETALL " + k("h");
    const auto results = run_nosql_script({std::nullopt, connection, script, scope, 10});
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[1].outcome) << results[1].outcome.error();
    ASSERT_TRUE(results[1].edit_target);
    // std::get throws if the target is of another kind, which also fails the test.
    const auto& target = std::get<RedisKeyTarget>(*results[1].edit_target);
    EXPECT_EQ(target.key, k("h"));
    EXPECT_EQ(target.key_type, "hash");
}

}  // namespace
}  // namespace ql::engine::nosql::redis
