/*
 * Checks the SQLite connection against a database file made fresh for each fixture test: cell
 * text, column kinds, row counts, limits, errors, opening options, bound parameters and
 * cancellation. The fixture opens conn_ on that file, and its helpers turn an unexpected outcome
 * into a recorded failure plus an empty value, so that a test body reads as SQL and expected text.
 * Statements of one test build on each other, and one case table depends on its order. The
 * parameter tests reuse the fixture but go through execute_params. Where a running call is
 * cancelled, a second thread requests the stop while the test's own thread is blocked in the call.
 */
#include "engine/db/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/marks.hpp"

namespace ql::engine::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Copies one row into strings that can be compared as a whole. `row` is not checked, so the caller
// must know that it exists.
std::vector<std::string> row_texts(const records::QueryResult& result, std::size_t row) {
    std::vector<std::string> cells;
    for (const std::string_view cell : result.rows[row]) {
        cells.emplace_back(cell);
    }
    return cells;
}

std::vector<std::string> column_names(const records::QueryResult& result) {
    std::vector<std::string> names;
    for (const records::Column& column : result.columns) {
        names.push_back(column.name);
    }
    return names;
}

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the pattern has to be a writable string ending
        // in them; what it leaves there is the directory's name.
        std::string pattern = (fs::temp_directory_path() / "ql-sqlite-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "main.db").string();
        // The file does not exist yet, so mode=rwc is needed to create it.
        conn_ = open_or_fail(path_ + "?mode=rwc");
    }
    void TearDown() override {
        // The connection goes first, so that the file is closed before its directory is deleted.
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        conn_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Opens with a token that can never be stopped. GoogleTest evaluates the streamed message only
    // when the expectation fails, so error() is read only when there is one. The result may be
    // null, which a caller has to check before use.
    static std::unique_ptr<SqliteConnection> open_or_fail(const std::string& database) {
        auto opened = SqliteConnection::open(SqliteConnectOptions{database}, {});
        EXPECT_TRUE(opened.has_value()) << opened.error().text;
        return opened ? std::move(*opened) : nullptr;
    }

    records::QueryResult run(std::string_view sql, std::optional<std::uint64_t> limit = std::nullopt) {
        return run_on(*conn_, sql, limit);
    }
    // ASSERT macros work only in functions that return void, so a failure is recorded with EXPECT
    // and an empty result is returned instead.
    static records::QueryResult run_on(SqliteConnection& conn, std::string_view sql,
                                       std::optional<std::uint64_t> limit = std::nullopt) {
        auto result = conn.execute(sql, limit, {});
        EXPECT_TRUE(result.has_value()) << sql << ": " << result.error().text;
        return result ? std::move(*result) : records::QueryResult{};
    }
    std::string fails(std::string_view sql) {
        auto result = conn_->execute(sql, std::nullopt, {});
        EXPECT_FALSE(result.has_value()) << sql;
        return result ? std::string{} : result.error().text;
    }

    fs::path dir_;
    std::string path_;
    std::unique_ptr<SqliteConnection> conn_;
};

// `expression` is pasted behind SELECT as it stands. `expected` is a std::string because one value
// holds a NUL byte, at which a C string would end.
struct CellCase {
    const char* expression;
    std::string expected;
};

