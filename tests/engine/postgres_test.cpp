// The PostgreSQL connection against the real test server: cell texts by type, row limits,
// errors, cancellation and the connection options.
#include "engine/db/postgres.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.hpp"
#include "base/test_child_process.hpp"
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "base/marks.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::engine::db {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Returns the parse error instead of failing the test itself, so that SetUp can assert on it and
// stop there.
std::expected<PgConnectOptions, std::string> options_from_url(const std::string& url) {
    auto parts = test::split_url(url);
    if (!parts) {
        return std::unexpected(parts.error());
    }
    PgConnectOptions options;
    options.host = parts->host;
    options.port = static_cast<std::uint16_t>(parts->port);
    options.user = parts->user;
    options.password = parts->password;
    options.dbname = parts->path;
    // TLS is off unless a test picks another mode. PgTlsServer starts from these options too and
    // sets the mode for each connection it opens.
    options.ssl_mode = config::SslMode::Disable;
    options.connect_timeout = std::chrono::seconds{10};
    // The certificate path is the one query setting taken over from the URL. Without it
    // ssl_root_cert stays unset.
    if (auto ca = parts->query.find("sslrootcert"); ca != parts->query.end()) {
        options.ssl_root_cert = ca->second;
    }
    return options;
}

// Records a failure and returns null instead of ending the test, so callers follow it with
// ASSERT_NE against nullptr before using the connection.
std::unique_ptr<PgConnection> open_or_fail(const PgConnectOptions& options) {
    auto conn = PgConnection::open(options, {});
    EXPECT_TRUE(conn.has_value()) << conn.error().text;
    return conn ? std::move(*conn) : nullptr;
}

// The single value of a query, or the error text.
std::string value_of(PgConnection& conn, const std::string& sql) {
    // Errors come back as text instead of failing here, so a caller's EXPECT_EQ prints the
    // server's message next to the value it wanted.
    auto result = conn.execute(sql, std::nullopt, {});
    if (!result) {
        return "error: " + result.error().text;
    }
    // No rows at all also ends up here, which keeps the cell access below within bounds.
    if (result->rows.size() != 1 || result->rows.width() != 1) {
        return "not one value";
    }
    return std::string(result->rows[0][0]);
}

// Opens a new session for every test, so settings, temporary tables and broken connections never
// reach the next one. The options are kept beside it for tests that need a second or a slightly
// different connection.
class PgServer : public ::testing::Test {
protected:
    void SetUp() override {
        QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
        auto options = options_from_url(url);
        ASSERT_TRUE(options.has_value()) << options.error();
        options_ = *options;
        conn_ = open_or_fail(options_);
        ASSERT_NE(conn_, nullptr);
    }

    PgConnectOptions options_;
    std::unique_ptr<PgConnection> conn_;
};

// One SQL expression with the cell text and the type name it must produce. The cell is a
// string_view so that NULL_MARK can stand in the table beside ordinary literals.
struct CellCase {
    const char* expression;
    std::string_view cell;
    const char* type_name;
};

