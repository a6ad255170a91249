// Bound parameters against the real servers: values that would break SQL text come back byte
// for byte whatever the session's quoting settings, NULL binds NULL, wrong counts and
// values a server cannot hold fail loudly, and the rows, limits, cell texts and cancel
// behave as on the plain road.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/mysql.hpp"
#include "engine/db/postgres.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::engine::db {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Params = std::vector<std::optional<std::string>>;
using Clock = std::chrono::steady_clock;

// A value paired with the label that SCOPED_TRACE prints, so a failure names the case instead of
// dumping the value itself.
struct Hostile {
    const char* label;
    // An owning string with its own length, because one of the values holds a NUL byte that a
    // plain C string would end at.
    std::string value;
};

// Values that break SQL text when pasted into it; `with_nul` adds one with a NUL byte.
std::vector<Hostile> hostile_values(bool with_nul) {
    std::vector<Hostile> values{
        {"quote", "it's"},
        {"backslash", "C:\\dir\\"},
        {"backslash quote", "\\'; DROP TABLE x; --"},
        {"line feed", "one\ntwo"},
        {"CR LF", "one\r\ntwo\r\n"},
        {"non-ASCII", "« déjà vu » ’ € 😀"},
        {"1 MB", std::string(1 << 20, 'x') + "\\'end"},
    };
    if (with_nul) {
        // The s suffix keeps all four bytes: a, NUL, b and the quote. Without it the literal would
        // convert through const char* and stop after the a.
        values.push_back({"NUL byte", "a\0b'"s});
    }
    return values;
}

// Copies every cell into plain nested vectors, so that whole results can be compared with one
// EXPECT_EQ and printed by gtest when they differ.
std::vector<std::vector<std::string>> cells_of(const records::QueryResult& result) {
    std::vector<std::vector<std::string>> out;
    for (const records::RowView row : result.rows) {
        out.emplace_back(row.begin(), row.end());
    }
    return out;
}

// Starts a stop after `delay` from another thread, as the window's cancel button does.
class DelayedStop {
public:
    // The sleep does not watch any token, so destroying the object early still waits out what is
    // left of the delay before the thread is joined.
    explicit DelayedStop(std::chrono::milliseconds delay)
        : stopper_([this, delay] {
              std::this_thread::sleep_for(delay);
              source_.request_stop();
          }) {}
    [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

private:
    // Must stay declared before stopper_. Members are built in order and destroyed in reverse, so
    // the source exists before the thread can touch it and outlives the join in the jthread's
    // destructor.
    std::stop_source source_;
    std::jthread stopper_;
};

// The same flow on every engine: one row inserted with the value, another updated to it, both
// found again by comparing with the value, each reading back whole.
template <typename Conn>
void round_trip(Conn& conn, std::string_view insert_sql, std::string_view update_sql,
                std::string_view select_sql, bool with_nul) {
    // Each value takes two fresh ids: 1 and 2 for the first, 3 and 4 for the second, and so on.
    // Ids therefore never collide on the primary key, and the inserted row always sorts before the
    // updated one.
    int id = 0;
    for (const auto& [label, value] : hostile_values(with_nul)) {
        SCOPED_TRACE(label);
        const std::string inserted = std::to_string(++id);
        const std::string updated = std::to_string(++id);
        // The SQL passed in must take its parameters in a fixed order: id then value for the
        // insert, value then id for the update, and the value alone for the select.
        auto insert = conn.execute_params(insert_sql, Params{inserted, value}, std::nullopt, {});
        ASSERT_TRUE(insert) << insert.error().text;
        EXPECT_EQ(insert->rows_affected, 1U);
        // The text "before" is none of the hostile values, so the update below has a real change
        // to make and to count. MySQL and MariaDB by default report only rows whose content
        // changed.
        ASSERT_TRUE(conn.execute_params(insert_sql, Params{updated, "before"}, std::nullopt, {}));
        auto update = conn.execute_params(update_sql, Params{value, updated}, std::nullopt, {});
        ASSERT_TRUE(update) << update.error().text;
        EXPECT_EQ(update->rows_affected, 1U);

        auto found = conn.execute_params(select_sql, Params{value}, std::nullopt, {});
        ASSERT_TRUE(found) << found.error().text;
        // Exactly the two rows of this round match, since earlier rounds stored different values.
        // Fewer would mean that the value was altered on the way into the table or into the
        // comparison.
        ASSERT_EQ(found->rows.size(), 2U);
        EXPECT_EQ(found->rows[0][0], inserted);
        EXPECT_EQ(found->rows[1][0], updated);
        // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both sides, a
        // megabyte each for the longest value. The message gives only the size that came back.
        EXPECT_TRUE(found->rows[0][1] == value) << "value differs, " << found->rows[0][1].size() << " bytes";
        EXPECT_TRUE(found->rows[1][1] == value) << "value differs, " << found->rows[1][1].size() << " bytes";
    }
}

// ---------------------------------------------------------------------------------------
// PostgreSQL, with standard_conforming_strings on and off.

class PgParams : public ::testing::TestWithParam<bool> {
protected:
    // Every test gets its own fixture object and so its own session. The quoting setting and the
    // temporary table both end with that session, which is why no test cleans up and why both
    // parameter runs can use the same table name.
    void SetUp() override {
        QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
        auto parts = test::split_url(url);
        ASSERT_TRUE(parts) << parts.error();
        PgConnectOptions options;
        options.host = parts->host;
        options.port = static_cast<std::uint16_t>(parts->port);
        options.user = parts->user;
        options.password = parts->password;
        options.dbname = parts->path;
        options.ssl_mode = config::SslMode::Disable;
        options.connect_timeout = 10s;
        auto opened = PgConnection::open(options, {});
        ASSERT_TRUE(opened) << opened.error().text;
        conn_ = std::move(*opened);
        // Set before anything else runs, so all later statements of the test see it. With the
        // setting off, a backslash inside an ordinary '...' literal is an escape character; with
        // it on, it is plain text.
        run(GetParam() ? "SET standard_conforming_strings = on" : "SET standard_conforming_strings = off");
        run("CREATE TEMPORARY TABLE params_pg_items (id int PRIMARY KEY, v text)");
    }

