// The MySQL engine against the real MariaDB test server: login and TLS modes, the
// collecting rules of one SQL text, cell texts and type names, limits, errors, cancel.
#include "engine/db/mysql.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/marks.hpp"
#include "engine/db/tls.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::engine::db {
namespace {

using config::SslMode;
using namespace std::chrono_literals;

// The port must fit in 16 bits, since the cast would cut a larger one. An empty path leaves the
// database unset, and no CA is set here, so tests that verify certificates add their own.
MySqlConnectOptions options_from(const test::UrlParts& url, SslMode mode) {
    MySqlConnectOptions options;
    options.host = url.host;
    options.port = static_cast<std::uint16_t>(url.port);
    options.user = url.user;
    options.password = url.password;
    if (!url.path.empty()) {
        options.database = url.path;
    }
    options.ssl_mode = mode;
    options.connect_timeout = 10s;
    return options;
}

// Copies every cell into owned strings, in row order, so that a whole result can be compared with
// a nested literal. A NULL cell comes out as base::NULL_MARK.
std::vector<std::vector<std::string>> cells_of(const records::QueryResult& result) {
    std::vector<std::vector<std::string>> out;
    for (const records::RowView row : result.rows) {
        out.emplace_back(row.begin(), row.end());
    }
    return out;
}

std::vector<std::string> column_names(const records::QueryResult& result) {
    std::vector<std::string> names;
    for (const records::Column& column : result.columns) {
        names.push_back(column.name);
    }
    return names;
}

class MySqlEngine : public ::testing::Test {
protected:
    // Gives the test its own session with a temporary table of five rows. Temporary tables belong
    // to one session, so the name cannot clash with another connection. A test may call this again
    // to start afresh: conn_ is then replaced and the old session's table goes with it.
    void SetUp() override {
        QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MYSQL_URL");
        auto parts = test::split_url(url);
        ASSERT_TRUE(parts) << parts.error();
        url_ = *parts;
        conn_ = open(SslMode::Disable);
        // run() dereferences conn_, so a failed open has to stop the set-up here.
        ASSERT_TRUE(conn_);
        run("DROP TEMPORARY TABLE IF EXISTS mysql_eng_items");
        run("CREATE TEMPORARY TABLE mysql_eng_items (id INT PRIMARY KEY, v INT)");
        // seq_1_to_5 is a virtual table of MariaDB's Sequence engine. With seq % 2 the ids 1 to 5
        // get v = 1, 0, 1, 0, 1.
        run("INSERT INTO mysql_eng_items SELECT seq, seq % 2 FROM seq_1_to_5");
    }
    void TearDown() override {
        // conn_ is null when the set-up ended early, and a test may leave it unclean on purpose.
        // In both cases the DROP is left out, as the temporary table ends with its session anyway.
        if (conn_ && conn_->is_clean()) {
            (void)conn_->execute("DROP TEMPORARY TABLE IF EXISTS mysql_eng_items", std::nullopt, {});
        }
    }

    // Records a failed open as a non-fatal failure and returns null, so callers must check the
    // pointer before they use it.
    std::unique_ptr<MySqlConnection> open(SslMode mode) {
        auto conn = MySqlConnection::open(options_from(url_, mode), {});
        EXPECT_TRUE(conn) << conn.error().text;
        return conn ? std::move(*conn) : nullptr;
    }

    // Runs on conn_ without a stop token and expects success. A failure is recorded but does not
    // end the test, which goes on with an empty result; tests that expect an error call execute()
    // directly.
    records::QueryResult run(std::string_view sql, std::optional<std::uint64_t> limit = std::nullopt) {
        auto result = conn_->execute(sql, limit, {});
        EXPECT_TRUE(result) << sql << ": " << result.error().text;
        return result ? std::move(*result) : records::QueryResult{};
    }

