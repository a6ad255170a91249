// SQL Server sessions, execution, batches and catalogue reads against the scripted TDS
// peer: cell texts, result sets, row counts and NOCOUNT, server errors, the XACT_ABORT and
// transaction clean-up of script batches, reconnection after a dropped connection, an
// abandoned operation or a cancel. Each test runs its own peer on a free loopback port.
#include "engine/db/sqlserver.hpp"
#include "tds_peer_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/marks.hpp"
#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/sqlserver_catalogue.hpp"

extern char** environ;

namespace ql::engine::db {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Cell text that stands for SQL NULL. It differs from an empty string, so a test can tell the two
// apart: the second row of "SELECT texts" expects "" in its first cell and this mark in the
// others.
const std::string NUL(base::NULL_MARK);


// The count goes into the token only when one is given, so a count of 0 and no count at all stay
// different answers. The status flags are not derived from it: a caller that passes a number must
// also pass "count" in the status, as in done({"count"}, 193, 2).
json done(std::vector<std::string> status, int curcmd, std::optional<int> count = std::nullopt) {
    json token{{"token", "DONE"}, {"status", status}, {"curcmd", curcmd}};
    if (count) {
        token["count"] = *count;
    }
    return token;
}
// Answer to a scalar query: one unnamed int column and one row. The extra braces around the column
// matter, because nlohmann::json turns a list of string-keyed pairs into an object; without the
// outer pair "columns" would be a single object rather than an array of one.
json int_answer(int value) {
    return json::array({{{"token", "COLMETADATA"}, {"columns", {{{"name", ""}, {"type", "int"}}}}},
                        {{"token", "ROW"}, {"values", {value}}},
                        done({"count"}, 193, 1)});
}
// Without "times" an entry answers its text as often as it comes. With it, the entry is used up
// after that many requests and a later entry for the same text takes over. That is how one probe
// can read 0 at first and another value afterwards.
json batch(std::string text, json reply, std::optional<int> times = std::nullopt) {
    json entry{{"kind", "batch"}, {"match", std::move(text)}, {"reply", std::move(reply)}};
    if (times) {
        entry["times"] = *times;
    }
    return entry;
}
// Matches a statement that the client sends through sp_executesql rather than as a plain batch.
// The text is the inner SQL, and it is also what the peer lists after "rpc: " in its request log.
json rpc(std::string text, json reply) {
    return {{"kind", "rpc"}, {"proc", "sp_executesql"}, {"match", std::move(text)}, {"reply", std::move(reply)}};
}
// Reply to a statement without a result set: the statement's own completion, the return status,
// then the closing completion, which carries no count. The test is on the optional and not on the
// number, so rpc_done(0) reports a counted zero while rpc_done(std::nullopt) reports no count, as
// a server does under NOCOUNT.
json rpc_done(std::optional<int> count) {
    json inproc = count ? done({"count"}, 197, *count) : done({}, 197);
    return json::array({inproc, {{"token", "RETURNSTATUS"}, {"value", 0}}, done({}, 224)});
}

using Peer = test::TdsPeerProcess;

// Login that the peer accepts. ssl_mode keeps its default here; the engine test changes it and the
// password on its own copy to provoke refusals.
config::ConnectionConfig config_for(const Peer& peer) {
    config::ConnectionConfig config;
    config.name = "peer";
    config.db_type = config::DbType::SQLServer;
    config.host = "127.0.0.1";
    config.port = peer.port();
    config.username = "tester";
    config.password = "Pw-mssql-1";
    config.database = "testdb";
    return config;
}

// Connects first, then hands the client and the same config to a session, which needs that config
// to log in again later. EXPECT is used because ASSERT macros can only return from void functions;
// the null result lets each caller stop with its own ASSERT_TRUE(session).
std::shared_ptr<SqlServerSession> open_session(const Peer& peer) {
    const auto config = config_for(peer);
    auto client = sqlserver_connect(config, {});
    EXPECT_TRUE(client.has_value()) << client.error().message;
    if (!client) {
        return nullptr;
    }
    return new_sqlserver_session(config, std::move(*client), std::nullopt);
}

// Copies the row views into owned strings, in row and column order, so that a whole result can be
// compared with one nested vector literal.
std::vector<std::vector<std::string>> rows_of(const records::QueryResult& result) {
    std::vector<std::vector<std::string>> out;
    for (const records::RowView row : result.rows) {
        out.emplace_back(row.begin(), row.end());
    }
    return out;
}

// Scripted in the tests that call sqlserver_ping and in those that run "SELECT 1" through the
// engine. It has no "times", so repeated pings and pings after a new login get the same answer.
const json SELECT_ONE = batch("SELECT 1", int_answer(1));

// Each of the three queries returns a row of values and then a row made mostly of NULLs, so both
// the conversion and the NULL path are checked for every type. The second "numbers" row is an
// NBCROW, where a bitmap marks the NULL columns and their data is left out; the 0 and false
// between the NULLs show that the reader still finds the right column.
TEST(SqlServerPeer, EveryValueTypeAsCellText) {
    const json queries = json::array(
        {batch("SELECT numbers",
               json::array({{{"token", "COLMETADATA"},
                             {"columns",
                              {{{"name", "i"}, {"type", "int"}},
                               {{"name", "big"}, {"type", "bigint"}},
                               {{"name", "tiny"}, {"type", "tinyint"}},
                               {{"name", "small"}, {"type", "smallint"}},
                               {{"name", "b"}, {"type", "bit"}},
                               {{"name", "dec"}, {"type", "decimal"}, {"precision", 5}, {"scale", 2}},
                               {{"name", "dec0"}, {"type", "decimal"}, {"precision", 10}, {"scale", 0}},
                               {{"name", "m"}, {"type", "money"}},
                               {{"name", "m10"}, {"type", "money"}},
                               {{"name", "sm"}, {"type", "smallmoney"}},
                               {{"name", "f"}, {"type", "float"}},
                               {{"name", "r"}, {"type", "real"}}}}},
                            {{"token", "ROW"},
                             {"values",
                              {-42, 9007199254740993LL, 255, -32768, true, "-1.50", "42", "922337203685477.5807", "10",
                               "-214748.3648", 12.5, 0.1}}},
                            {{"token", "NBCROW"},
                             {"values", {nullptr, 0, nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr}}},
                            done({"count"}, 193, 2)})),
         batch("SELECT times",
               json::array({{{"token", "COLMETADATA"},
                             {"columns",
                              {{{"name", "d"}, {"type", "date"}},
                               {{"name", "t"}, {"type", "time"}, {"scale", 7}},
                               {{"name", "dt"}, {"type", "datetime"}},
                               {{"name", "sdt"}, {"type", "smalldatetime"}},
                               {{"name", "dt2"}, {"type", "datetime2"}, {"scale", 7}},
                               {{"name", "dto"}, {"type", "datetimeoffset"}, {"scale", 0}}}}},
                            {{"token", "ROW"},
                             {"values",
                              {"2024-05-01", "12:34:56.1234567", "2024-05-01 12:00:00.003", "2024-05-01 23:59:00",
                               "2024-05-01 10:00:00.1230000", "2024-05-01 10:00:00+02:00"}}},
                            {{"token", "ROW"}, {"values", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}}},
                            done({"count"}, 193, 2)})),
         batch("SELECT texts",
               json::array({{{"token", "COLMETADATA"},
                             {"columns",
                              {{{"name", "nv"}, {"type", "nvarchar"}, {"length", 50}},
                               {{"name", "v1251"}, {"type", "varchar"}, {"length", 20}, {"collation", "cp1251"}},
                               {{"name", "nvmax"}, {"type", "nvarchar"}, {"length", "max"}, {"plp_chunk", 5}},
                               {{"name", "vb"}, {"type", "varbinary"}, {"length", 16}},
                               {{"name", "g"}, {"type", "uniqueidentifier"}},
                               {{"name", "x"}, {"type", "xml"}}}}},
                            {{"token", "ROW"},
                             {"values", {"Déjà vu « ’ »", "Привет", "long text ✓ in chunks", "0x00FF10AB",
                                         "6F9619FF-8B86-D011-B42D-00C04FC964FF", "<a>b</a>"}}},
                            {{"token", "ROW"}, {"values", {"", nullptr, nullptr, nullptr, nullptr, nullptr}}},
                            done({"count"}, 193, 2)}))});
    // The peer is declared before the session, so the session is destroyed first, while the peer
    // is still there to talk to. A port of 0 ends the test here, before a connection attempt that
    // could not succeed.
    Peer peer(queries);
    ASSERT_NE(peer.port(), 0);
    auto session = open_session(peer);
    ASSERT_TRUE(session);