// Cases that look alike keep the storage classes apart: the text 'NULL' stays those four letters,
// while NULL gives the mark. Reals are written without an exponent and without a needless
// fraction, so 3.0 gives 3 and 1e-7 gives 0.0000001. The literal 9e999 is beyond the range of a
// double and reads as infinity.
TEST_F(SqliteTest, ValuesBecomeTextByStorageClass) {
    const std::string null_mark{base::NULL_MARK};
    const std::vector<CellCase> cases = {
        {"1", "1"},
        {"-42", "-42"},
        {"9223372036854775807", "9223372036854775807"},
        {"(-9223372036854775807 - 1)", "-9223372036854775808"},
        {"'a'", "a"},
        {"''", ""},
        {"NULL", null_mark},
        {"'NULL'", "NULL"},
        {"'\xC3\xA9\xE2\x82\xAC'", "\xC3\xA9\xE2\x82\xAC"},
        {"'2024-01-05'", "2024-01-05"},
        {"2.5", "2.5"},
        {"3.0", "3"},
        {"0.1", "0.1"},
        {"0.1 + 0.2", "0.30000000000000004"},
        {"1e-7", "0.0000001"},
        {"1e21", "1000000000000000000000"},
        // The shortest digits that read back, not the binary expansion (99999999999999991611392).
        {"1e23", "100000000000000000000000"},
        {"123456789012345678901234.0", "123456789012345690000000"},
        {"5e-324", "0." + std::string(323, '0') + "5"},
        {"-1.25e-3", "-0.00125"},
        {"-0.0", "-0"},
        {"9e999", "inf"},
        {"-9e999", "-inf"},
        {"x'41FF'", "0x41FF"},
        {"x''", "0x"},
        {"zeroblob(2)", "0x0000"},
        {"CAST(x'41FF' AS TEXT)", "A\xEF\xBF\xBD"},
        {"CAST(x'610062' AS TEXT)", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        const records::QueryResult result = run(std::string("SELECT ") + c.expression);
        ASSERT_EQ(result.rows.size(), 1u) << c.expression;
        EXPECT_EQ(result.rows[0][0], c.expected) << c.expression;
    }
}

// A declared type is reduced to a kind without its length or precision: VARCHAR(20) gives TEXT,
// BIGINT gives INTEGER and TIMESTAMP joins DATETIME. The column declared without a type takes the
// kind of its value 7, hence INTEGER.
TEST_F(SqliteTest, ColumnKindsComeFromDeclaredTypeElseFromTheValue) {
    run("CREATE TABLE kinds (b BOOLEAN, d DATE, dt DATETIME, ts TIMESTAMP, tm TIME, r REAL, "
        "v VARCHAR(20), big BIGINT, n NUMERIC(10,2), bl BLOB, dp DOUBLE PRECISION, untyped)");
    run("INSERT INTO kinds VALUES (1, '2024-01-05', 1700000000, '2024-01-05 10:00:00', '10:00', 3.0, "
        "'x', 5, 1.5, x'00', 0.5, 7)");
    const records::QueryResult table = run("SELECT * FROM kinds");
    std::vector<std::string> kinds;
    for (const records::Column& column : table.columns) {
        kinds.push_back(column.type_name);
        EXPECT_TRUE(column.nullable);
        EXPECT_FALSE(column.is_primary_key);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"BOOLEAN", "DATE", "DATETIME", "DATETIME", "TIME", "REAL",
                                               "TEXT", "INTEGER", "NUMERIC", "BLOB", "REAL", "INTEGER"}));
    // The integer in the DATETIME column keeps its digits: the declared type sets the column's
    // kind, not how the cell is written.
    EXPECT_EQ(row_texts(table, 0),
              (std::vector<std::string>{"1", "2024-01-05", "1700000000", "2024-01-05 10:00:00", "10:00", "3",
                                        "x", "5", "1.5", "0x00", "0.5", "7"}));

    const records::QueryResult expressions = run("SELECT 1 AS i, 'a' AS t, 2.5 AS r, NULL AS n, x'41' AS b");
    kinds.clear();
    for (const records::Column& column : expressions.columns) {
        kinds.push_back(column.type_name);
    }
    EXPECT_EQ(column_names(expressions), (std::vector<std::string>{"i", "t", "r", "n", "b"}));
    EXPECT_EQ(kinds, (std::vector<std::string>{"INTEGER", "TEXT", "REAL", "NULL", "BLOB"}));
}

// Without a row there is no value to look at. The column id still has its declaration to go by,
// but the computed column `two` falls back to NULL, although 1 + 1 would give an integer.
TEST_F(SqliteTest, EmptyResultStillReportsItsColumns) {
    run("CREATE TABLE t (id INTEGER, name TEXT)");
    const records::QueryResult result = run("SELECT id, name, 1 + 1 AS two FROM t");
    EXPECT_EQ(column_names(result), (std::vector<std::string>{"id", "name", "two"}));
    EXPECT_EQ(result.columns[0].type_name, "INTEGER");
    EXPECT_EQ(result.columns[2].type_name, "NULL");
    EXPECT_TRUE(result.rows.empty());
    EXPECT_EQ(result.rows_affected, 0u);
    EXPECT_FALSE(result.truncated);
}

struct CountCase {
    const char* sql;
    std::uint64_t rows_affected;
};