    // Runs setup and checking statements on the road without parameters. A failure is recorded but
    // does not end the test, because ASSERT cannot be used in a function that returns a value; the
    // caller then gets an empty result.
    records::QueryResult run(std::string_view sql) {
        auto result = conn_->execute(sql, std::nullopt, {});
        EXPECT_TRUE(result) << sql << ": " << result.error().text;
        return result ? std::move(*result) : records::QueryResult{};
    }
    // Hands the result back unchecked, unlike run(), because many callers expect a failure and
    // look into the error.
    std::expected<records::QueryResult, DbError> with(std::string_view sql, const Params& params,
                                                      std::optional<std::uint64_t> limit = std::nullopt,
                                                      std::stop_token stop = {}) {
        return conn_->execute_params(sql, params, limit, std::move(stop));
    }

    std::unique_ptr<PgConnection> conn_;
};

// Bool() supplies false and true, so each TEST_P below runs twice. The last part of the test name
// tells the state of the setting, for example HostileValuesRoundTrip/off.
INSTANTIATE_TEST_SUITE_P(StandardConformingStrings, PgParams, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? "on" : "off";
                         });

TEST_P(PgParams, HostileValuesRoundTrip) {
    // The NUL value is left out because PostgreSQL's text type cannot hold that byte. The test
    // below covers what happens to it instead.
    round_trip(*conn_, "INSERT INTO params_pg_items (id, v) VALUES ($1, $2)",
               "UPDATE params_pg_items SET v = $1 WHERE id = $2",
               "SELECT id, v FROM params_pg_items WHERE v = $1 ORDER BY id", false);
}