    // Kept after the set-up so that a test can open further connections with other modes or
    // credentials.
    test::UrlParts url_;
    std::unique_ptr<MySqlConnection> conn_;
};

TEST_F(MySqlEngine, UpdateThenSelectGivesTheRowsOfTheSelect) {
    const records::QueryResult result =
        run("UPDATE mysql_eng_items SET v = 7 WHERE id <= 3; SELECT id FROM mysql_eng_items ORDER BY id");
    EXPECT_EQ(column_names(result), std::vector<std::string>{"id"});
    EXPECT_EQ(result.rows.size(), 5U);
    // The count belongs to the SELECT that supplied the rows: 5, not the 3 rows of the UPDATE and
    // not the sum of 8.
    EXPECT_EQ(result.rows_affected, 5U);
    EXPECT_FALSE(result.truncated);
    EXPECT_TRUE(conn_->is_clean());
}

TEST_F(MySqlEngine, TwoUpdatesSumTheirMatchedRows) {
    // The second UPDATE changes nothing but matches 3 rows: found-rows counts them.
    const records::QueryResult result =
        run("UPDATE mysql_eng_items SET v = 9 WHERE id <= 2; UPDATE mysql_eng_items SET v = v WHERE id > 2");
    EXPECT_TRUE(result.columns.empty());
    EXPECT_TRUE(result.rows.empty());
    // 2 matched rows plus 3 matched rows. Counting only changed rows would give 2, because v = v
    // alters nothing.
    EXPECT_EQ(result.rows_affected, 5U);
}

TEST_F(MySqlEngine, FirstResultSetWithRowsWins) {
    const records::QueryResult both =
        run("SELECT id AS a FROM mysql_eng_items WHERE id <= 2 ORDER BY id; SELECT 'x' AS b");
    EXPECT_EQ(column_names(both), std::vector<std::string>{"a"});
    EXPECT_EQ(cells_of(both), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));