    // The first argument is the row limit, absent here, so both rows come back. The last is an
    // empty stop token, which can never ask for a cancel.
    auto numbers = sqlserver_execute(std::nullopt, session, "SELECT numbers", {});
    ASSERT_TRUE(numbers.has_value()) << numbers.error().message;
    // Several values sit where a careless conversion shows. 9007199254740993 is 2^53 + 1 and would
    // change if it went through a double; 255 needs an unsigned tinyint; the real 0.1 must be
    // printed with float precision, since widening it to double gives 0.10000000149011612. A
    // decimal of scale 0 gains a ".0" (42 becomes "42.0"), while a whole money amount stays "10".
    EXPECT_EQ(rows_of(*numbers),
              (std::vector<std::vector<std::string>>{
                  {"-42", "9007199254740993", "255", "-32768", "true", "-1.50", "42.0", "922337203685477.5807", "10",
                   "-214748.3648", "12.5", "0.1"},
                  {NUL, "0", NUL, NUL, "false", NUL, NUL, NUL, NUL, NUL, NUL, NUL}}));
    ASSERT_EQ(numbers->columns.size(), 12u);
    // The type name is that of the nullable wire type, "Intn", and not the "int" that the script
    // declares. The two flags are nullable and primary key, in the same order as in the catalogue
    // test.
    EXPECT_EQ(numbers->columns[0], (records::Column{"i", "Intn", true, false}));
    // For a query, the affected count is the number of rows returned.
    EXPECT_EQ(numbers->rows_affected, 2u);
    EXPECT_FALSE(numbers->count_unknown);