// Every family of values, read with a session whose time zone is not UTC.
TEST_F(PgServer, CellTextsByType) {
    // This zone is five and a half hours ahead of UTC, so a timestamptz shown in the session's
    // zone instead of UTC would give a different cell.
    ASSERT_TRUE(conn_->execute("SET TimeZone = 'Asia/Kolkata'", std::nullopt, {}).has_value());
    // A type made at run time has an id no client can know beforehand, so its name has to be found
    // out from the server. Living in pg_temp, it disappears with the session.
    ASSERT_TRUE(
        conn_->execute("CREATE TYPE pg_temp.mood AS ENUM ('happy', 'sad')", std::nullopt, {}).has_value());
    // Cells are not always the server's own text. 23:59:59.5 at +05:30 becomes 18:29:59.500 in
    // UTC. The year 45 BC becomes -0044, because 1 BC counts as year 0. A zero numeric drops its
    // decimals while 1.50 keeps them. Bytes that form printable text appear as that text, others
    // as hex: a followed by octal 012 gives 0x610A. JSON loses its spaces but keeps numbers as
    // written, even 1e400, which no double can hold.
    const CellCase cases[] = {
        {"NULL::int4", base::NULL_MARK, "INT4"},
        {"''::text", "", "TEXT"},
        {"'a b'::varchar(10)", "a b", "VARCHAR"},
        {"'ab'::char(4)", "ab  ", "CHAR"},
        {"'x'::name", "x", "NAME"},
        {"(-32768)::int2", "-32768", "INT2"},
        {"(-9223372036854775808)::int8", "-9223372036854775808", "INT8"},
        {"'1e21'::float8", "1000000000000000000000", "FLOAT8"},
        {"'-Infinity'::float8", "-inf", "FLOAT8"},
        {"'NaN'::float8", "NaN", "FLOAT8"},
        {"100.0::float8", "100", "FLOAT8"},
        {"0.1::float4", "0.1", "FLOAT4"},
        {"1.5::numeric(10,2)", "1.50", "NUMERIC"},
        {"0::numeric(10,2)", "0", "NUMERIC"},
        {"'NaN'::numeric", "NaN", "NUMERIC"},
        {"1234567890123456789012345678901234567890.5::numeric", "1234567890123456789012345678901234567890.5",
         "NUMERIC"},
        {"true", "true", "BOOL"},
        {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "UUID"},
        {"'{\"b\":1,  \"aa\":[1, 2.50]}'::jsonb", "{\"b\":1,\"aa\":[1,2.50]}", "JSONB"},
        {"'{\"z\": 1e400}'::json", "{\"z\":1e400}", "JSON"},
        {"'2024-02-29 23:59:59.5+05:30'::timestamptz", "2024-02-29T18:29:59.500+00:00", "TIMESTAMPTZ"},
        {"'2024-02-29 23:59:59.5'::timestamp", "2024-02-29 23:59:59.500", "TIMESTAMP"},
        {"'infinity'::timestamp", "infinity", "TIMESTAMP"},
        {"'0045-03-15 BC'::date", "-0044-03-15", "DATE"},
        {"'12:30:00.00025'::time", "12:30:00.000250", "TIME"},
        {"'14 mons 3 days 04:05:06.5'::interval", "1 year 2 mons 3 days 04:05:06.5", "INTERVAL"},
        {"'-14 mons'::interval", "-1 year -2 mons", "INTERVAL"},
        {"'0'::interval", "00:00:00", "INTERVAL"},
        {"ARRAY['a,b', NULL, 'c']::text[]", "{\"a,b\",NULL,c}", "TEXT[]"},
        {"ARRAY[1, NULL]::int4[]", "{1,NULL}", "INT4[]"},
        {"ARRAY[[1,2],[3,4]]::int4[]", "{{1,2},{3,4}}", "INT4[]"},
        {"ARRAY[true, false]", "{true,false}", "BOOL[]"},
        {"ARRAY[0.00, 1.50]::numeric[]", "{0,1.50}", "NUMERIC[]"},
        {"ARRAY[1.5]::float4[]", "{1.5}", "FLOAT4[]"},
        {"ARRAY['2024-01-02'::date, NULL]", "{2024-01-02,NULL}", "DATE[]"},
        {"'abc'::bytea", "abc", "BYTEA"},
        {"E'a\\\\012'::bytea", "0x610A", "BYTEA"},
        {"'\\xff00'::bytea", "0xFF00", "BYTEA"},
        {"12.5::money", "$12.50", "MONEY"},
        {"'10.1.2.3/8'::inet", "10.1.2.3/8", "INET"},
        {"'12:00:00+02'::timetz", "12:00:00+02", "TIMETZ"},
        {"'sad'::pg_temp.mood", "sad", "mood"},
        {"ARRAY['happy']::pg_temp.mood[]", "{happy}", "mood[]"},
        {"26::oid", "26", "OID"},
        {"int4range(1, 5)", "[1,5)", "INT4RANGE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        // Each expression runs as its own statement, so one that fails to parse is reported under
        // its own trace. The alias gives every case the same column name to check.
        auto result = conn_->execute(std::string("SELECT ") + c.expression + " AS v", std::nullopt, {});
        ASSERT_TRUE(result.has_value()) << result.error().text;
        ASSERT_EQ(result->rows.size(), 1U);
        EXPECT_EQ(result->rows[0][0], c.cell);
        ASSERT_EQ(result->columns.size(), 1U);
        EXPECT_EQ(result->columns[0].name, "v");
        EXPECT_EQ(result->columns[0].type_name, c.type_name);
    }
}

TEST_F(PgServer, SessionDialectFollowsStandardConformingStrings) {
    EXPECT_FALSE(conn_->sql_dialect().backslash_strings);
    ASSERT_TRUE(conn_->execute("SET standard_conforming_strings = off", std::nullopt, {}));
    // The same connection is asked again after the SET, so a dialect remembered from when it was
    // opened would fail here.
    EXPECT_TRUE(conn_->sql_dialect().backslash_strings);
}

TEST_F(PgServer, EmptyResultStillNamesItsColumns) {
    auto result = conn_->execute("SELECT 1 AS a, 'x'::text AS b WHERE false", std::nullopt, {});
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_TRUE(result->rows.empty());
    // With no rows the count is 0, although the statement itself succeeded and described its
    // columns.
    EXPECT_EQ(result->rows_affected, 0U);
    ASSERT_EQ(result->columns.size(), 2U);
    EXPECT_EQ(result->columns[0], (records::Column{"a", "INT4", true, false}));
    EXPECT_EQ(result->columns[1], (records::Column{"b", "TEXT", true, false}));
}

// The builder over results fetched elsewhere (whole results in text format).
TEST_F(PgServer, ResultFromFetchedRows) {
    auto url = test::env_value("QL_TEST_PG_URL");
    // A bare libpq connection, because the builder takes PGresult pointers, which the tests above
    // never handle. The unique_ptr with PQfinish closes it on every way out, including a failed
    // assertion.
    std::unique_ptr<PGconn, decltype(&PQfinish)> raw{PQconnectdb(url->c_str()), &PQfinish};
    ASSERT_EQ(PQstatus(raw.get()), CONNECTION_OK) << PQerrorMessage(raw.get());
    using Fetched = std::unique_ptr<PGresult, decltype(&PQclear)>;
    Fetched none{PQexec(raw.get(), "SELECT 1 AS a WHERE false"), &PQclear};
    // The second argument is the count to report when nothing was fetched: 5 comes through here.
    // Below, two rows are present, so their number is reported and the 99 is ignored.
    const records::QueryResult empty = postgres_result_from_rows({none.get()}, 5);
    EXPECT_EQ(empty.columns, (std::vector<records::Column>{{"a", "INT4", true, false}}));
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_EQ(empty.rows_affected, 5U);

    Fetched two{PQexec(raw.get(), "SELECT x, NULL::text AS n FROM (VALUES (true), (false)) v(x)"), &PQclear};
    const records::QueryResult rows = postgres_result_from_rows({two.get()}, 99);
    // The server's text format writes booleans as t and f. Seeing "true" and "false" shows that
    // these results pass through the cell decoding too.
    EXPECT_EQ(rows.rows, (records::RowStore{{"true", base::NULL_MARK}, {"false", base::NULL_MARK}}));
    EXPECT_EQ(rows.rows_affected, 2U);
    EXPECT_EQ(postgres_cell_text(two.get(), 0, 0), "true");
    // The result has only columns 0 and 1, so this asks for one past the end and must get the NULL
    // mark.
    EXPECT_EQ(postgres_cell_text(two.get(), 0, 2), base::NULL_MARK);
}

TEST_F(PgServer, CommandsReportTheirCounts) {
    ASSERT_TRUE(conn_->execute("CREATE TEMP TABLE counted (x int)", std::nullopt, {}).has_value());
    auto inserted = conn_->execute("INSERT INTO counted SELECT generate_series(1, 7)", std::nullopt, {});
    ASSERT_TRUE(inserted.has_value()) << inserted.error().text;
    EXPECT_EQ(inserted->rows_affected, 7U);
    EXPECT_TRUE(inserted->columns.empty());
    // The table holds 1 to 7, and the condition matches 5, 6 and 7, hence three rows.
    auto updated = conn_->execute("UPDATE counted SET x = x + 1 WHERE x > 4", std::nullopt, {});
    ASSERT_TRUE(updated.has_value()) << updated.error().text;
    EXPECT_EQ(updated->rows_affected, 3U);
    auto selected = conn_->execute("SELECT x FROM counted ORDER BY x", std::nullopt, {});
    ASSERT_TRUE(selected.has_value());
    // For a select the count is the number of rows read; for the insert and update it is what the
    // statement changed.
    EXPECT_EQ(selected->rows_affected, 7U);
    EXPECT_FALSE(selected->truncated);
}

// What a read of five rows must return under a given limit, and whether it counts as cut.
struct LimitCase {
    std::uint64_t limit;
    std::size_t rows;
    bool truncated;
};

TEST_F(PgServer, RowLimits) {
    // A limit equal to the number of rows is not a cut: 5 of 5 is whole, 4 of 5 is truncated. A
    // limit of 0 returns no rows but still says that there were some, and the column is still
    // described.
    const LimitCase cases[] = {{5, 5, false}, {6, 5, false}, {4, 4, true}, {1, 1, true}, {0, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        auto result = conn_->execute("SELECT g AS n FROM generate_series(1, 5) g", c.limit, {});
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(result->rows.size(), c.rows);
        EXPECT_EQ(result->truncated, c.truncated);
        EXPECT_EQ(result->rows_affected, c.rows);
        ASSERT_EQ(result->columns.size(), 1U);
        EXPECT_EQ(result->columns[0].name, "n");
        // Skipped when no rows are expected, since c.rows - 1 would wrap round to a huge index.
        if (c.rows > 0) {
            EXPECT_EQ(result->rows[c.rows - 1][0], std::to_string(c.rows));
        }
        EXPECT_TRUE(conn_->is_healthy());
        // A fresh query on the same connection shows that nothing of the cut read is left over to
        // be mistaken for its answer.
        EXPECT_EQ(value_of(*conn_, "SELECT 'next'"), "next");
    }
}

TEST_F(PgServer, LimitStopsAHugeReadEarly) {
    const auto start = steady_clock::now();
    // In the select list the series streams (in FROM it would be built whole first).
    auto result = conn_->execute("SELECT generate_series(1, 200000000)", 10, {});
    const auto elapsed = steady_clock::now() - start;
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->rows.size(), 10U);
    EXPECT_TRUE(result->truncated);
    // Producing and sending 200 million rows would take far longer than this, so passing means
    // that the read ended at the limit.
    EXPECT_LT(elapsed, std::chrono::seconds{5});
    EXPECT_EQ(value_of(*conn_, "SELECT 'next'"), "next");
}

// Cutting the rows short must not undo what the statement writes.
TEST_F(PgServer, LimitOnAWritingStatementKeepsItsChanges) {
    ASSERT_TRUE(conn_->execute("CREATE TEMP TABLE written (x int)", std::nullopt, {}).has_value());
    // RETURNING makes a writing statement that also yields rows. With 300,000 of them, the server
    // is likely to be still sending when the client has its three, so ending the statement early
    // would lose inserts.
    auto result = conn_->execute("INSERT INTO written SELECT generate_series(1, 300000) RETURNING x", 3, {});
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->rows.size(), 3U);
    EXPECT_TRUE(result->truncated);
    EXPECT_TRUE(conn_->is_clean());
    EXPECT_EQ(value_of(*conn_, "SELECT count(*) FROM written"), "300000");
}