// The counts follow from what t holds. After the inserts and the first update these are 11, 2 and
// 3. The pair of updates then changes the two values below 5 and after that all three rows, 2 + 3
// = 5, leaving 12, 4 and 5. So deleting 12 counts 1 and the last DELETE counts 2. Adding or moving
// a case can change the counts after it.
TEST_F(SqliteTest, ChangedRowsAreCountedForDataChangingStatementsOnly) {
    run("CREATE TABLE t (a INTEGER)");
    // Each case runs on the state the previous ones left.
    const std::vector<CountCase> cases = {
        {"INSERT INTO t VALUES (1), (2)", 2},
        {"CREATE TABLE u (a)", 0},  // right after the INSERT: its count must not leak
        {"WITH n(x) AS (SELECT 3) INSERT INTO t SELECT x FROM n", 1},
        {"WITH n(x) AS (SELECT 1) UPDATE t SET a = a + 10 WHERE a IN (SELECT x FROM n)", 1},
        {"UPDATE t SET a = a WHERE a > 100", 0},
        {"UPDATE t SET a = a + 1 WHERE a < 5; UPDATE t SET a = a + 1", 5},
        {"SELECT * FROM t WHERE a < 0", 0},
        {"INSERT INTO u VALUES (1)", 1},
        {"DROP TABLE u", 0},
        {"PRAGMA user_version = 3", 0},
        {"WITH n(x) AS (SELECT 12) DELETE FROM t WHERE a IN (SELECT x FROM n)", 1},
        {"DELETE FROM t", 2},
    };
    for (const auto& c : cases) {
        const records::QueryResult result = run(c.sql);
        EXPECT_TRUE(result.rows.empty()) << c.sql;
        EXPECT_EQ(result.rows_affected, c.rows_affected) << c.sql;
    }
}

TEST_F(SqliteTest, SeveralStatementsKeepTheFirstResultWithRows) {
    run("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'x'), (2, 'y')");

    const records::QueryResult update_then_select =
        run("UPDATE t SET a = a * 10; SELECT * FROM t ORDER BY a");
    EXPECT_EQ(column_names(update_then_select), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(update_then_select.rows.size(), 2u);
    EXPECT_EQ(row_texts(update_then_select, 1), (std::vector<std::string>{"20", "y"}));
    EXPECT_EQ(update_then_select.rows_affected, 2u);
    EXPECT_FALSE(update_then_select.truncated);

    // The first SELECT has a result set but no rows, so it gives way to the later one, columns
    // included.
    const records::QueryResult empty_then_rows = run("SELECT b FROM t WHERE a < 0; SELECT 7 AS seven");
    EXPECT_EQ(column_names(empty_then_rows), (std::vector<std::string>{"seven"}));
    EXPECT_EQ(row_texts(empty_then_rows, 0), (std::vector<std::string>{"7"}));

    // Rows of later result sets are dropped, but their statements still run.
    const records::QueryResult first_wins =
        run("SELECT a FROM t ORDER BY a; SELECT 'late'; INSERT INTO t VALUES (3, 'z')");
    EXPECT_EQ(column_names(first_wins), (std::vector<std::string>{"a"}));
    EXPECT_EQ(first_wins.rows.size(), 2u);
    // When rows are returned their number is the count: the row added by the last statement is not
    // included.
    EXPECT_EQ(first_wins.rows_affected, 2u);
    EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0], "3");

    // RETURNING makes the INSERT give rows, so it is read like a SELECT.
    const records::QueryResult returning = run("INSERT INTO t VALUES (4, 'w') RETURNING a, b");
    EXPECT_EQ(row_texts(returning, 0), (std::vector<std::string>{"4", "w"}));
    EXPECT_EQ(returning.rows_affected, 1u);

    // Blank and comment-only pieces between statements are no statements.
    EXPECT_EQ(run("  ; -- nothing\n; /* nor this */ SELECT 1;  ;").rows.size(), 1u);
}

struct LimitCase {
    const char* sql;
    std::optional<std::uint64_t> limit;
    std::size_t rows;
    bool truncated;
    std::size_t columns;
};