TEST_P(PgParams, ANulByteIsTheServersErrorNeverACutValue) {
    const std::string with_nul = "a\0b"s;
    // The last case is the telling one: if the parameter were cut at its NUL, "1\0" would become a
    // valid integer 1 and the insert would succeed. The other cases would likewise store, return
    // or compare a shortened "a".
    const struct {
        const char* label;
        const char* sql;
        Params params;
    } cases[] = {
        {"insert into text", "INSERT INTO params_pg_items (id, v) VALUES ($1, $2)", {"1", with_nul}},
        {"select", "SELECT $1::text", {with_nul}},
        {"where", "SELECT id FROM params_pg_items WHERE v = $1", {with_nul}},
        {"into an integer", "INSERT INTO params_pg_items (id, v) VALUES ($1, 'x')", {"1\0"s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = with(c.sql, c.params);
        // The streamed message is evaluated only when the assertion fails, which is exactly when
        // *result holds a value to count rows from.
        ASSERT_FALSE(result.has_value()) << "got " << cells_of(*result).size() << " row(s)";
        EXPECT_TRUE(result.error().text.starts_with("error returned from database: ")) << result.error().text;
        EXPECT_TRUE(conn_->is_clean());
    }
    // Neither failed insert left a row behind, and the session still answers after four errors in
    // a row.
    EXPECT_EQ(run("SELECT count(*) FROM params_pg_items").rows[0][0], "0");
}

TEST_P(PgParams, NullParametersBindNull) {
    auto insert = with("INSERT INTO params_pg_items (id, v) VALUES ($1, $2)", {"1", std::nullopt});
    ASSERT_TRUE(insert) << insert.error().text;
    // The v IS NULL column is what proves a real NULL. The v column alone could not tell it from a
    // stored text that happens to equal NULL_MARK. The first parameter checks the same for a NULL
    // that never touches a table.
    auto read = with("SELECT v IS NULL, v, $1::int FROM params_pg_items WHERE id = $2", {std::nullopt, "1"});
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(cells_of(*read), (std::vector<std::vector<std::string>>{
                                   {"true", std::string(base::NULL_MARK), std::string(base::NULL_MARK)}}));
}

TEST_P(PgParams, AWrongCountIsTheServersError) {
    // One too few and one too many for the two placeholders. The message must carry the number
    // supplied, 1 or 3, and its empty quotes name the unnamed prepared statement.
    for (const Params& params : {Params{"1"}, Params{"1", "2", "3"}}) {
        SCOPED_TRACE(params.size());
        auto result = with("SELECT $1::text, $2::text", params);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text,
                  fmt::format("error returned from database: bind message supplies {} parameters, but "
                              "prepared statement \"\" requires 2",
                              params.size()));
        EXPECT_TRUE(conn_->is_clean());
    }
    EXPECT_EQ(run("SELECT 1").rows[0][0], "1");
}

TEST_P(PgParams, RowLimitAndColumnsAsWithoutParameters) {
    // The numeric division gives cells with decimals, so number formatting is compared as well as
    // plain integers.
    auto limited = with("SELECT g, g::numeric / 4 FROM generate_series(1, $1::int) g", {"100"}, 3);
    ASSERT_TRUE(limited) << limited.error().text;
    EXPECT_TRUE(limited->truncated);
    // Here a cut read leaves the connection usable. The MariaDB counterpart, RowLimitStopsReading,
    // expects the opposite.
    EXPECT_TRUE(conn_->is_clean());
    const records::QueryResult plain = run("SELECT g, g::numeric / 4 FROM generate_series(1, 100) g");
    auto expected = cells_of(plain);
    // The plain query reads all 100 rows without a limit; its first three are what the limited
    // read must have returned.
    expected.resize(3);
    EXPECT_EQ(cells_of(*limited), expected);
    ASSERT_EQ(limited->columns.size(), plain.columns.size());
    for (std::size_t i = 0; i < plain.columns.size(); ++i) {
        EXPECT_EQ(limited->columns[i].name, plain.columns[i].name);
        EXPECT_EQ(limited->columns[i].type_name, plain.columns[i].type_name);
    }
}

TEST_P(PgParams, StopCancelsTheStatement) {
    // The delay runs from here, before the statement is sent, and 200 ms is enough for it to be
    // sleeping on the server when the stop arrives.
    const DelayedStop stop(200ms);
    const auto start = Clock::now();
    auto result = with("SELECT pg_sleep($1::float8)", {"30"}, std::nullopt, stop.token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
    // The statement would sleep for 30 seconds, so ending within 5 shows that the stop cut it
    // short. The wide margin keeps a slow machine from failing the test.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(conn_->is_clean());
}

// ---------------------------------------------------------------------------------------
// MariaDB, with and without NO_BACKSLASH_ESCAPES.

class MySqlParams : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MYSQL_URL");
        auto parts = test::split_url(url);
        ASSERT_TRUE(parts) << parts.error();
        MySqlConnectOptions options;
        options.host = parts->host;
        options.port = static_cast<std::uint16_t>(parts->port);
        options.user = parts->user;
        options.password = parts->password;
        // The database is optional here: without a path in the URL the option stays unset instead
        // of becoming an empty name.
        if (!parts->path.empty()) {
            options.database = parts->path;
        }
        options.ssl_mode = config::SslMode::Disable;
        options.connect_timeout = 10s;
        auto opened = MySqlConnection::open(options, {});
        ASSERT_TRUE(opened) << opened.error().text;
        conn_ = std::move(*opened);
        // Replaces the session's whole mode, so the two runs differ in NO_BACKSLASH_ESCAPES alone.
        // Strict mode makes a value that does not fit an error instead of a silent cut. The zero
        // dates used by CellsAndColumnsMatchThePlainRoad also need this list to stay free of
        // NO_ZERO_DATE.
        run(GetParam() ? "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES'"
                       : "SET SESSION sql_mode = 'STRICT_TRANS_TABLES'");
        // LONGTEXT because the longest value passes one megabyte, while TEXT ends at 65,535 bytes.
        // utf8mb4 because the emoji among the values takes four bytes in UTF-8.
        run("CREATE TEMPORARY TABLE params_my_items (id INT PRIMARY KEY, v LONGTEXT) CHARACTER SET utf8mb4");
    }

    records::QueryResult run(std::string_view sql) {
        auto result = conn_->execute(sql, std::nullopt, {});
        EXPECT_TRUE(result) << sql << ": " << result.error().text;
        return result ? std::move(*result) : records::QueryResult{};
    }
    std::expected<records::QueryResult, DbError> with(std::string_view sql, const Params& params,
                                                      std::optional<std::uint64_t> limit = std::nullopt,
                                                      std::stop_token stop = {}) {
        return conn_->execute_params(sql, params, limit, std::move(stop));
    }

    std::unique_ptr<MySqlConnection> conn_;
};