// Inside the caller's transaction a cut read must leave the transaction usable.
TEST_F(PgServer, LimitInsideATransactionKeepsItOpen) {
    // The transaction belongs to the caller, so whatever the limit does to stop the read must
    // happen inside it and must not end it.
    ASSERT_TRUE(conn_->execute("BEGIN", std::nullopt, {}).has_value());
    ASSERT_TRUE(conn_->execute("CREATE TEMP TABLE in_tx (x int)", std::nullopt, {}).has_value());
    auto result = conn_->execute("SELECT g FROM generate_series(1, 100000) g", 2, {});
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_TRUE(result->truncated);
    // The table was created in this transaction, so finding it shows that the earlier work was
    // neither rolled back nor put into the failed state. The COMMIT alone would not prove that,
    // since PostgreSQL accepts one in a failed transaction and rolls back.
    EXPECT_EQ(value_of(*conn_, "SELECT count(*) FROM in_tx"), "0");
    EXPECT_TRUE(conn_->execute("COMMIT", std::nullopt, {}).has_value());
}

// A row limit inside the caller's transaction stops the read at once: rows far past the
// limit take an hour each (the first ones fill the server's send buffer, so the client
// sees the limit reached before the server sleeps). The transaction, with what it did before, carries on. The stop
// token is only a watchdog, so that a read that does not stop fails the test instead of
// hanging it.
TEST_F(PgServer, LimitInsideATransactionStopsEarly) {
    ASSERT_TRUE(conn_->execute("BEGIN", std::nullopt, {}).has_value());
    ASSERT_TRUE(conn_->execute("CREATE TEMP TABLE early_tx (x int)", std::nullopt, {}).has_value());
    ASSERT_TRUE(conn_->execute("INSERT INTO early_tx VALUES (1)", std::nullopt, {}).has_value());
    // Declared before the timer thread, which refers to it, so it is still alive when the jthread
    // is joined at the end of the test.
    std::stop_source watchdog;
    // A jthread passes its own stop token to the function, and the wait below listens to it. The
    // timer can then be ended at once instead of holding up every run for a minute.
    std::jthread timer([&watchdog](std::stop_token done) {
        std::mutex m;
        // Only the _any variant has a wait that accepts a stop token.
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate never turns true, so the wait ends either after 60 seconds or when the
        // timer is told to stop, and returns false both times. The check inside tells the two
        // apart and fires the watchdog only on a real timeout.
        if (!cv.wait_for(lock, done, std::chrono::seconds(60), [] { return false; })) {
            if (!done.stop_requested()) {
                watchdog.request_stop();
            }
        }
    });
    // The first 100,000 rows cost nothing and give the client its five. From row 100,001 on each
    // sleeps an hour, so reading to the end to reach the limit would hang until the watchdog
    // cancels it and the result turns into an error.
    auto result = conn_->execute(
        "SELECT g, CASE WHEN g > 100000 THEN pg_sleep(3600) END FROM generate_series(1, 200000) g", 5,
        watchdog.get_token());
    timer.request_stop();
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->rows.size(), 5u);
    EXPECT_TRUE(result->truncated);
    EXPECT_TRUE(conn_->is_clean());
    EXPECT_TRUE(conn_->in_transaction());
    // A read the limit does not cut runs inside the transaction the same way.
    EXPECT_EQ(value_of(*conn_, "SELECT count(*) FROM early_tx"), "1");
    // Writing again proves that the transaction still accepts changes after the cut read, not only
    // that it is reported as open.
    ASSERT_TRUE(conn_->execute("INSERT INTO early_tx VALUES (2)", std::nullopt, {}).has_value());
    // Two rows under a limit of 10: the read that is not cut must also leave the transaction open
    // for the COMMIT below.
    auto whole = conn_->execute("SELECT x FROM early_tx ORDER BY x", 10, {});
    ASSERT_TRUE(whole.has_value()) << whole.error().text;
    EXPECT_FALSE(whole->truncated);
    EXPECT_EQ(whole->rows.size(), 2u);
    ASSERT_TRUE(conn_->execute("COMMIT", std::nullopt, {}).has_value());
    EXPECT_EQ(value_of(*conn_, "SELECT count(*) FROM early_tx"), "2");
    // The row limit's savepoint is gone with it.
    auto left = conn_->execute("ROLLBACK TO SAVEPOINT ql_row_limit", std::nullopt, {});
    EXPECT_FALSE(left.has_value());
}