// A result is truncated only when a row past the limit exists: with two rows in t, limits 2 and 3
// leave the flag false and limit 1 sets it. Limit 0 keeps nothing but still looks for a row, so it
// truncates the whole table and not the query that matches none.
TEST_F(SqliteTest, RowLimit) {
    run("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2)");
    const std::vector<LimitCase> cases = {
        {"SELECT * FROM t", std::nullopt, 2, false, 1},
        {"SELECT * FROM t", 2, 2, false, 1},
        {"SELECT * FROM t", 3, 2, false, 1},
        {"SELECT * FROM t", 1, 1, true, 1},
        {"SELECT * FROM t", 0, 0, true, 1},
        {"SELECT * FROM t WHERE a > 5", 0, 0, false, 1},
        // Never ends unless reading stops at the first row past the limit.
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", 5, 5, true, 1},
    };
    for (const auto& c : cases) {
        const records::QueryResult result = run(c.sql, c.limit);
        EXPECT_EQ(result.rows.size(), c.rows) << c.sql << " limit " << c.limit.value_or(99);
        EXPECT_EQ(result.rows_affected, c.rows) << c.sql;
        EXPECT_EQ(result.truncated, c.truncated) << c.sql << " limit " << c.limit.value_or(99);
        EXPECT_EQ(result.columns.size(), c.columns) << c.sql;
    }

    // With more statements the rest of the text still runs after the limit is reached.
    const records::QueryResult result = run("SELECT * FROM t ORDER BY a; INSERT INTO t VALUES (3)", 1);
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0][0], "1");
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0], "3");
}

TEST_F(SqliteTest, ErrorsCarryTheLibraryMessageAndNoPartialRows) {
    EXPECT_EQ(fails("SELEC 1"), "error returned from database: near \"SELEC\": syntax error");
    EXPECT_EQ(fails("SELECT * FROM nope"), "error returned from database: no such table: nope");

    run("CREATE TABLE t (a INTEGER PRIMARY KEY); INSERT INTO t VALUES (1)");
    // Rows already read are dropped; statements before the failing one stay applied.
    EXPECT_EQ(fails("SELECT * FROM t; INSERT INTO t VALUES (2); INSERT INTO t VALUES (1)"),
              "error returned from database: UNIQUE constraint failed: t.a");
    // The rows are 1 and 2: the insert before the failing one was kept.
    EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0], "2");

    // The length is given by hand so that the view reaches past the NUL: 25 bytes of INSERT, the
    // NUL and 14 bytes of DELETE make 40. The text is refused as a whole, so not even the complete
    // INSERT runs.
    EXPECT_EQ(fails(std::string_view("INSERT INTO t VALUES (5);\0 DELETE FROM t", 40)),
              "SQL text contains a NUL byte");
    EXPECT_EQ(run("SELECT count(*) FROM t WHERE a = 5").rows[0][0], "0");
    // An SQL error, unlike a cancel, leaves the connection fit for reuse.
    EXPECT_TRUE(conn_->is_clean());
    EXPECT_TRUE(conn_->is_healthy());
}

TEST_F(SqliteTest, OpeningFollowsTheNameAndItsOptions) {
    const std::string missing = (dir_ / "missing.db").string();
    auto refused = SqliteConnection::open(SqliteConnectOptions{missing}, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "error returned from database: unable to open database file");
    EXPECT_FALSE(fs::exists(missing));

    auto created = open_or_fail(missing + "?mode=rwc");
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(fs::exists(missing));

    run("CREATE TABLE t (a); INSERT INTO t VALUES (1)");
    // Opening read-only succeeds and reading works; the refusal comes only with the statement that
    // writes.
    auto read_only = open_or_fail(path_ + "?mode=ro");
    ASSERT_NE(read_only, nullptr);
    EXPECT_EQ(run_on(*read_only, "SELECT a FROM t").rows[0][0], "1");
    auto write = read_only->execute("INSERT INTO t VALUES (2)", std::nullopt, {});
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().text, "error returned from database: attempt to write a readonly database");

    for (const char* name : {":memory:", "whatever?mode=memory"}) {
        auto memory = open_or_fail(name);
        ASSERT_NE(memory, nullptr);
        run_on(*memory, "CREATE TABLE m (a); INSERT INTO m VALUES (42)");
        EXPECT_EQ(run_on(*memory, "SELECT a FROM m").rows[0][0], "42") << name;
    }
    // With mode=memory the name before the question mark is not a path, so no such file may appear
    // in the working directory.
    EXPECT_FALSE(fs::exists("whatever"));

    for (const std::string& bad :
         {path_ + "?mode=rwx", path_ + "?journal=wal", path_ + "?cache=none", std::string{}}) {
        auto rejected = SqliteConnection::open(SqliteConnectOptions{bad}, {});
        EXPECT_FALSE(rejected.has_value()) << bad;
    }
}

TEST_F(SqliteTest, FileThatIsNotADatabaseFailsTheProbe) {
    const std::string text_file = (dir_ / "notes.txt").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before SQLite opens it.
    std::ofstream{text_file} << "just some notes, long enough to fill the header of a database file.......\n";
    // Opening succeeds because the content is not read yet. SELECT 1 touches no table either, so
    // the failure below has to come from the probe.
    auto conn = open_or_fail(text_file);
    ASSERT_NE(conn, nullptr);
    auto result = conn->execute("SELECT 1", std::nullopt, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "error returned from database: file is not a database");
}