    // A result set without rows does not win while a later one has some, so the columns must
    // change along with the rows: b and c, not a.
    const records::QueryResult first_empty =
        run("SELECT id AS a FROM mysql_eng_items WHERE id > 99; SELECT 'x' AS b, 'y' AS c");
    EXPECT_EQ(column_names(first_empty), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(cells_of(first_empty), (std::vector<std::vector<std::string>>{{"x", "y"}}));
    // The results that were not chosen must be read off the wire too, or the next statement would
    // find them there.
    EXPECT_TRUE(conn_->is_clean());
}

TEST_F(MySqlEngine, EmptyResultStillDescribesItsColumns) {
    const records::QueryResult result = run("SELECT id, v FROM mysql_eng_items WHERE id > 99");
    // When no result set has rows, the columns of the empty one are still reported, so a caller
    // can show a header over nothing.
    EXPECT_EQ(column_names(result), (std::vector<std::string>{"id", "v"}));
    EXPECT_EQ(result.columns[0].type_name, "INT");
    EXPECT_TRUE(result.rows.empty());
    EXPECT_EQ(result.rows_affected, 0U);
}

TEST_F(MySqlEngine, NullEmptyAndTheWordNullAreThreeCells) {
    // The NULL mark must differ from both the empty string and the four letters NULL. The emoji
    // takes four bytes in UTF-8, so it only arrives whole over a connection character set that
    // allows four-byte characters.
    const records::QueryResult result = run("SELECT NULL, '', 'NULL', '€ 😀'");
    EXPECT_EQ(cells_of(result),
              (std::vector<std::vector<std::string>>{{std::string{base::NULL_MARK}, "", "NULL", "€ 😀"}}));
}

TEST_F(MySqlEngine, InvalidUtf8TextIsRepairedPerSequence) {
    // Without result conversion the server sends the latin1 bytes as they are.
    const records::QueryResult result = run("SET character_set_results = NULL; SELECT _latin1 X'41FF42E9'");
    // FF can never occur in UTF-8, and E9 opens a three-byte sequence that the text ends before
    // completing. Each becomes one replacement character, EF BF BD, while A and B stay. The
    // literal is split before B because B is a hex digit and would otherwise be taken into the
    // \xBD escape.
    EXPECT_EQ(cells_of(result), (std::vector<std::vector<std::string>>{{"A\xEF\xBF\xBD"
                                                                        "B\xEF\xBF\xBD"}}));
}

TEST_F(MySqlEngine, ZeroDateInTextFormStaysText) {
    // The mode is cleared first because under NO_ZERO_DATE these casts can give NULL instead of a
    // zero date. Month 0 and day 0 are no calendar date, so the value survives only if the
    // server's text is passed on unparsed.
    const records::QueryResult result =
        run("SET SESSION sql_mode = ''; SELECT CAST('0000-00-00 00:00:00' AS DATETIME), CAST('0000-00-00' AS "
            "DATE)");
    EXPECT_EQ(cells_of(result),
              (std::vector<std::vector<std::string>>{{"0000-00-00 00:00:00", "0000-00-00"}}));
}

// One column of the wide table built below: its definition and inserted literal, then the type
// name and cell text expected back.
struct TypeCase {
    const char* column;  // column definition
    const char* value;   // SQL literal inserted
    const char* type_name;
    const char* text;
};

TEST_F(MySqlEngine, TypesKeepTheServerTextAndBinaryShowsAsHex) {
    // The extremes show that no number goes through a narrower type: 18446744073709551615 is the
    // largest unsigned 64-bit value, and the DECIMAL has more digits than a double holds. The 12
    // bits 1010 0000 0101 are A05 and fill two bytes, hence 0x0A05. BINARY(3) pads X'01' with zero
    // bytes to 0x010000. The lone byte C3 is not valid UTF-8, so showing it as hex keeps it from
    // being altered by text repair.
    const std::vector<TypeCase> cases{
        {"TINYINT(1)", "1", "BOOLEAN", "1"},
        {"TINYINT", "-5", "TINYINT", "-5"},
        {"SMALLINT UNSIGNED", "65535", "SMALLINT UNSIGNED", "65535"},
        {"INT UNSIGNED", "4294967295", "INT UNSIGNED", "4294967295"},
        {"BIGINT UNSIGNED", "18446744073709551615", "BIGINT UNSIGNED", "18446744073709551615"},
        {"BIGINT", "-9223372036854775808", "BIGINT", "-9223372036854775808"},
        {"DECIMAL(30,10)", "12345678901234567890.0123456789", "DECIMAL", "12345678901234567890.0123456789"},
        {"DOUBLE", "1.5", "DOUBLE", "1.5"},
        {"BIT(12)", "b'101000000101'", "BIT", "0x0A05"},
        {"JSON", "'{\"a\": [1, 2.50]}'", "JSON", "{\"a\": [1, 2.50]}"},
        {"BLOB", "X'00FF41'", "BLOB", "0x00FF41"},
        {"VARBINARY(8)", "X'C3'", "VARBINARY", "0xC3"},
        {"BINARY(3)", "X'01'", "BINARY", "0x010000"},
        {"VARCHAR(10)", "'héllo'", "VARCHAR", "héllo"},
        {"TEXT", "'long text'", "TEXT", "long text"},
        {"DATETIME(3)", "'2024-02-29 13:14:15.123'", "DATETIME", "2024-02-29 13:14:15.123"},
        {"DATE", "'2024-02-29'", "DATE", "2024-02-29"},
        {"TIME", "'-12:30:00'", "TIME", "-12:30:00"},
        {"YEAR", "2024", "YEAR", "2024"},
        {"ENUM('a','b')", "'b'", "ENUM", "b"},
        {"UUID", "'123e4567-e89b-12d3-a456-426614174000'", "UUID", "123e4567-e89b-12d3-a456-426614174000"},
        {"INET6", "'2001:db8::1'", "INET6", "2001:db8::1"},
    };
    std::string create = "CREATE TABLE mysql_eng_types (";
    std::string insert = "INSERT INTO mysql_eng_types VALUES (";
    // Columns are named by position, so case i is result column i. The first two cases give "c0
    // TINYINT(1), c1 TINYINT" and "1, -5"; the separator is left out only at i = 0.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        create += (i ? ", c" : "c") + std::to_string(i) + " " + cases[i].column;
        // The conversion to std::string is needed because both operands would otherwise be plain
        // character pointers, which cannot be added.
        insert += (i ? ", " : "") + std::string{cases[i].value};
    }
    // This table is not temporary, so one left by an interrupted run would make the CREATE fail.
    run("DROP TABLE IF EXISTS mysql_eng_types");
    run(create + ")");
    run(insert + ")");
    const records::QueryResult result = run("SELECT * FROM mysql_eng_types");
    // Dropped before the checks, because a failing ASSERT leaves the test at once and would leave
    // the table behind.
    run("DROP TABLE mysql_eng_types");
    ASSERT_EQ(result.rows.size(), 1U);
    // The loop below indexes columns and cells by case, so the counts must agree before it starts.
    ASSERT_EQ(result.columns.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].column);
        EXPECT_EQ(result.columns[i].type_name, cases[i].type_name);
        EXPECT_EQ(result.rows[0][i], cases[i].text);
        // The definitions carry neither NOT NULL nor a key, so each column must be reported as
        // nullable and outside the primary key.
        EXPECT_TRUE(result.columns[i].nullable);
        EXPECT_FALSE(result.columns[i].is_primary_key);
    }
}