// As on the PostgreSQL side, each test runs twice; "on" in the test name means that
// NO_BACKSLASH_ESCAPES is set.
INSTANTIATE_TEST_SUITE_P(NoBackslashEscapes, MySqlParams, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? "on" : "off";
                         });

TEST_P(MySqlParams, HostileValuesRoundTrip) {
    // The NUL value takes part here, since MariaDB's text columns can store that byte.
    round_trip(*conn_, "INSERT INTO params_my_items (id, v) VALUES (?, ?)",
               "UPDATE params_my_items SET v = ? WHERE id = ?",
               "SELECT id, v FROM params_my_items WHERE v = ? ORDER BY id", true);
}

TEST_P(MySqlParams, CellsAndColumnsMatchThePlainRoad) {
    // One column for each type whose text could differ between the two roads. The insert below
    // names no columns, so a column added here needs a value at the same position in all three
    // rows.
    run("CREATE TEMPORARY TABLE params_my_types ("
        "id INT, i INT, bu BIGINT UNSIGNED, ti TINYINT, b BOOLEAN, d DECIMAL(12,3), f FLOAT, db DOUBLE, "
        "dt DATE, dtm DATETIME(6), dt0 DATETIME, t TIME(3), ts TIMESTAMP NULL, y YEAR, bt BIT(10), "
        "bl BLOB, vb VARBINARY(8), j JSON, e ENUM('a','b'), st SET('x','y'), c CHAR(3), tx TEXT, n INT)");
    // The first row leans on extremes, such as the smallest INT, the largest BIGINT UNSIGNED and a
    // negative TIME. The second holds zeros, empty strings and zero dates, the third ordinary
    // values followed by NULLs. The \n in the text column is a line feed or two characters
    // depending on the mode, which does no harm: both reads see the same stored value.
    run("INSERT INTO params_my_types VALUES "
        "(1, -2147483648, 18446744073709551615, -128, 1, -123456789.001, 0.1, 0.30000000000000004, "
        "'2024-02-29', '2024-02-29 23:59:59.000001', '1999-12-31 00:00:00', '-838:59:59.999', "
        "'2038-01-19 03:14:07', 2155, b'1010101010', x'00FF7F', x'0A0B', '{\"a\": [1, 2.5, null]}', "
        "'b', 'x,y', 'é', 'déjà\\nvu', NULL), "
        "(2, 0, 0, 0, 0, 0, 3.40282e38, 2.2250738585072014e-308, '0000-00-00', '0000-00-00 00:00:00', "
        "'2000-01-01 12:00:00', '00:00:00', NULL, 1901, b'0', '', '', '[]', 'a', '', '', '', 0), "
        "(3, 7, 1, 1, 0, 0.5, -1.17549435e-38, 1e300, '1000-01-01', '9999-12-31 23:59:59.5', "
        "'2000-01-01 00:00:01', '12:34:56.5', '1970-01-02 00:00:00', 2000, b'1', NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, NULL)");
    auto plain =
        conn_->execute("SELECT *, d / 7, f * 3, 1e16 FROM params_my_types ORDER BY id", std::nullopt, {});
    ASSERT_TRUE(plain) << plain.error().text;
    // Every id is above 0, so the condition keeps all three rows and serves only to bring in a
    // parameter. The three computed columns have types derived by the server instead of declared
    // in the table.
    auto bound = with("SELECT *, d / 7, f * 3, 1e16 FROM params_my_types WHERE id >= ? ORDER BY id", {"0"});
    ASSERT_TRUE(bound) << bound.error().text;
    // An assertion, not an expectation, because the loops below index both results by the same
    // column number.
    ASSERT_EQ(bound->columns.size(), plain->columns.size());
    for (std::size_t i = 0; i < plain->columns.size(); ++i) {
        EXPECT_EQ(bound->columns[i].name, plain->columns[i].name);
        EXPECT_EQ(bound->columns[i].type_name, plain->columns[i].type_name) << plain->columns[i].name;
    }
    const auto plain_cells = cells_of(*plain);
    const auto bound_cells = cells_of(*bound);
    ASSERT_EQ(bound_cells.size(), 3U);
    for (std::size_t r = 0; r < plain_cells.size(); ++r) {
        for (std::size_t c = 0; c < plain_cells[r].size(); ++c) {
            // Compared cell by cell, so that a failure names the row and the column's SQL name;
            // comparing the whole tables would print all of both.
            EXPECT_EQ(bound_cells[r][c], plain_cells[r][c]) << "row " << r << ", " << plain->columns[c].name;
        }
    }
}