    auto times = sqlserver_execute(std::nullopt, session, "SELECT times", {});
    ASSERT_TRUE(times.has_value()) << times.error().message;
    // Fractions are expected with no, three or nine digits: .1234567 becomes .123456700 and
    // .1230000 becomes .123. A datetime counts in ticks of 1/300 s, so the scripted .003 is one
    // tick and reads back as .003333333. Only the datetimeoffset has a "T" between date and time,
    // and it keeps its offset instead of being moved to UTC.
    EXPECT_EQ(rows_of(*times), (std::vector<std::vector<std::string>>{
                                   {"2024-05-01", "12:34:56.123456700", "2024-05-01 12:00:00.003333333",
                                    "2024-05-01 23:59:00", "2024-05-01 10:00:00.123", "2024-05-01T10:00:00+02:00"},
                                   {NUL, NUL, NUL, NUL, NUL, NUL}}));

    auto texts = sqlserver_execute(std::nullopt, session, "SELECT texts", {});
    ASSERT_TRUE(texts.has_value()) << texts.error().message;
    // The varchar must be decoded with its column's cp1251 collation, and the nvarchar(max) value,
    // sent in small chunks, must be joined again without damage to the "✓". The uniqueidentifier
    // comes back in lower case, the binary value as upper-case hex after 0x.
    EXPECT_EQ(rows_of(*texts), (std::vector<std::vector<std::string>>{
                                   {"Déjà vu « ’ »", "Привет", "long text ✓ in chunks", "0x00FF10AB",
                                    "6f9619ff-8b86-d011-b42d-00c04fc964ff", "<a>b</a>"},
                                   {"", NUL, NUL, NUL, NUL, NUL}}));
}