TEST_F(MySqlEngine, LimitKeepsAtMostNRows) {
    // Reaching the limit is not truncation. With 5 rows and a limit of 5 nothing was left out, so
    // the result counts as whole and the connection can be used again.
    const records::QueryResult exact = run("SELECT id FROM mysql_eng_items", 5);
    EXPECT_EQ(exact.rows.size(), 5U);
    EXPECT_FALSE(exact.truncated);
    EXPECT_TRUE(conn_->is_clean());

    const records::QueryResult cut = run("SELECT id FROM mysql_eng_items ORDER BY id", 4);
    EXPECT_EQ(cells_of(cut), (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"3"}, {"4"}}));
    EXPECT_TRUE(cut.truncated);
    // Counts the rows kept, not the 5 that the table holds.
    EXPECT_EQ(cut.rows_affected, 4U);
    // The unread rest is never handed to the next user.
    EXPECT_FALSE(conn_->is_clean());
}

// With NO_BACKSLASH_ESCAPES a backslash escapes nothing: the session's dialect says so.
TEST_F(MySqlEngine, SessionDialectFollowsNoBackslashEscapes) {
    // The dialect has to follow the session as it is now, not as it was at login: it flips when
    // the mode is added and flips back with DEFAULT. The test needs a server whose default mode
    // lacks NO_BACKSLASH_ESCAPES.
    EXPECT_TRUE(conn_->sql_dialect().backslash_strings);
    run("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')");
    EXPECT_FALSE(conn_->sql_dialect().backslash_strings);
    run("SET SESSION sql_mode = DEFAULT");
    EXPECT_TRUE(conn_->sql_dialect().backslash_strings);
}

TEST_F(MySqlEngine, LimitZeroKeepsNoRows) {
    // Zero is a real limit, unlike an absent one: no row is kept, yet the five that exist make the
    // result truncated, and its columns are still described.
    const records::QueryResult result = run("SELECT id FROM mysql_eng_items", 0);
    EXPECT_TRUE(result.rows.empty());
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.rows_affected, 0U);
    EXPECT_EQ(column_names(result), std::vector<std::string>{"id"});
}

TEST_F(MySqlEngine, LimitOverSeveralStatementsStillRunsTheLaterOnes) {
    // The cut SELECT still supplies the result, so 'later' does not replace it. The text is read
    // to its end here, which lets the UPDATE run and leaves the connection clean, unlike the
    // single cut SELECT in LimitKeepsAtMostNRows.
    const records::QueryResult result = run(
        "SELECT id FROM mysql_eng_items ORDER BY id; UPDATE mysql_eng_items SET v = 42; SELECT 'later'", 2);
    EXPECT_EQ(result.rows.size(), 2U);
    EXPECT_TRUE(result.truncated);
    EXPECT_TRUE(conn_->is_clean());
    EXPECT_EQ(cells_of(run("SELECT COUNT(*) FROM mysql_eng_items WHERE v = 42")),
              (std::vector<std::vector<std::string>>{{"5"}}));
}