TEST_P(MySqlParams, NullParametersBindNull) {
    auto insert = with("INSERT INTO params_my_items (id, v) VALUES (?, ?)", {"1", std::nullopt});
    ASSERT_TRUE(insert) << insert.error().text;
    auto read = with("SELECT v IS NULL, v, ? FROM params_my_items WHERE id = ?", {std::nullopt, "1"});
    ASSERT_TRUE(read) << read.error().text;
    // MariaDB's IS NULL yields the number 1, where the PostgreSQL test expects "true".
    EXPECT_EQ(cells_of(*read), (std::vector<std::vector<std::string>>{
                                   {"1", std::string(base::NULL_MARK), std::string(base::NULL_MARK)}}));
}

TEST_P(MySqlParams, AWrongCountOrAServerErrorFailsAndKeepsTheSession) {
    // The "none expected" case has no placeholder at all, so its parameter must be refused, not
    // ignored. In "two statements" the count is right and the second statement is the reason to
    // fail.
    const struct {
        const char* label;
        const char* sql;
        Params params;
    } cases[] = {
        {"too few", "INSERT INTO params_my_items (id, v) VALUES (?, ?)", {"1"}},
        {"too many", "INSERT INTO params_my_items (id, v) VALUES (?, ?)", {"1", "2", "3"}},
        {"none expected", "INSERT INTO params_my_items (id, v) VALUES (1, 'x')", {"1"}},
        {"unknown table", "SELECT * FROM params_my_missing WHERE a = ?", {"1"}},
        {"two statements", "INSERT INTO params_my_items VALUES (?, 'x'); SELECT 1", {"1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = with(c.sql, c.params);
        EXPECT_FALSE(result.has_value());
        // A refused call must leave the session in step, since the next case uses the same
        // connection.
        EXPECT_TRUE(conn_->is_clean());
    }
    // The loop asks only for a failure. The missing table is an error that only the server can
    // report, so this one must also carry the prefix for server errors.
    auto missing = with("SELECT * FROM params_my_missing WHERE a = ?", {"1"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("error returned from database: ")) << missing.error().text;
    // Three of the refused cases would have inserted a row had they run, as would the first half
    // of the two statements.
    EXPECT_EQ(run("SELECT count(*) FROM params_my_items").rows[0][0], "0");
}

TEST_P(MySqlParams, RowLimitStopsReading) {
    // The sequence engine's virtual table counts upward from 1, so the first values above 10 are
    // 11, 12 and 13. Some 99,990 rows match, far more than the limit lets through.
    auto limited = with("SELECT seq FROM seq_1_to_100000 WHERE seq > ?", {"10"}, 3);
    ASSERT_TRUE(limited) << limited.error().text;
    EXPECT_EQ(cells_of(*limited), (std::vector<std::vector<std::string>>{{"11"}, {"12"}, {"13"}}));
    EXPECT_TRUE(limited->truncated);
    // The unread rest was dropped with the socket, as on the plain road.
    EXPECT_FALSE(conn_->is_clean());
}

TEST_P(MySqlParams, StopInterruptsTheStatement) {
    const DelayedStop stop(200ms);
    const auto start = Clock::now();
    auto result = with("SELECT SLEEP(?)", {"30"}, std::nullopt, stop.token());
    ASSERT_FALSE(result.has_value());
    // The kind is checked because an interrupted SLEEP can also end as an ordinary row holding 1,
    // which must not pass for a finished query.
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(conn_->is_clean());
}

// ---------------------------------------------------------------------------------------
// The DbConnection road.

config::ConnectionConfig config_from_url(config::DbType type, const std::string& url) {
    auto parts = test::split_url(url);
    EXPECT_TRUE(parts) << parts.error();
    config::ConnectionConfig config;
    config.name = "params-test";
    config.db_type = type;
    config.host = parts->host;
    config.port = static_cast<std::uint16_t>(parts->port);
    config.username = parts->user;
    config.password = parts->password;
    config.database = parts->path;
    config.ssl_mode = config::SslMode::Disable;
    return config;
}

TEST(ConnectionParams, EveryPooledEngineBindsAndOthersRefuse) {
    QL_REQUIRE_SERVER_ENV(pg_url, "QL_TEST_PG_URL");
    QL_REQUIRE_SERVER_ENV(my_url, "QL_TEST_MYSQL_URL");
    base::Runtime runtime{0, 4};
    config::ConnectionConfig sqlite;
    sqlite.name = "params-test";
    sqlite.db_type = config::DbType::SQLite;
    sqlite.database = ":memory:";
    // Joins a quote, a backslash before a quote and non-ASCII letters, so one value covers the
    // main hazards on each engine.
    const std::string value = "it's \\' «x»";
    // PostgreSQL needs the casts because it cannot work out a type for a bare $2 in IS NULL. MySQL
    // and SQLite take untyped placeholders.
    const struct {
        config::ConnectionConfig config;
        const char* sql;
    } engines[] = {
        {config_from_url(config::DbType::Postgres, pg_url), "SELECT $1::text, $2::text IS NULL"},
        {config_from_url(config::DbType::MySQL, my_url), "SELECT ?, ? IS NULL"},
        {sqlite, "SELECT ?, ? IS NULL"},
    };
    for (const auto& engine : engines) {
        SCOPED_TRACE(engine.sql);
        auto connection = connect(std::nullopt, engine.config, {}, runtime);
        ASSERT_TRUE(connection) << connection.error().text;
        auto result =
            execute_query_params(std::nullopt, *connection, engine.sql, Params{value, std::nullopt}, {});
        ASSERT_TRUE(result) << result.error().text;
        ASSERT_EQ(result->rows.size(), 1U);
        EXPECT_EQ(result->rows[0][0], value);
        // Engines spell a true IS NULL differently, "true" on PostgreSQL and "1" on MariaDB. The
        // test therefore rules out the two spellings of false instead of expecting one text.
        EXPECT_NE(result->rows[0][1], "0");
        EXPECT_NE(result->rows[0][1], "false");
        close_connection(std::move(*connection));
    }
    // A bare Redis alternative that was never connected, which is enough because both calls must
    // refuse by engine kind.
    const DbConnection redis{DbConnection::Redis{}};
    auto refused = execute_query_params(std::nullopt, redis, "SELECT ?", Params{"1"}, {});
    auto plain = execute_query(std::nullopt, redis, "SELECT 1", {});
    ASSERT_FALSE(refused);
    ASSERT_FALSE(plain);
    // The refusal has to read the same with and without parameters, so the two entry points are
    // compared with each other and the wording stays free to change.
    EXPECT_EQ(refused.error().text, plain.error().text);
}

}  // namespace
}  // namespace ql::engine::db