// What the cell decoders read values in stays fixed, whatever the user, the environment
// or the role's stored settings change: dates in ISO form, postgres intervals, floats
// that read back, UTF-8 text.
TEST_F(PgServer, DecoderSettingsStayFixed) {
    // Taken before any setting changes, as the reference text for the interval checks further
    // down.
    const std::string interval = value_of(*conn_, "SELECT INTERVAL '1 day 02:03:04.5'");
    struct Case {
        std::string change;
        std::string query;
        std::string expected;
    };
    // The cases share one session and no change is undone, so each runs on top of those before it.
    // In the German case only the input order is kept: 01/02/2024 is read as 1 February, yet shown
    // in ISO form. set_config with false changes the setting for the whole session without a SET
    // statement, so recognizing SET in the SQL would not be enough. Digits at -3 would otherwise
    // round 0.1 + 0.2 to 0.3.
    const std::vector<Case> cases = {
        {"SET DateStyle = 'SQL, DMY'", "SELECT DATE '2024-02-29'", "2024-02-29"},
        // The day/month order of the user's own input is theirs to choose.
        {"SET DateStyle = 'German, DMY'", "SELECT '01/02/2024'::date", "2024-02-01"},
        {"SET IntervalStyle = sql_standard", "SELECT INTERVAL '1 day 02:03:04.5'", interval},
        {"SET extra_float_digits = 0", "SELECT 0.1::float8 + 0.2::float8", "0.30000000000000004"},
        {"SELECT set_config('extra_float_digits', '-3', false)", "SELECT 0.1::float8 + 0.2::float8",
         "0.30000000000000004"},
        {"SET client_encoding = 'LATIN1'", "SELECT 'd\xC3\xA9j\xC3\xA0'", "d\xC3\xA9j\xC3\xA0"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(conn_->execute(c.change, std::nullopt, {}).has_value()) << c.change;
        EXPECT_EQ(value_of(*conn_, c.query), c.expected) << c.change;
        EXPECT_TRUE(conn_->is_clean()) << c.change;
    }

    // The environment of the client, which libpq sends at connect.
    ASSERT_EQ(::setenv("PGDATESTYLE", "SQL, DMY", 1), 0);
    ASSERT_EQ(::setenv("PGOPTIONS", "-c IntervalStyle=iso_8601 -c extra_float_digits=0", 1), 0);
    // The variables apply to the whole process, so they are removed straight after the open and
    // before the assertion, which could leave the test early and pass them on to later ones.
    auto from_env = PgConnection::open(options_, {});
    ::unsetenv("PGDATESTYLE");
    ::unsetenv("PGOPTIONS");
    ASSERT_TRUE(from_env.has_value()) << from_env.error().text;
    EXPECT_EQ(value_of(**from_env, "SELECT DATE '2024-02-29'"), "2024-02-29");
    EXPECT_EQ(value_of(**from_env, "SELECT INTERVAL '1 day 02:03:04.5'"), interval);
    EXPECT_EQ(value_of(**from_env, "SELECT 0.1::float8 + 0.2::float8"), "0.30000000000000004");
}

TEST_F(PgServer, ServerErrorAfterRowsFailsTheCall) {
    // The division works for g from 1 to 4999 and fails at 5000, so thousands of good rows come
    // before the error. None of them may be returned as a result.
    const char* sql = "SELECT 1 / (5000 - g) FROM generate_series(1, 10000) g";
    // The second limit lies far above the 10,000 rows and never cuts, but it sends the statement
    // down the road for limited reads, which must report the same error.
    for (const std::optional<std::uint64_t> limit :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1000000}}) {
        auto result = conn_->execute(sql, limit, {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "error returned from database: division by zero");
        EXPECT_TRUE(conn_->is_clean());
        EXPECT_EQ(value_of(*conn_, "SELECT 'next'"), "next");
    }
}