// The recursion has no end and count(*) gives no row before it has read everything, so the stop is
// the only way out of the call.
TEST_F(SqliteTest, StopInterruptsALongQuery) {
    std::stop_source source;
    // Declared after `source`, so that the thread is joined before the source it refers to is
    // destroyed.
    std::jthread stopper{[&source] {
        std::this_thread::sleep_for(100ms);
        source.request_stop();
    }};
    const auto start = std::chrono::steady_clock::now();
    auto result = conn_->execute(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
        std::nullopt, source.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(conn_->is_clean());
}

TEST_F(SqliteTest, StopRequestedBeforehandRunsNothing) {
    run("CREATE TABLE t (a)");
    std::stop_source source;
    source.request_stop();
    auto result = conn_->execute("INSERT INTO t VALUES (1)", std::nullopt, source.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
    EXPECT_FALSE(conn_->is_clean());
    // The stored state is read through a second connection, since the first counts as unclean
    // after the cancel.
    auto other = open_or_fail(path_);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(run_on(*other, "SELECT count(*) FROM t").rows[0][0], "0");
}

// BEGIN IMMEDIATE takes the write lock at once and the holder does not commit, so the insert on
// conn_ can only wait. The stop after 200 ms must end that wait as Cancelled, not as an error
// about the lock.
TEST_F(SqliteTest, StopEndsTheWaitForALockedDatabase) {
    run("CREATE TABLE t (a)");
    auto holder = open_or_fail(path_);
    ASSERT_NE(holder, nullptr);
    run_on(*holder, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)");

    std::stop_source source;
    std::jthread stopper{[&source] {
        std::this_thread::sleep_for(200ms);
        source.request_stop();
    }};
    const auto start = std::chrono::steady_clock::now();
    auto result = conn_->execute("INSERT INTO t VALUES (2)", std::nullopt, source.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Works on the C API directly, because sqlite_cell_text takes a bare statement. The result has one
// column, so positions 1 and -1 lie just outside it on either side.
TEST(SqliteCellText, PositionWithoutValueIsNull) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 'a'", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    std::string scratch;
    EXPECT_EQ(sqlite_cell_text(statement, 0, scratch), "a");
    EXPECT_EQ(sqlite_cell_text(statement, 1, scratch), base::NULL_MARK);
    EXPECT_EQ(sqlite_cell_text(statement, -1, scratch), base::NULL_MARK);
    // The order matters: sqlite3_close refuses to close a connection that still has an unfinalized
    // statement.
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// Values that break SQL text when pasted into it, each of which must come back byte for byte.
std::vector<std::pair<std::string, std::string>> hostile_values() {
    using namespace std::string_literals;
    // The s suffix keeps all three bytes of the NUL value, where a plain literal would be cut to
    // one. The large value is 1048576 bytes plus 4, with a quote near its end.
    return {
        {"quote", "it's"},
        {"backslash", "C:\\dir\\"},
        {"backslash quote", "\\'; DROP TABLE t; --"},
        {"line feed", "one\ntwo"},
        {"CR LF", "one\r\ntwo\r\n"},
        {"non-ASCII", "« déjà vu » ’ € 😀"},
        {"NUL byte", "a\0b"s},
        {"1 MB", std::string(1 << 20, 'x') + "'end"},
    };
}

using Params = std::vector<std::optional<std::string>>;

class SqliteParamsTest : public SqliteTest {
protected:
    std::expected<records::QueryResult, DbError> with(std::string_view sql, const Params& params,
                                                      std::optional<std::uint64_t> limit = std::nullopt,
                                                      std::stop_token stop = {}) {
        return conn_->execute_params(sql, params, limit, std::move(stop));
    }
};

// Each value takes two ids: the first row is inserted with the value, the second is inserted as
// 'before' and then updated to it. Eight values end at id 16, which the last line compares with
// the rows in t, so a value that ran as SQL and added or removed rows would show there.
TEST_F(SqliteParamsTest, HostileValuesRoundTripThroughInsertUpdateAndSelect) {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    int id = 0;
    for (const auto& [label, value] : hostile_values()) {
        SCOPED_TRACE(label);
        const std::string inserted = std::to_string(++id);
        const std::string updated = std::to_string(++id);
        auto insert = with("INSERT INTO t (id, v) VALUES (?, ?)", {inserted, value});
        ASSERT_TRUE(insert) << insert.error().text;
        EXPECT_EQ(insert->rows_affected, 1U);
        ASSERT_TRUE(with("INSERT INTO t (id, v) VALUES (?, 'before')", {updated}));
        auto update = with("UPDATE t SET v = ? WHERE id = ?", {value, updated});
        ASSERT_TRUE(update) << update.error().text;
        EXPECT_EQ(update->rows_affected, 1U);

        // Matching by the value finds both rows, and each reads back whole.
        auto found = with("SELECT id, v, length(CAST(v AS BLOB)) FROM t WHERE v = ? ORDER BY id", {value});
        ASSERT_TRUE(found) << found.error().text;
        ASSERT_EQ(found->rows.size(), 2U);
        EXPECT_EQ(found->rows[0][0], inserted);
        EXPECT_EQ(found->rows[1][0], updated);
        EXPECT_EQ(found->rows[0][1], value);
        EXPECT_EQ(found->rows[1][1], value);
        // length() of a text counts characters and stops at a NUL. The cast to BLOB makes it count
        // bytes, so the value with the NUL byte must give 3.
        EXPECT_EQ(found->rows[0][2], std::to_string(value.size()));
    }
    EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0], std::to_string(id));
}

TEST_F(SqliteParamsTest, NullParametersBindSqlNull) {
    run("CREATE TABLE t (id INTEGER, v TEXT)");
    ASSERT_TRUE(with("INSERT INTO t VALUES (?, ?)", {"1", std::nullopt}));
    // The first ? in the text is the one in the select list, so nullopt goes there and 1 to the
    // id. `v IS NULL` shows that a real NULL was stored and not the text of the mark.
    auto read = with("SELECT v IS NULL, v, ? IS NULL FROM t WHERE id = ?", {std::nullopt, "1"});
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(row_texts(*read, 0), (std::vector<std::string>{"1", std::string(base::NULL_MARK), "1"}));
}

TEST_F(SqliteParamsTest, ValuesFollowThePlaceholderNumbers) {
    // ?2 appears twice but takes one value: two numbers, two values, three cells.
    auto read = with("SELECT ?2, ?1, ?2", {"first", "second"});
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(row_texts(*read, 0), (std::vector<std::string>{"second", "first", "second"}));
}

// The case with several statements has two placeholders for two values and is still refused,
// because execute_params runs a single statement. The final count shows that not even its first
// INSERT ran.
TEST_F(SqliteParamsTest, ACountThatDoesNotMatchIsRefusedBeforeAnythingRuns) {
    run("CREATE TABLE t (a, b)");
    const struct {
        const char* label;
        const char* sql;
        Params params;
    } cases[] = {
        // SQLite itself would store NULL for the missing value.
        {"too few", "INSERT INTO t VALUES (?, ?)", {"1"}},
        {"too many", "INSERT INTO t VALUES (?, ?)", {"1", "2", "3"}},
        {"none expected", "INSERT INTO t VALUES (1, 2)", {"1"}},
        {"only a comment", "-- nothing", {"1"}},
        {"several statements", "INSERT INTO t VALUES (?, 1); INSERT INTO t VALUES (?, 2)", {"1", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = with(c.sql, c.params);
        EXPECT_FALSE(result.has_value());
    }
    EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0], "0");
    EXPECT_TRUE(conn_->is_clean());
}

// Rows 1, 2 and 3 are kept; a fourth exists, so the result is truncated.
TEST_F(SqliteParamsTest, RowLimitAppliesAsWithoutParameters) {
    auto limited = with(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
        "SELECT x FROM c",
        {"10"}, 3);
    ASSERT_TRUE(limited) << limited.error().text;
    EXPECT_EQ(limited->rows.size(), 3U);
    EXPECT_TRUE(limited->truncated);
}

// The same endless count with its starting value bound, to show that a statement with parameters
// obeys the stop token too.
TEST_F(SqliteParamsTest, StopInterruptsALongQuery) {
    std::stop_source source;
    std::jthread stopper{[&source] {
        std::this_thread::sleep_for(100ms);
        source.request_stop();
    }};
    const auto start = std::chrono::steady_clock::now();
    auto result =
        with("WITH RECURSIVE c(x) AS (SELECT ? UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", {"1"},
             std::nullopt, source.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(conn_->is_clean());
}

}  // namespace
}  // namespace ql::engine::db