TEST_F(MySqlEngine, LimitOnAWritingStatementKeepsAllItsChanges) {
    struct Case {
        std::string_view sql;
        // The row count expected afterwards, kept as text because cells are compared as text.
        std::string_view remaining;
    };
    // From five rows, deleting 4 leaves 1, inserting 4 gives 9 and deleting all gives 0. Each
    // returns more rows than the limit of 2. The last case puts a comment before the DELETE, so
    // the first characters of the text do not show that it writes.
    const Case cases[] = {
        {"DELETE FROM mysql_eng_items WHERE id <= 4 RETURNING id", "1"},
        {"INSERT INTO mysql_eng_items SELECT seq, 7 FROM seq_6_to_9 RETURNING id", "9"},
        {"-- note\nDELETE FROM mysql_eng_items RETURNING id", "0"},
    };
    for (const Case& c : cases) {
        // Each case counts from five rows, so the table is built anew on a new connection.
        SetUp();
        const records::QueryResult result = run(c.sql, 2);
        EXPECT_EQ(result.rows.size(), 2U) << c.sql;
        EXPECT_TRUE(result.truncated) << c.sql;
        // The count below runs on this same connection, so the rows beyond the limit must have
        // been read off first.
        ASSERT_TRUE(conn_->is_clean()) << c.sql;
        EXPECT_EQ(cells_of(run("SELECT COUNT(*) FROM mysql_eng_items")),
                  (std::vector<std::vector<std::string>>{{std::string(c.remaining)}}))
            << c.sql;
    }
}

TEST_F(MySqlEngine, LimitStopsEarlyOnALargeResult) {
    // About 1 GB if read whole; the limit must not transfer it.
    const auto start = std::chrono::steady_clock::now();
    const records::QueryResult result = run("SELECT seq, REPEAT('x', 100) FROM seq_1_to_10000000", 1000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.rows.size(), 1000U);
    EXPECT_TRUE(result.truncated);
    // The time limit tells stopping early from reading all ten million rows and throwing most
    // away; the row count alone would be 1000 either way.
    EXPECT_LT(elapsed, 1s);
    EXPECT_FALSE(conn_->is_clean());
}