TEST(SqlServerPeer, ResultSetsLimitsAndCounts) {
    // Two complete result sets in one reply. The "more" flag on the first completion tells the
    // client that the second set follows.
    const json two_sets = json::array({{{"token", "COLMETADATA"}, {"columns", {{{"name", "a"}, {"type", "int"}}}}},
                                       {{"token", "ROW"}, {"values", {1}}},
                                       done({"more", "count"}, 193, 1),
                                       {{"token", "COLMETADATA"}, {"columns", {{{"name", "b"}, {"type", "int"}}}}},
                                       {{"token", "ROW"}, {"values", {2}}},
                                       done({"count"}, 193, 1)});
    // ROWS makes the peer generate 150 rows, with "$i" replaced by the row index from 0; that is
    // why row 99 is expected to hold "99".
    const json many = json::array({{{"token", "COLMETADATA"}, {"columns", {{{"name", "n"}, {"type", "int"}}}}},
                                   {{"token", "ROWS"}, {"count", 150}, {"values", {"$i"}}},
                                   done({"count"}, 193, 150)});
    // Column metadata without a row. The columns must survive in the result, which sets an empty
    // SELECT apart from a statement such as CREATE TABLE that has no columns at all.
    const json none = json::array({{{"token", "COLMETADATA"}, {"columns", {{{"name", "a"}, {"type", "int"}}}}},
                                   done({"count"}, 193, 0)});
    // The last two entries share one text: the NOCOUNT bit (512) of @@OPTIONS reads as off the
    // first time and as on from then on. The two UPDATEs that trigger the probe must therefore run
    // in the order used below.
    const json queries = json::array({batch("SELECT a; SELECT b", two_sets), batch("SELECT many", many),
                                      batch("SELECT none WHERE 1 = 0", none),
                                      batch("CREATE TABLE t (a int)", json::array({done({}, 198)})),
                                      rpc("UPDATE t SET a = 1", rpc_done(3)),
                                      rpc("UPDATE t SET a = 2 WHERE 1 = 0", rpc_done(0)),
                                      rpc("UPDATE t SET a = 3", rpc_done(std::nullopt)),
                                      batch("SELECT CAST(@@OPTIONS & 512 AS int)", int_answer(0), 1),
                                      batch("SELECT CAST(@@OPTIONS & 512 AS int)", int_answer(512))});
    Peer peer(queries);
    ASSERT_NE(peer.port(), 0);
    auto session = open_session(peer);
    ASSERT_TRUE(session);

    // sqlserver_execute returns the first result set; the second, with column b, is read past or
    // dropped. sqlserver_run_batch chooses its set differently.
    auto first = sqlserver_execute(std::nullopt, session, "SELECT a; SELECT b", {});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_EQ(first->columns.size(), 1u);
    EXPECT_EQ(first->columns[0].name, "a");
    EXPECT_EQ(rows_of(*first), (std::vector<std::vector<std::string>>{{"1"}}));

    // With a limit of 100 on 150 rows, the count is what was kept, 100, and not the 150 the server
    // reports. The truncated flag is the sign that more rows existed.
    auto limited = sqlserver_execute(100, session, "SELECT many", {});
    ASSERT_TRUE(limited.has_value()) << limited.error().message;
    EXPECT_EQ(limited->rows.size(), 100u);
    EXPECT_EQ(limited->rows_affected, 100u);
    EXPECT_TRUE(limited->truncated);
    EXPECT_EQ(limited->rows[99][0], "99");

    auto empty = sqlserver_execute(std::nullopt, session, "SELECT none WHERE 1 = 0", {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->columns.size(), 1u);
    EXPECT_TRUE(empty->rows.empty());
    EXPECT_EQ(empty->rows_affected, 0u);

    // The reply carries no count, and without columns there are no rows to count either, so the
    // result says "unknown" instead of claiming 0 affected rows.
    auto created = sqlserver_execute(std::nullopt, session, "CREATE TABLE t (a int)", {});
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(created->columns.empty());
    EXPECT_TRUE(created->count_unknown);

    // A reported count above 0 is taken as it is: no NOCOUNT probe follows this statement in the
    // request log.
    auto updated = sqlserver_execute(std::nullopt, session, "UPDATE t SET a = 1", {});
    ASSERT_TRUE(updated.has_value()) << updated.error().message;
    EXPECT_EQ(updated->rows_affected, 3u);
    EXPECT_FALSE(updated->count_unknown);

    // A count of 0 is not believed straight away, so the probe runs. It answers 0, NOCOUNT is off,
    // and the zero stands as a real count.
    auto untouched = sqlserver_execute(std::nullopt, session, "UPDATE t SET a = 2 WHERE 1 = 0", {});
    ASSERT_TRUE(untouched.has_value()) << untouched.error().message;
    EXPECT_EQ(untouched->rows_affected, 0u);
    EXPECT_FALSE(untouched->count_unknown);

    // Here no count comes back and the probe answers 512, NOCOUNT on. The number stays 0 but is
    // flagged as unknown.
    auto uncounted = sqlserver_execute(std::nullopt, session, "UPDATE t SET a = 3", {});
    ASSERT_TRUE(uncounted.has_value()) << uncounted.error().message;
    EXPECT_EQ(uncounted->rows_affected, 0u);
    EXPECT_TRUE(uncounted->count_unknown);

    // The log fixes both the path and the order: SELECT and CREATE go out as batches, UPDATE as an
    // rpc, and the probe comes only after the second and third UPDATE.
    EXPECT_EQ(peer.requests(),
              (std::vector<std::string>{"batch: SELECT a; SELECT b", "batch: SELECT many",
                                        "batch: SELECT none WHERE 1 = 0", "batch: CREATE TABLE t (a int)",
                                        "rpc: UPDATE t SET a = 1", "rpc: UPDATE t SET a = 2 WHERE 1 = 0",
                                        "batch: SELECT CAST(@@OPTIONS & 512 AS int)", "rpc: UPDATE t SET a = 3",
                                        "batch: SELECT CAST(@@OPTIONS & 512 AS int)"}));
    // Still the first login, so neither the unread second set nor the rows beyond the limit cost a
    // new connection.
    EXPECT_EQ(peer.records("login").size(), 1u);
}

TEST(SqlServerPeer, ServerErrorKeepsTheClientOtherFailuresReconnect) {
    // The error arrives after a first set that is already complete. The call must report the error
    // and not return the row 7 as a success.
    const json mid_error =
        json::array({{{"token", "COLMETADATA"}, {"columns", {{{"name", "a"}, {"type", "int"}}}}},
                     {{"token", "ROW"}, {"values", {7}}},
                     done({"more", "count"}, 193, 1),
                     {{"token", "ERROR"}, {"number", 208}, {"state", 1}, {"class", 16},
                      {"message", "Invalid object name 'missing'."}},
                     done({"error"}, 193)});
    // The connection ends after one row and before any completion token, so the client is left in
    // the middle of a result.
    const json dropped = json::array({{{"token", "COLMETADATA"}, {"columns", {{{"name", "n"}, {"type", "int"}}}}},
                                      {{"token", "ROW"}, {"values", {1}}},
                                      {{"token", "DROP"}}});
    Peer peer(json::array({SELECT_ONE, batch("SELECT a; SELECT * FROM missing", mid_error),
                           batch("SELECT dropped", dropped)}));
    ASSERT_NE(peer.port(), 0);
    auto session = open_session(peer);
    ASSERT_TRUE(session);
    // The counter follows successful logins: 1 after opening, then one more for each reconnection
    // below.
    EXPECT_EQ(session->counter().value(), 1u);

    auto failed = sqlserver_execute(std::nullopt, session, "SELECT a; SELECT * FROM missing", {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is_server_error());
    EXPECT_EQ(failed.error().number, 208);
    EXPECT_EQ(failed.error().message, "Invalid object name 'missing'.");
    ASSERT_TRUE(sqlserver_ping(session, {}).has_value());
    EXPECT_EQ(session->counter().value(), 1u) << "a server error must not cost a new login";
    EXPECT_EQ(peer.records("login").size(), 1u);

    // The failed statement is not repeated on a new connection, although the peer would accept
    // one: the caller gets an I/O failure. Running it again could apply a change twice, since the
    // client cannot know how far the server got.
    auto lost = sqlserver_execute(std::nullopt, session, "SELECT dropped", {});
    ASSERT_FALSE(lost.has_value());
    EXPECT_FALSE(lost.error().is_server_error());
    EXPECT_EQ(sqlserver_db_error(lost.error()).kind, FailureKind::ConnectionIo);
    // By the time this ping succeeds the session has logged in again, which takes the counter from
    // 1 to 2.
    ASSERT_TRUE(sqlserver_ping(session, {}).has_value());
    EXPECT_EQ(session->counter().value(), 2u);
    EXPECT_EQ(peer.records("login").size(), 2u);

    // An operation abandoned while it held the session: the next one logs in again.
    {
        // The guard is released without any operation having finished under it. The session cannot
        // assume that the connection has no unread data, so it gives the client up and the counter
        // goes from 2 to 3.
        auto guard = lock_sqlserver_session(session, {});
        ASSERT_TRUE(guard.has_value());
    }
    ASSERT_TRUE(sqlserver_ping(session, {}).has_value());
    EXPECT_EQ(session->counter().value(), 3u);

    // The server is gone when the session must log in again: that operation and the next
    // fail, each trying again.
    {
        // Same abandonment as above, this time to force a login that the stopped peer cannot
        // answer.
        auto guard = lock_sqlserver_session(session, {});
        ASSERT_TRUE(guard.has_value());
    }
    peer.stop();
    // Two rounds, because the first failed login must leave the session able to try again: no lock
    // kept and no half-open client taken for a working one. Both rounds report Io, and the counter
    // stays at 3 since no login succeeded.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto down = sqlserver_ping(session, {});
        ASSERT_FALSE(down.has_value());
        EXPECT_EQ(down.error().kind, SqlServerError::Kind::Io);
    }
    EXPECT_EQ(session->counter().value(), 3u);
}

TEST(SqlServerPeer, CancelDuringALongResultSendsAttentionThenReconnects) {
    // Taken per row, the 5 ms delay stretches 3000 rows to about 15 s, far beyond the moment of
    // the cancel and the time limit checked below.
    const json slow = json::array({{{"token", "COLMETADATA"}, {"columns", {{{"name", "n"}, {"type", "int"}}}}},
                                   {{"token", "ROWS"}, {"count", 3000}, {"values", {"$i"}}, {"delay_ms", 5}},
                                   done({"count"}, 193, 3000)});
    Peer peer(json::array({SELECT_ONE, batch("SELECT slow", slow)}));
    ASSERT_NE(peer.port(), 0);
    auto session = open_session(peer);
    ASSERT_TRUE(session);

    // Declared before the thread that refers to it. The jthread is destroyed first and joins
    // there, so the reference stays valid even when a failed ASSERT leaves the test early.
    std::stop_source stop;
    std::jthread canceller([&] {
        // The pause lets the query start and rows begin to arrive, so that the stop lands during
        // the read and not before the request is sent.
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto cancelled = sqlserver_execute(std::nullopt, session, "SELECT slow", stop.get_token());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, SqlServerError::Kind::Cancelled);
    EXPECT_EQ(sqlserver_db_error(cancelled.error()).kind, FailureKind::Cancelled);
    // Shows that the call did not wait for the rest of the result.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The peer must have received one attention signal, the TDS way to ask the server to stop, and
    // not just a closed socket.
    EXPECT_EQ(peer.records("attention").size(), 1u);

    // The cancelled client is not used again: the next operation runs on a second login.
    ASSERT_TRUE(sqlserver_ping(session, {}).has_value());
    EXPECT_EQ(session->counter().value(), 2u);
}

TEST(SqlServerPeer, RunBatchCleanUpAndHeldTransaction) {
    // The text that sqlserver_run_batch is expected to build: the statements joined with ";" and a
    // line break, after a prefix that turns XACT_ABORT on so that the first error rolls back the
    // whole batch.
    const std::string dup_insert = "SET XACT_ABORT ON; INSERT INTO t VALUES (1);\nINSERT INTO t VALUES (1)";
    const json duplicate = json::array({{{"token", "ERROR"}, {"number", 2627}, {"state", 1}, {"class", 14},
                                         {"message", "Violation of PRIMARY KEY constraint 'pk_t'."}},
                                        done({"error"}, 197), {{"token", "RETURNSTATUS"}, {"value", 0}},
                                        done({"error"}, 224)});
    // The last set is empty, so returning simply the last one would lose the row 5 of the first.
    const json one_then_none =
        json::array({{{"token", "COLMETADATA"}, {"columns", {{{"name", "a"}, {"type", "int"}}}}},
                     {{"token", "ROW"}, {"values", {5}}},
                     done({"more", "count"}, 193, 1),
                     {{"token", "COLMETADATA"}, {"columns", {{{"name", "b"}, {"type", "int"}}}}},
                     done({"count"}, 193, 0)});
    // The same two statements without the prefix, as sent while the user already holds a
    // transaction.
    const std::string plain_insert = "INSERT INTO t VALUES (1);\nINSERT INTO t VALUES (1)";
    const json distributed = json::array(
        {{{"token", "ERROR"}, {"number", 627}, {"state", 1}, {"class", 16},
          {"message", "Cannot use SAVE TRANSACTION within a distributed transaction."}},
         done({"error"}, 193)});
    // The script plays five batches in order. @@TRANCOUNT reads 0 for the first three and 1 for
    // the last two, which is what moves them from the XACT_ABORT path to the savepoint path. The
    // savepoint is accepted once and then refused with 627. The XACT_ABORT probe reads 0, so the
    // setting was off and has to be turned off again after a batch that turned it on.
    Peer peer(json::array({batch("SELECT CAST(@@OPTIONS & 16384 AS int)", int_answer(0)),
                           batch("SELECT @@TRANCOUNT", int_answer(0), 3), batch("SELECT @@TRANCOUNT", int_answer(1)),
                           batch("SAVE TRANSACTION ql_batch_start", json::array({done({}, 193)}), 1),
                           batch("SAVE TRANSACTION ql_batch_start", distributed),
                           rpc(dup_insert, duplicate), rpc(plain_insert, duplicate),
                           batch("SET XACT_ABORT ON; SELECT a;\nSELECT b WHERE 1 = 0", one_then_none),
                           batch("SET XACT_ABORT OFF;\nSELECT a", int_answer(9)),
                           batch("COMMIT", json::array({done({}, 193)})),
                           {{"kind", "batch"}, {"regex", "IF .*ROLLBACK.*|SET XACT_ABORT OFF;"},
                            {"reply", json::array({done({}, 193)})}}}));
    ASSERT_NE(peer.port(), 0);
    auto session = open_session(peer);
    ASSERT_TRUE(session);

    const std::vector<std::string> inserts{"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (1)"};
    auto failed = sqlserver_run_batch(inserts, session, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().number, 2627) << "the batch's error, not the clean-up's";

    const std::vector<std::string> selects{"SELECT a", "SELECT b WHERE 1 = 0"};
    // The empty second set does not replace the first one, which has a row: the result is column a
    // with "5".
    auto last_with_rows = sqlserver_run_batch(selects, session, {});
    ASSERT_TRUE(last_with_rows.has_value()) << last_with_rows.error().message;
    EXPECT_EQ(last_with_rows->columns.at(0).name, "a");
    EXPECT_EQ(rows_of(*last_with_rows), (std::vector<std::vector<std::string>>{{"5"}}));

    // A batch that sets XACT_ABORT itself is left alone. The log shows no probe of the setting, no
    // prefix and no clean-up after it, just the transaction count and the batch.
    const std::vector<std::string> own_setting{"SET XACT_ABORT OFF", "SELECT a"};
    auto own = sqlserver_run_batch(own_setting, session, {});
    ASSERT_TRUE(own.has_value()) << own.error().message;
    EXPECT_EQ(rows_of(*own), (std::vector<std::vector<std::string>>{{"9"}}));

    // Now the user holds a transaction (the count is 1): the batch runs without XACT_ABORT,
    // which would doom that transaction, and a failure is undone back to its savepoint.
    auto inside = sqlserver_run_batch(inserts, session, {});
    ASSERT_FALSE(inside.has_value());
    EXPECT_EQ(inside.error().number, 2627);

    // Inside a distributed transaction the savepoint is refused (627): the batch runs anyway.
    const std::vector<std::string> commit{"COMMIT"};
    auto committed = sqlserver_run_batch(commit, session, {});
    // The 627 from the savepoint must not surface as the result. After this success the log ends
    // with COMMIT: no clean-up is sent.
    EXPECT_TRUE(committed.has_value()) << committed.error().message;

    const std::string xact_probe = "batch: SELECT CAST(@@OPTIONS & 16384 AS int)";
    const std::string count_probe = "batch: SELECT @@TRANCOUNT";
    // Outside a transaction, a failure rolls back whatever is open and then turns the setting off,
    // while a success only turns it off. Inside one, the clean-up returns to the savepoint and
    // commits down to the count found before the batch: if the batch had left it at 3, two COMMITs
    // bring it back to 1 and the user's transaction stays open. XACT_STATE() = -1 means a doomed
    // transaction, which accepts nothing but a full rollback.
    EXPECT_EQ(peer.requests(),
              (std::vector<std::string>{
                  count_probe, xact_probe, "rpc: " + dup_insert,
                  "batch: IF @@TRANCOUNT > 0 ROLLBACK;SET XACT_ABORT OFF;",
                  count_probe, xact_probe, "batch: SET XACT_ABORT ON; SELECT a;\nSELECT b WHERE 1 = 0",
                  "batch: SET XACT_ABORT OFF;",
                  count_probe, "batch: SET XACT_ABORT OFF;\nSELECT a",
                  count_probe, "batch: SAVE TRANSACTION ql_batch_start", "rpc: " + plain_insert,
                  "batch: IF XACT_STATE() = 1 AND @@TRANCOUNT >= 1 BEGIN ROLLBACK TRANSACTION ql_batch_start; "
                  "WHILE @@TRANCOUNT > 1 COMMIT; END ELSE IF XACT_STATE() = -1 ROLLBACK;",
                  count_probe, "batch: SAVE TRANSACTION ql_batch_start", "batch: COMMIT"}));
    // Five batches, two of them failed by server errors, all on the first login.
    EXPECT_EQ(session->counter().value(), 1u);
}

TEST(SqlServerPeer, CatalogueSendsNamesAsParameters) {
    // The second column, "t", carries the full type text. The code under test has to turn
    // "NO"/"YES" and 1/0 into the nullable and primary key flags, so id is expected as false, true
    // and name as true, false.
    const json columns = json::array(
        {{{"token", "COLMETADATA"},
          {"columns",
           {{{"name", "COLUMN_NAME"}, {"type", "nvarchar"}, {"length", 128}},
            {{"name", "t"}, {"type", "nvarchar"}, {"length", 128}},
            {{"name", "IS_NULLABLE"}, {"type", "varchar"}, {"length", 3}},
            {{"name", "pk"}, {"type", "int"}}}}},
         {{"token", "ROW"}, {"values", {"id", "int", "NO", 1}}},
         {{"token", "ROW"}, {"values", {"name", "nvarchar(100)", "YES", 0}}},
         {{"token", "DONEINPROC"}, {"status", {"count", "more"}}, {"curcmd", 193}, {"count", 2}},
         {{"token", "RETURNSTATUS"}, {"value", 0}},
         done({}, 224)});
    // The schemas arrive with sales first, the reverse of the order expected from the listing.
    const json tables = json::array(
        {{{"token", "COLMETADATA"},
          {"columns",
           {{{"name", "TABLE_SCHEMA"}, {"type", "nvarchar"}, {"length", 128}},
            {{"name", "TABLE_NAME"}, {"type", "nvarchar"}, {"length", 128}}}}},
         {{"token", "ROW"}, {"values", {"sales", "orders"}}},
         {{"token", "ROW"}, {"values", {"dbo", "people"}}},
         done({"count"}, 193, 2)});
    // The column query is matched by its fixed SQL alone, so one entry answers both lookups. It
    // would not match if a table name were written into the text.
    Peer peer(json::array({rpc(std::string(SQLSERVER_CATALOG_COLUMNS_SQL), columns),
                           batch(std::string(SQLSERVER_LIST_TABLES_SQL), tables)}));
    ASSERT_NE(peer.port(), 0);
    auto session = open_session(peer);
    ASSERT_TRUE(session);

    auto plain = sqlserver_fetch_columns(session, "orders", {});
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(*plain, (std::vector<records::Column>{{"id", "int", false, true},
                                                    {"name", "nvarchar(100)", true, false}}));
    // The brackets are removed and the name is split at the dot between them; the spaces inside
    // each part are kept.
    auto quoted = sqlserver_fetch_columns(session, "[my schema].[my table]", {});
    ASSERT_TRUE(quoted.has_value()) << quoted.error().message;

    const auto calls = peer.records("rpc");
    ASSERT_EQ(calls.size(), 2u);
    // Returns the text "absent" when the call has no such parameter. A missing @P1 therefore fails
    // the null check below instead of passing for a NULL.
    const auto param = [](const json& call, const std::string& name) {
        for (const auto& p : call["params"]) {
            if (p["name"] == name) {
                return p["value"];
            }
        }
        return json("absent");
    };
    // A name without a schema still sends @P1, as NULL.
    EXPECT_TRUE(param(calls[0], "@P1").is_null());
    EXPECT_EQ(param(calls[0], "@P2"), "orders");
    EXPECT_EQ(param(calls[1], "@P1"), "my schema");
    EXPECT_EQ(param(calls[1], "@P2"), "my table");

    auto listed = sqlserver_list_tables(session, {});
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    // Tables are grouped under their schema, and dbo comes before sales although its row arrived
    // last.
    EXPECT_EQ(*listed, (std::vector<SchemaTables>{{"dbo", {"people"}, false}, {"sales", {"orders"}, false}}));
}

TEST(SqlServerPeer, ConnectAndExecuteQueryThroughTheEngine) {
    Peer peer(json::array({SELECT_ONE}));
    ASSERT_NE(peer.port(), 0);
    base::Runtime runtime;
    auto config = config_for(peer);

    // Passed in by the caller, it counts the login made by connect; the later attempts pass
    // std::nullopt and leave it alone.
    ConnectCounter counter;
    auto connection = connect(counter, config, {}, runtime);
    ASSERT_TRUE(connection.has_value()) << connection.error().text;
    EXPECT_EQ(connection->db_type(), config::DbType::SQLServer);
    EXPECT_EQ(counter.value(), 1u);
    auto result = execute_query(std::nullopt, *connection, "SELECT 1", {});
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(rows_of(*result), (std::vector<std::vector<std::string>>{{"1"}}));

    // Changes only this local config. The open connection is not affected.
    config.password = "wrong";
    auto refused = connect(std::nullopt, config, {}, runtime);
    ASSERT_FALSE(refused.has_value());
    // 18456 is SQL Server's login failure number. It must stay in the text so that a wrong
    // password can be told from a network problem.
    EXPECT_NE(refused.error().text.find("18456"), std::string::npos) << refused.error().text;

    // A self-signed certificate: accepted in Require, refused when the chain is checked.
    config.password = "Pw-mssql-1";
    // The right password is restored first, so that the certificate alone decides the next two
    // attempts.
    config.ssl_mode = config::SslMode::Require;
    EXPECT_TRUE(connect(std::nullopt, config, {}, runtime).has_value());
    config.ssl_mode = config::SslMode::VerifyCa;
    auto unverified = connect(std::nullopt, config, {}, runtime);
    ASSERT_FALSE(unverified.has_value());
    // The refusal has to be classed as a TLS failure and not as a general connection error.
    EXPECT_EQ(unverified.error().kind, FailureKind::Tls);
}

// close_connection logs out at once, even while another share is still held, so that the
// server ends the session (and a manual transaction left open in it); later calls fail
// instead of logging in again.
TEST(SqlServerPeer, CloseConnectionEndsTheSession) {
    Peer peer(json::array({SELECT_ONE}));
    ASSERT_NE(peer.port(), 0);
    base::Runtime runtime;
    ConnectCounter counter;
    auto connection = connect(counter, config_for(peer), {}, runtime);
    ASSERT_TRUE(connection.has_value()) << connection.error().text;
    // Copying a DbConnection shares the session rather than opening another: the login count is
    // still 1 at the end.
    const DbConnection other_share = *connection;
    ASSERT_TRUE(execute_query(std::nullopt, other_share, "SELECT 1", {}).has_value());

    close_connection(std::move(*connection));
    // The peer is a separate process and notes the closed connection in its own time, so the test
    // polls every 10 ms for at most 5 s. If nothing comes, the loop ends and the check below fails
    // instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (peer.records("closed").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(peer.records("closed").size(), 1u);
    // The remaining share is still a valid object, but its session is closed for good. The call
    // must fail with this text, with both the counter and the peer's login list still at 1.
    auto after = execute_query(std::nullopt, other_share, "SELECT 1", {});
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().text, "Connexion fermée");
    EXPECT_EQ(counter.value(), 1u) << "a closed session never logs in again";
    EXPECT_EQ(peer.records("login").size(), 1u);
}

}  // namespace
}  // namespace ql::engine::db