TEST_F(PgServer, TwoStatementsAreRefused) {
    auto result = conn_->execute("SELECT 1; SELECT 2", std::nullopt, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text,
              "error returned from database: cannot insert multiple commands into a prepared statement");
    // The refusal must not leave the session waiting or out of step.
    EXPECT_EQ(value_of(*conn_, "SELECT 'next'"), "next");
}

TEST_F(PgServer, CopyEndsWithoutHanging) {
    // Copying out switches the connection into a separate copy state whose data has to be drained.
    // One row was copied, and the count reports it.
    auto out = conn_->execute("COPY (SELECT 1) TO STDOUT", std::nullopt, {});
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(out->rows_affected, 1U);
    ASSERT_TRUE(conn_->execute("CREATE TEMP TABLE copied (x int)", std::nullopt, {}).has_value());
    // Here the server waits for the client to send data. The call has to end that wait itself, or
    // it would never return.
    auto in = conn_->execute("COPY copied FROM STDIN", std::nullopt, {});
    ASSERT_FALSE(in.has_value());
    EXPECT_NE(in.error().text.find("COPY FROM STDIN is not supported here"), std::string::npos)
        << in.error().text;
    EXPECT_EQ(value_of(*conn_, "SELECT 'next'"), "next");
}

TEST_F(PgServer, StopInterruptsARunningStatement) {
    // A second session is needed to see what the server is doing, as the first is busy and then
    // unusable once stopped.
    auto watcher = open_or_fail(options_);
    ASSERT_NE(watcher, nullptr);
    std::stop_source stop;
    // execute blocks until the statement ends, so it runs on another thread while this one
    // requests the stop.
    auto running = std::async(std::launch::async, [&] {
        // The SQL comment travels with the statement and is what the watcher later searches for in
        // pg_stat_activity.
        return conn_->execute("SELECT pg_sleep(60) -- stopped by the test", std::nullopt, stop.get_token());
    });
    // Gives the statement time to reach the server, so that the stop meets a running query and not
    // the check made before sending, which StopBeforeTheCallRunsNothing covers.
    std::this_thread::sleep_for(milliseconds{300});
    const auto stopped_at = steady_clock::now();
    stop.request_stop();
    auto result = running.get();
    const auto took = steady_clock::now() - stopped_at;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
    EXPECT_LT(took, milliseconds{1000});
    // After an interrupted statement the connection counts as used up: neither clean nor healthy,
    // so it must not be handed out again.
    EXPECT_FALSE(conn_->is_clean());
    EXPECT_FALSE(conn_->is_healthy());
    // The server stopped the statement too, not only the client its wait.
    std::string active;
    // The server may need a moment to act on the cancel, so the watcher asks up to 40 times, 50 ms
    // apart, for about two seconds in all. Its own query also contains the phrase, which is why
    // its pid is excluded.
    for (int i = 0; i < 40; ++i) {
        active = value_of(*watcher,
                          "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                          "AND query LIKE '%stopped by the test' AND pid <> pg_backend_pid()");
        if (active == "0") {
            break;
        }
        std::this_thread::sleep_for(milliseconds{50});
    }
    EXPECT_EQ(active, "0");
}

// Server notices reach debug.log through the log filter, never the terminal.
TEST_F(PgServer, NoticesGoToTheLogNotToStandardError) {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char folder[] = "/tmp/ql-pg-log-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const PgConnectOptions options = options_;
    // The fixture's connection is closed first, and the child opens its own after logging has been
    // set up.
    conn_.reset();
    const auto child = base::testing::run_in_child([&] {
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", folder, 1);
        ::setenv("QUIETLIGHTHOUSE_LOG", "quietLighthouse=info", 1);
        base::init_logging();
        auto conn = PgConnection::open(options, {});
        if (!conn) {
            // The exit code tells which step failed: 2 for the connection, 3 for the statement, 0
            // when both worked.
            return 2;
        }
        auto done = (*conn)->execute("DO $$ BEGIN RAISE NOTICE 'planted notice'; END $$", std::nullopt, {});
        return done ? 0 : 3;
    });
    EXPECT_EQ(child.exit_code, 0) << child.err;
    // libpq prints notices to standard error unless a program installs its own handler, so this
    // catches a connection opened without one.
    EXPECT_EQ(child.err.find("planted notice"), std::string::npos) << child.err;
    const std::string log = base::testing::read_whole_file(std::string(folder) + "/debug.log");
    EXPECT_NE(log.find("planted notice"), std::string::npos) << log;
    std::filesystem::remove_all(folder);
}

TEST_F(PgServer, StopBeforeTheCallRunsNothing) {
    std::stop_source stop;
    stop.request_stop();
    auto result = conn_->execute("SELECT 1", std::nullopt, stop.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
    // Nothing was sent, so the connection stays usable, unlike after a stop that arrives in the
    // middle of a statement.
    EXPECT_TRUE(conn_->is_clean());
}

TEST_F(PgServer, WrongPasswordAndClosedPortFail) {
    PgConnectOptions wrong = options_;
    wrong.password = "not-the-password";
    auto refused = PgConnection::open(wrong, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text.find("password authentication failed"), std::string::npos)
        << refused.error().text;
    // A refused login is an ordinary failure, kept apart from the Tls and Cancelled kinds that
    // other tests here check for.
    EXPECT_EQ(refused.error().kind, FailureKind::Other);

    PgConnectOptions closed = options_;
    // Port 1 is one where no server is expected to listen, so the attempt is turned down at once
    // instead of running into the connect timeout.
    closed.port = 1;
    auto unreachable = PgConnection::open(closed, {});
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_NE(unreachable.error().text.find("Connection refused"), std::string::npos)
        << unreachable.error().text;
}

// Without a password, libpq's password file supplies it.
TEST_F(PgServer, PasswordFileWhenNoPasswordIsGiven) {
    // The process id in the name keeps test runs that go on at the same time from overwriting each
    // other's file.
    const auto file = std::filesystem::temp_directory_path() / ("ql-pgpass-" + std::to_string(::getpid()));
    {
        std::ofstream out(file);
        // The format of a password file line is host:port:database:user:password. The star matches
        // any database; host, port and user must match what the connection asks for.
        out << options_.host << ':' << options_.port << ":*:" << options_.user << ':' << *options_.password
            << '\n';
    }
    // libpq ignores a password file that group or others can access, so the permissions are
    // narrowed before the connection is tried.
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::setenv("PGPASSFILE", file.c_str(), 1);
    PgConnectOptions no_password = options_;
    // The option is reset and not set to an empty string: only an absent password stands for "look
    // elsewhere".
    no_password.password.reset();
    auto conn = PgConnection::open(no_password, {});
    ::unsetenv("PGPASSFILE");
    // Removed before the assertion, so the password does not stay on disk when the connection
    // fails.
    std::filesystem::remove(file);
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    EXPECT_EQ(value_of(**conn, "SELECT 1"), "1");
}

// Only reads the options and opens nothing, because the mode under test has to be chosen before
// connecting.
class PgTlsServer : public ::testing::Test {
protected:
    void SetUp() override {
        QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL_TLS");
        auto options = options_from_url(url);
        ASSERT_TRUE(options.has_value()) << options.error();
        options_ = *options;
    }
    PgConnectOptions options_;
};

TEST_F(PgTlsServer, ModesDecideEncryptionAndVerification) {
    // Asks the server whether this very session is encrypted, instead of trusting what the client
    // believes it negotiated.
    const char* ssl_in_use = "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()";
    // VerifyFull also checks the host name and relies on the root certificate named in the URL.
    // The Disable case shows that the server takes plain connections too, so "true" in the others
    // comes from the mode and not from a server that insists on TLS.
    for (auto [mode, expected] :
         {std::pair{config::SslMode::VerifyFull, "true"}, std::pair{config::SslMode::Require, "true"},
          std::pair{config::SslMode::Disable, "false"}}) {
        PgConnectOptions options = options_;
        options.ssl_mode = mode;
        auto conn = open_or_fail(options);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(value_of(*conn, ssl_in_use), expected);
    }
    // Verifying against the system's roots refuses the test's private authority.
    PgConnectOptions system_roots = options_;
    // VerifyCa checks the certificate's authority but not the host name, so a refusal here can
    // only be put down to the missing root.
    system_roots.ssl_mode = config::SslMode::VerifyCa;
    system_roots.ssl_root_cert.reset();
    auto refused = PgConnection::open(system_roots, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FailureKind::Tls) << refused.error().text;
}

}  // namespace
}  // namespace ql::engine::db