TEST_F(MySqlEngine, ServerErrorsCarryTheServerMessageAndLeaveTheConnectionUsable) {
    const auto syntax = conn_->execute("SELEC 1", std::nullopt, {});
    ASSERT_FALSE(syntax);
    // rfind with position 0 can match only at the start, so this checks a prefix. The rest of the
    // message, which depends on the server, stays open.
    EXPECT_EQ(
        syntax.error().text.rfind("error returned from database: You have an error in your SQL syntax", 0),
        0U)
        << syntax.error().text;
    EXPECT_TRUE(conn_->is_clean());

    // 99 rows arrive before the subquery fails: no partial result.
    const auto after_rows = conn_->execute(
        "SELECT IF(seq < 100, seq, (SELECT seq UNION SELECT 2)) FROM seq_1_to_200", std::nullopt, {});
    ASSERT_FALSE(after_rows);
    EXPECT_EQ(after_rows.error().text, "error returned from database: Subquery returns more than 1 row");

    // The first SELECT succeeds, but an error in a later statement fails the whole text and its
    // row is not handed out.
    const auto in_second = conn_->execute("SELECT 1; SELECT * FROM mysql_eng_missing", std::nullopt, {});
    ASSERT_FALSE(in_second);
    EXPECT_NE(in_second.error().text.find("mysql_eng_missing' doesn't exist"), std::string::npos);

    EXPECT_TRUE(conn_->is_clean());
    EXPECT_TRUE(conn_->is_healthy());
    EXPECT_EQ(cells_of(run("SELECT 2")), (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST_F(MySqlEngine, CancelInterruptsASleepPromptly) {
    std::stop_source source;
    const auto start = std::chrono::steady_clock::now();
    // execute() blocks this thread, so the stop has to come from another one. The pause gives the
    // statement time to start on the server. The jthread is declared after source, so it is joined
    // before source is destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        source.request_stop();
    });
    const auto result = conn_->execute("SELECT SLEEP(60)", std::nullopt, source.get_token());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
    EXPECT_LT(elapsed, 1s);
    // A cancelled connection is finished: it reports itself unclean and refuses the next statement
    // instead of risking a leftover reply.
    EXPECT_FALSE(conn_->is_clean());
    EXPECT_FALSE(conn_->execute("SELECT 1", std::nullopt, {}));

    // The server stopped the statement too: no SLEEP is left running for this user.
    conn_ = open(SslMode::Disable);
    ASSERT_TRUE(conn_);
    // The server may need a moment to end a statement after the client has given up, so the list
    // is polled for up to 5 seconds instead of being read once. Starting from "1" makes the loop
    // run at least once.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string left = "1";
    while (left != "0" && std::chrono::steady_clock::now() < deadline) {
        // INFO holds the full text of a running statement. The comparison is exact, so this query,
        // which merely contains the SLEEP text, does not count itself.
        const records::QueryResult count =
            run("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(60)'");
        left = std::string{count.rows[0][0]};
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(left, "0");
}

TEST_F(MySqlEngine, CancelWhileRowsStreamIn) {
    std::stop_source source;
    const auto start = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        source.request_stop();
    });
    // Here the client is busy reading rows, not waiting for a first reply, so the stop must be
    // noticed between reads. A hundred million rows of over 100 bytes cannot finish within the
    // second allowed.
    const auto result = conn_->execute("SELECT seq, REPEAT('x', 100) FROM seq_1_to_100000000", std::nullopt,
                                       source.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
    EXPECT_FALSE(conn_->is_clean());
}

TEST_F(MySqlEngine, StopRequestedBeforehandTouchesNothing) {
    std::stop_source source;
    source.request_stop();
    // The stop is already set, so nothing may be sent. That is why this cancel, unlike the two
    // above, leaves the connection clean and usable.
    const auto result =
        conn_->execute("UPDATE mysql_eng_items SET v = 100", std::nullopt, source.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
    EXPECT_TRUE(conn_->is_clean());
    // The set-up stores only 0 and 1 in v, so a row with 100 could come only from the cancelled
    // UPDATE.
    EXPECT_EQ(cells_of(run("SELECT COUNT(*) FROM mysql_eng_items WHERE v = 100")),
              (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_F(MySqlEngine, HealthCheckNoticesAKilledSession) {
    EXPECT_TRUE(conn_->is_healthy());
    // Copied into an owned string, because the result that holds the cell is a temporary that ends
    // with this statement.
    const std::string id{run("SELECT CONNECTION_ID()").rows[0][0]};
    auto other = open(SslMode::Disable);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute("KILL " + id, std::nullopt, {}));
    // The session was ended from outside and conn_ has sent nothing since, so the check must find
    // out from the connection itself and not from remembered state.
    EXPECT_FALSE(conn_->is_healthy());
    EXPECT_FALSE(conn_->is_clean());
}

// What each TLS mode gives against a server that offers TLS.
TEST_F(MySqlEngine, TlsModesEncryptAsAsked) {
    struct ModeCase {
        SslMode mode;
        bool encrypted;
    };
    // Prefer falls back to plain text only where TLS cannot be had, so against this server it must
    // encrypt just as Require does.
    for (const ModeCase c : {ModeCase{SslMode::Disable, false}, ModeCase{SslMode::Prefer, true},
                             ModeCase{SslMode::Require, true}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        auto conn = MySqlConnection::open(options_from(url_, c.mode), {});
        ASSERT_TRUE(conn) << conn.error().text;
        auto cipher = (*conn)->execute("SHOW SESSION STATUS LIKE 'Ssl_cipher'", std::nullopt, {});
        ASSERT_TRUE(cipher) << cipher.error().text;
        // The row holds the variable name and then its value; the value is an empty string on an
        // unencrypted session.
        EXPECT_EQ(!cipher->rows[0][1].empty(), c.encrypted);
    }
}

TEST_F(MySqlEngine, VerifyingModesCheckTheCertificate) {
    QL_REQUIRE_SERVER_ENV(ca, "QL_TEST_CA");
    // VerifyFull also compares the host name with the certificate, so the host in the test URL
    // must be one that the certificate names.
    for (const SslMode mode : {SslMode::VerifyCa, SslMode::VerifyFull}) {
        SCOPED_TRACE(static_cast<int>(mode));
        MySqlConnectOptions good = options_from(url_, mode);
        good.ssl_ca = ca;
        auto conn = MySqlConnection::open(good, {});
        ASSERT_TRUE(conn) << conn.error().text;
        auto cipher = (*conn)->execute("SHOW SESSION STATUS LIKE 'Ssl_cipher'", std::nullopt, {});
        ASSERT_TRUE(cipher);
        EXPECT_FALSE(cipher->rows[0][1].empty());

        // Differs from the accepted options in the CA file alone, so a refusal can come only from
        // the certificate check.
        MySqlConnectOptions foreign = good;
        foreign.ssl_ca = test::foreign_ca_file;
        auto refused = MySqlConnection::open(foreign, {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, FailureKind::Tls) << refused.error().text;

        // Without a CA file the system's roots apply, and they did not sign the test server.
        MySqlConnectOptions system_roots = good;
        system_roots.ssl_ca.reset();
        auto unknown = MySqlConnection::open(system_roots, {});
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().kind, FailureKind::Tls) << unknown.error().text;
    }
}

// "localhost" is a TCP host like any other: the port is honoured, no Unix socket is used.
TEST_F(MySqlEngine, LocalhostGoesOverTcp) {
    MySqlConnectOptions local = options_from(url_, SslMode::Disable);
    // MySQL client libraries commonly take this name as a request for the Unix socket and then
    // ignore the port.
    local.host = "localhost";
    auto conn = MySqlConnection::open(local, {});
    ASSERT_TRUE(conn) << conn.error().text;
    auto port = (*conn)->execute("SELECT @@port", std::nullopt, {});
    ASSERT_TRUE(port) << port.error().text;
    // @@port is the port the server itself is configured with, so the URL must name that same
    // number and not one mapped to it.
    EXPECT_EQ(port->rows[0][0], std::to_string(url_.port));
}

TEST_F(MySqlEngine, LoginFailuresCarryTheLibraryMessage) {
    MySqlConnectOptions wrong = options_from(url_, SslMode::Disable);
    wrong.password = "not-the-password";
    auto denied = MySqlConnection::open(wrong, {});
    ASSERT_FALSE(denied);
    // The message names the account, so the test URL must log in as testuser. A wrong password is
    // no TLS failure and so gets the general kind.
    EXPECT_NE(denied.error().text.find("Access denied for user 'testuser'"), std::string::npos)
        << denied.error().text;
    EXPECT_EQ(denied.error().kind, FailureKind::Other);

    // This user is refused without TLS; Require brings it in.
    QL_REQUIRE_SERVER_ENV(tls_url, "QL_TEST_MYSQL_URL_TLSUSER");
    const auto tls_user = test::split_url(tls_url);
    ASSERT_TRUE(tls_user);
    // The pair shows that the mode alone decides: same user, same password, refused in plain text
    // and let in over TLS.
    EXPECT_FALSE(MySqlConnection::open(options_from(*tls_user, SslMode::Disable), {}));
    auto required = MySqlConnection::open(options_from(*tls_user, SslMode::Require), {});
    EXPECT_TRUE(required) << required.error().text;
}

// A stand-in for a server (or a man in the middle) that strips TLS: its greeting offers no
// TLS. No real server can be told to lie like this, so the peer is played here: it sends
// the greeting and records every byte the client answers.
class StrippedTlsPeer {
public:
    StrippedTlsPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then writes the
        // chosen port back into address.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "stand-in server could not listen";
        }
        port_ = ntohs(address.sin_port);
        // Started last, because serve() reads listener_. The socket already listens, so a client
        // may connect before the thread reaches accept().
        serving_ = std::thread([this] { serve(); });
    }
    // Destroying a thread that is still joinable would terminate the program, so it is joined here
    // if received() has not done so. The listener is closed only afterwards, as serve() may still
    // be waiting on it. That wait has no time limit, so a client must have connected.
    ~StrippedTlsPeer() {
        if (serving_.joinable()) {
            serving_.join();
        }
        ::close(listener_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // What the client sent, once it has hung up.
    std::string received() {
        serving_.join();
        return received_;
    }

private:
    void serve() {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        // Protocol 10 greeting; capabilities: long password, protocol 4.1, transactions,
        // secure connection, multi statements and results, plugin authentication; no TLS.
        std::string body;
        body += '\x0a';
        // The terminating zero is added as a character of its own, since a string built from a
        // literal stops at the first zero byte. Parts with zeros inside pass their length for the
        // same reason.
        body += std::string("5.5.5-10.11.0-MariaDB") + '\0';
        body += std::string("\x01\x00\x00\x00", 4);
        body += std::string("abcdefgh", 8) + '\0';
        // The TLS bit, 0x800, is the one that matters by its absence. The sum is 0xBA201, and the
        // protocol sends it in two halves, low byte first: 01 A2 here and 0B 00 after the status
        // field.
        const std::uint32_t caps = 0x1 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x80000;
        body += static_cast<char>(caps & 0xff);
        body += static_cast<char>((caps >> 8) & 0xff);
        body += '\x21';
        body += std::string("\x02\x00", 2);
        body += static_cast<char>((caps >> 16) & 0xff);
        body += static_cast<char>((caps >> 24) & 0xff);
        // The length of the login challenge, 21: the 8 bytes above, the 12 below and the closing
        // zero.
        body += '\x15';
        body += std::string(10, '\0');
        body += std::string("ijklmnopqrst", 12) + '\0';
        body += std::string("mysql_native_password") + '\0';
        std::string packet;
        // The packet header is a three-byte length, low byte first, and a sequence number, which
        // is 0 for the first packet. The body has 89 bytes, so the header is 59 00 00 00 in hex.
        packet += static_cast<char>(body.size() & 0xff);
        packet += static_cast<char>((body.size() >> 8) & 0xff);
        packet += '\0';
        packet += '\0';
        packet += body;
        (void)::send(client, packet.data(), packet.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (;;) {
            pollfd wait{client, POLLIN, 0};
            // Five seconds of silence end the recording, so a client that neither sends nor hangs
            // up cannot hold the test forever.
            if (::poll(&wait, 1, 5000) <= 0) {
                break;
            }
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            // Appended by count, so zero bytes in a binary packet are kept.
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(client);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread serving_;
    std::string received_;
};

TEST(MySqlTlsRequired, NothingOfTheLoginReachesAServerWithoutTls) {
    StrippedTlsPeer peer;
    MySqlConnectOptions options;
    options.host = "127.0.0.1";
    options.port = peer.port();
    options.user = "victim-user";
    options.password = "victim-password";
    options.ssl_mode = SslMode::Require;
    options.connect_timeout = 10s;
    auto refused = MySqlConnection::open(options, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "TLS/SSL error: SSL is required, but the server does not support TLS");
    EXPECT_EQ(refused.error().kind, FailureKind::Tls);
    // open() has already failed by now, so the record is complete once the peer's thread ends.
    const std::string sent = peer.received();
    EXPECT_EQ(sent.find("victim-user"), std::string::npos);
    // Stricter than the search for the user name: not even a first packet may go out once the
    // greeting shows that TLS is not on offer.
    EXPECT_TRUE(sent.empty()) << "the client sent " << sent.size() << " bytes";
}

}  // namespace
}  // namespace ql::engine::db

namespace ql::engine::db {
namespace {

// A server that takes the TCP connection and never says a word.
class SilentServer {
public:
    // The kernel completes connections for a listening socket by itself, so clients connect
    // although accept() is never called, and then wait for a greeting. On failure port_ stays 0,
    // which the tests check before they go on.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

MySqlConnectOptions silent_options(const SilentServer& server, std::chrono::seconds timeout) {
    MySqlConnectOptions options;
    options.host = "127.0.0.1";
    options.port = server.port();
    options.user = "nobody";
    // Prefer is the mode with a fallback, so it is the one where a wrongly judged failure could
    // start a second attempt.
    options.ssl_mode = SslMode::Prefer;
    options.connect_timeout = timeout;
    return options;
}

// A stop during the handshake ends the attempt then, not at the connect time-out (which
// would give a time-out error instead of the cancel).
TEST(MySqlSilentServer, StopEndsTheConnectAttempt) {
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    // The time-out of 120 s is far beyond the stop at 100 ms, so a Cancelled result can come only
    // from the stop.
    auto conn = MySqlConnection::open(silent_options(server, 120s), stop.get_token());
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().kind, FailureKind::Cancelled) << conn.error().text;
}

// Silence until the time-out is no TLS failure: Prefer must not try again without TLS.
TEST(MySqlSilentServer, TimeOutIsNotATlsOrStreamFailure) {
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    auto conn = MySqlConnection::open(silent_options(server, 1s), {});
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().kind, FailureKind::Other) << conn.error().text;
    // A retry would meet the same silence and wait the whole time-out again, and it would drop
    // encryption without any sign that TLS was the trouble.
    EXPECT_FALSE(should_retry_without_tls(SslMode::Prefer, conn.error())) << conn.error().text;
}

}  // namespace
}  // namespace ql::engine::db
