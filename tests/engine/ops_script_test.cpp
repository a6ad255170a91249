// Console scripts on PostgreSQL and MariaDB: units and their labels, the stop at the first
// failure, transaction blocks (kept result, rollback on the same connection, row limit), the
// statement under the cursor, and one database session from a script's first statement to
// its last even while other jobs use the same pool. On SQL Server (the scripted TDS peer):
// GO batches, result labels, XACT_ABORT wrapping and its clean-up, script line numbers in
// errors, the end-of-script check, and the session held for the whole script.
#include "engine/ops/query.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "server_env.hpp"
#include "support.hpp"
#include "tds_peer_process.hpp"

extern char** environ;

namespace ql::engine::ops {
namespace {

using config::DbType;
using db::DbConnection;

// The process id keeps table, function and directory names of two test runs on the same server or
// machine apart. It stays the same within a run, so a test can build a name twice and get the same
// text.
std::string suffix() {
    return std::to_string(::getpid());
}

// The fixture opens one connection for the engine given as parameter and derives a table name from
// the test's name. Both `run` and `script` go through `connection_`, but they take different
// paths: `run` sends one statement with `db::execute_query`, while `script` has the whole text
// split and run. Tests use `run` to prepare and to look at the result from outside the script.
class ScriptTest : public ::testing::TestWithParam<DbType> {
protected:
    void SetUp() override {
        const bool pg = GetParam() == DbType::Postgres;
        QL_REQUIRE_SERVER_ENV(url, pg ? "QL_TEST_PG_URL" : "QL_TEST_MYSQL_URL");
        auto parts = test::split_url(url);
        ASSERT_TRUE(parts) << parts.error();
        config_ = config_from(*parts);
        // The first argument is empty here, which leaves the connection out of manual transaction
        // mode. The test on key look-up passes a `db::ConnectCounter` instead to get that mode.
        auto opened = db::connect(std::nullopt, config_, {}, runtime_);
        ASSERT_TRUE(opened) << opened.error().text;
        connection_.emplace(std::move(*opened));
        table_ =
            "ops1_script_" + suffix() + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterized test holds a slash, as in "TransactionBlocks/Postgres",
        // which is not valid in an unquoted SQL name. Lower case matches what PostgreSQL makes of
        // unquoted names, so the text is the same in the catalogue and in the test. The example
        // ends as "transactionblocks_postgres".
        for (char& c : table_) {
            c = (c == '/' || c == '.') ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // PostgreSQL cuts names after 63 bytes and MySQL refuses more than 64 characters, so the
        // name is cut here first. With a five-digit process id the prefix takes 18 characters and
        // leaves 42 for the test's name. Two tests whose names agree that far would get the same
        // table.
        table_ = table_.substr(0, 60);
        // A run that was killed may have left a table of this name behind, since process ids come
        // round again.
        run("DROP TABLE IF EXISTS " + table_);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp stopped at a failed assertion, and then there
        // is no connection to use. The table is dropped before the close because the drop needs
        // the connection.
        if (connection_) {
            run("DROP TABLE IF EXISTS " + table_);
            db::close_connection(*connection_);
        }
    }

    // A failed statement is recorded with EXPECT, because ASSERT needs a function that returns
    // void. The test then goes on with an empty result, so a failure in the preparation shows up
    // first in the log and later failures may just follow from it.
    records::QueryResult run(const std::string& sql) {
        auto result = db::execute_query(std::nullopt, *connection_, sql, {});
        EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().text);
        return result ? std::move(*result) : records::QueryResult{};
    }
    config::ConnectionConfig config_from(const test::UrlParts& parts) const {
        config::ConnectionConfig config;
        config.name = "ops-script";
        config.db_type = GetParam();
        config.host = parts.host;
        config.port = static_cast<std::uint16_t>(parts.port);
        config.username = parts.user;
        config.password = parts.password;
        config.database = parts.path;
        return config;
    }

    std::vector<StatementOutcome> script(const std::string& text, RowLimit limit = std::nullopt) {
        // Despite its name, the function takes connections of the other engines too; here it gets
        // PostgreSQL and MariaDB ones.
        return run_sqlserver_script(limit, *connection_, text, {});
    }
    // The count runs as a statement of its own after the script, so it shows what the script
    // really left in the table. The cell is turned into a string that owns its text, since the
    // result is a temporary that ends with the return statement.
    std::string count_rows() { return std::string(run("SELECT COUNT(*) FROM " + table_).rows[0][0]); }

    // Members are destroyed in reverse order, so the runtime must stay declared before
    // `connection_`, which was opened with it, to outlive it.
    base::Runtime runtime_{0, 16};
    config::ConnectionConfig config_;
    std::optional<DbConnection> connection_;
    std::string table_;
};

TEST_P(ScriptTest, UnitsAreLabelledAndAFailureEndsTheScript) {
    // Blank input is no error: it gives an empty list, without even a placeholder outcome.
    EXPECT_TRUE(script("").empty());
    EXPECT_TRUE(script("  \n\t ").empty());

    // Comments after the last statement are no unit of their own.
    const auto two = script("SELECT 1; SELECT 2; -- done\n/* really */");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].sql, "SELECT 1");
    EXPECT_EQ(two[1].sql, "SELECT 2");
    ASSERT_TRUE(two[1].result);
    EXPECT_EQ(two[1].result->rows[0][0], "2");

    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, name VARCHAR(20))");
    // Of three units the second fails, so two outcomes are expected: the failed unit has the last
    // entry, and the third unit has none. The missing table's name carries the process id so that
    // no real table can match it by chance.
    const auto stopped = script("INSERT INTO " + table_ + " VALUES (1, 'a');\nSELECT * FROM ops1_missing_" +
                                suffix() + ";\nINSERT INTO " + table_ + " VALUES (2, 'b')");
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_TRUE(stopped[0].result);
    ASSERT_FALSE(stopped[1].result);
    // Just the table's name is looked for, because the wording of the message differs between the
    // servers.
    EXPECT_NE(stopped[1].result.error().find("ops1_missing_"), std::string::npos)
        << stopped[1].result.error();
    EXPECT_EQ(count_rows(), "1") << "the statement after the failure must not run";

    // A single SELECT from one table carries the table's key.
    const auto keyed = script("SELECT * FROM " + table_);
    ASSERT_TRUE(keyed.at(0).result);
    EXPECT_EQ(keyed[0].result->primary_key, std::vector<std::string>{"id"});
}

// Only MySQL leaves a transaction open outside a block (autocommit off).
class MySqlScriptTest : public ScriptTest {};
// The derived fixture adds nothing; it exists to form a suite of its own. Tests written with
// `MySqlScriptTest` are instantiated with this one value, while the suite instantiated further
// down runs with both engines.
INSTANTIATE_TEST_SUITE_P(MySql, MySqlScriptTest, ::testing::Values(DbType::MySQL));

TEST_P(MySqlScriptTest, ASessionLeftInATransactionIsNotHandedOn) {
    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, n INT)");
    // Two statements give three outcomes: the SET, the INSERT, and one added entry that reports
    // the transaction found open at the end. A caller therefore can't take the number of outcomes
    // for the number of statements.
    const auto left_open = script("SET autocommit = 0; INSERT INTO " + table_ + " VALUES (1, 1)");
    ASSERT_EQ(left_open.size(), 3u);
    ASSERT_TRUE(left_open[1].result);
    // The script's connection went away with its uncommitted row, and the script says so:
    // the next statement runs in a session of its own and does not see it.
    ASSERT_FALSE(left_open[2].result);
    EXPECT_EQ(left_open[2].result.error(),
              "Transaction non terminée à la fin du script : elle a été annulée (ajoutez COMMIT ou ROLLBACK)");
    EXPECT_EQ(count_rows(), "0");

    // Committed before the end: nothing to report.
    const auto committed = script("SET autocommit = 0; INSERT INTO " + table_ + " VALUES (2, 2); COMMIT");
    ASSERT_EQ(committed.size(), 3u);
    EXPECT_TRUE(committed[2].result);
    EXPECT_EQ(count_rows(), "1");
}

// A session that turned autocommit off never serves another job: a failed script's session
// is not handed to the next plain SELECT (which would look like a transaction left open),
// and a statement run alone after "SET autocommit = 0" does not make the next one's row
// vanish when its connection goes back to the pool.
TEST_P(MySqlScriptTest, ASessionWithAutocommitOffIsNotHandedOn) {
    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY)");
    // The second INSERT repeats key 1 and fails. The four outcomes are the SET, the first INSERT,
    // the failed INSERT and the report on the open transaction, so that report is added even when
    // the script has stopped early.
    const auto failed = script("SET autocommit = 0; INSERT INTO " + table_ + " VALUES (1); INSERT INTO " + table_ +
                               " VALUES (1)");
    ASSERT_EQ(failed.size(), 4u);
    EXPECT_FALSE(failed[2].result);
    EXPECT_FALSE(failed[3].result) << "the transaction it left open is rolled back and reported";

    // Had this SELECT been given the failed script's session, with autocommit still off, the end
    // check could have added a second outcome. That is why the size is checked first, with the
    // extra entry's error as the message.
    const auto next = script("SELECT COUNT(*) FROM " + table_);
    ASSERT_EQ(next.size(), 1u) << (next.size() > 1 && !next[1].result ? next[1].result.error() : "");
    ASSERT_TRUE(next[0].result) << next[0].result.error();
    EXPECT_EQ(next[0].result->rows[0][0], "0");
    // The value 1 shows that the session serving this script has autocommit on, whatever the
    // earlier script set on its own.
    const auto setting = script("SELECT @@autocommit");
    ASSERT_TRUE(setting.at(0).result);
    EXPECT_EQ(setting[0].result->rows[0][0], "1");

    // These are three separate calls outside any script, so each may be served by a different
    // session. The INSERT has to be committed by itself for the count to find its row.
    run("SET autocommit = 0");
    run("INSERT INTO " + table_ + " VALUES (7)");
    EXPECT_EQ(count_rows(), "1") << "the row inserted after another job's SET autocommit = 0 was lost";
}

TEST_P(ScriptTest, TransactionBlocks) {
    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, n INT)");
    const std::string ins = "INSERT INTO " + table_ + " VALUES ";

    // From BEGIN to COMMIT the block is one unit with one outcome, whatever the number of
    // statements in it. Its row count is that of the INSERT, as BEGIN and COMMIT change no rows.
    const auto committed = script("BEGIN;\n" + ins + "(1, 10);\nCOMMIT");
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0].sql, "BEGIN;\n" + ins + "(1, 10);\nCOMMIT");
    ASSERT_TRUE(committed[0].result);
    EXPECT_EQ(committed[0].result->rows_affected, 1u);

    // The rows of a SELECT win over a later count.
    const auto kept = script("BEGIN; SELECT n FROM " + table_ + "; UPDATE " + table_ + " SET n = 11; COMMIT");
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_TRUE(kept[0].result);
    ASSERT_EQ(kept[0].result->rows.size(), 1u);
    EXPECT_EQ(kept[0].result->rows[0][0], "10");

    // A failing statement rolls the whole block back on its own connection, and the
    // statements after the block do not run.
    const auto failed = script("BEGIN; " + ins + "(2, 20); " + ins + "(1, 0); COMMIT; " + ins + "(3, 30)");
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_FALSE(failed[0].result);
    EXPECT_TRUE(failed[0].result.error().starts_with("Transaction rolled back: "))
        << failed[0].result.error();
    EXPECT_EQ(count_rows(), "1");

    // The complete statement before the open block still runs and has its outcome. The block's
    // label is rebuilt from its statements joined by a semicolon and a line break, so it differs
    // from the source, which has a space there. Row 4 must not be in the table afterwards.
    const auto open = script("SELECT 1; BEGIN; " + ins + "(4, 40)");
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[1].sql, "BEGIN;\n" + ins + "(4, 40)");
    ASSERT_FALSE(open[1].result);
    EXPECT_EQ(open[1].result.error(), "Transaction not terminated: add COMMIT or ROLLBACK");
    EXPECT_EQ(count_rows(), "1");
}

TEST_P(ScriptTest, RowLimitAppliesOnceToTheBlockResult) {
    // PostgreSQL makes the rows with a function, MariaDB with its built-in sequence tables, so no
    // table has to be filled. The braces take the number of rows; `fmt::runtime` is needed because
    // the format string is chosen at run time.
    const std::string series = GetParam() == DbType::Postgres ? "SELECT g FROM generate_series(1, {}) AS g"
                                                              : "SELECT seq FROM seq_1_to_{}";
    // Both sides of the limit of 1000 are tried. 5000 rows are cut to 1000 and marked as
    // truncated; exactly 1000 rows are all kept and must not be marked, so reaching the limit is
    // not enough to set the flag.
    for (const auto& [rows, truncated] : {std::pair{5000, true}, std::pair{1000, false}}) {
        const std::string select = fmt::format(fmt::runtime(series), rows);
        const auto block = script("BEGIN; " + select + "; COMMIT", 1000);
        ASSERT_EQ(block.size(), 1u);
        ASSERT_TRUE(block[0].result) << block[0].result.error();
        EXPECT_EQ(block[0].result->rows.size(), 1000u) << rows;
        EXPECT_EQ(block[0].result->truncated, truncated) << rows;
    }
}

TEST_P(ScriptTest, StatementAtCursor) {
    // A text of blanks has no statement under the cursor. This comes back as an error value of
    // `run_script`, which `cursor_query_error_text` turns into the words shown to the user.
    auto outcome = run_script(std::nullopt, sql::statements_at_cursor("   ", 0), *connection_, {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(cursor_query_error_text(outcome.error()), "No query at cursor position");

    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY)");
    // The block is built by hand, so this checks the running of a block apart from the search for
    // it at the cursor. BEGIN and COMMIT count as statements, which makes three.
    const sql::cursor::Block block{{"BEGIN", "INSERT INTO " + table_ + " VALUES (1)", "COMMIT"}};
    auto ran = run_script(std::nullopt, block, *connection_, {});
    ASSERT_TRUE(ran);
    const auto* counted = std::get_if<script::Block>(&*ran);
    ASSERT_NE(counted, nullptr);
    EXPECT_EQ(counted->statement_count, 3u);

    // Unlike `run_script`, this call packs the error into an outcome under the label given by the
    // caller, so the result can be listed beside those of a script.
    const auto packed = execute_sql_text(std::nullopt, *connection_, sql::cursor::Unclosed{}, "label", {});
    EXPECT_EQ(packed.sql, "label");
    ASSERT_FALSE(packed.result);
    EXPECT_EQ(packed.result.error(), "Transaction not terminated: add COMMIT or ROLLBACK");
}

// A PostgreSQL script with a SQL-standard function body and a rule with two actions: each
// reaches the server whole, semicolons inside included.
TEST_P(ScriptTest, RoutineBodiesAndRuleActionsRunWhole) {
    if (GetParam() != DbType::Postgres) {
        GTEST_SKIP() << "BEGIN ATOMIC bodies and rules are PostgreSQL's";
    }
    const std::string fn = "ops1_atomic_" + suffix();
    const std::string log = "ops1_log_" + suffix();
    // The text holds seven units: two tables, the function, the rule, the INSERT and two SELECTs.
    // Cutting at each semicolon would break the function's body after its INSERT and the rule
    // between its two actions.
    const auto outcomes = script(
        "CREATE TABLE " + table_ + " (v INT);\nCREATE TABLE " + log + " (v INT);\n"
        "CREATE FUNCTION " + fn + "(a INT) RETURNS INT LANGUAGE sql\nBEGIN ATOMIC\n  INSERT INTO " + log +
        " VALUES (a);\n  SELECT a * 2;\nEND;\n"
        "CREATE RULE ops1_rule AS ON INSERT TO " + table_ + " DO ALSO (INSERT INTO " + log +
        " VALUES (NEW.v); INSERT INTO " + log + " VALUES (NEW.v + 1));\n"
        "INSERT INTO " + table_ + " VALUES (10);\nSELECT " + fn + "(4);\nSELECT count(*) FROM " + log);
    // The clean-up stands before the checks, because a failed ASSERT leaves the test at once. The
    // order matters too: PostgreSQL records that the function's body and the rule use the log
    // table and refuses to drop it while they exist. The function goes first, then the table that
    // carries the rule, then the log.
    run("DROP FUNCTION IF EXISTS " + fn + "(INT)");
    run("DROP TABLE IF EXISTS " + table_);
    run("DROP TABLE IF EXISTS " + log);
    ASSERT_EQ(outcomes.size(), 7u);
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome.result) << outcome.sql << ": " << outcome.result.error();
    }
    // The function returns 4 * 2 = 8 and logs the value 4. The rule has already logged 10 and 11
    // for the one inserted row, so the log holds three rows.
    EXPECT_EQ(outcomes[5].result->rows[0][0], "8");
    EXPECT_EQ(outcomes[6].result->rows[0][0], "3");
}

// The key of a script's one-table result is looked up on the script's own session: a
// PostgreSQL temporary table is found (MariaDB's catalogue lists none), and a connection
// of manual transaction mode (one physical connection, which the script holds) needs no
// second one.
TEST_P(ScriptTest, KeysOfAScriptsResultsAreLookedUpOnItsOwnSession) {
    const std::string temp = "ops1_keyed_" + suffix();
    // The temporary table is visible to the session that created it and to no other. A key look-up
    // on another connection would find no such table and leave `primary_key` empty.
    const auto keyed = GetParam() != DbType::Postgres ? std::vector<StatementOutcome>{} : script("CREATE TEMPORARY TABLE " + temp + " (id INT PRIMARY KEY, v INT NOT NULL);\nSELECT * FROM " + temp);
    if (GetParam() == DbType::Postgres) {
        ASSERT_EQ(keyed.size(), 2u);
        ASSERT_TRUE(keyed[1].result) << keyed[1].result.error();
        EXPECT_EQ(keyed[1].result->primary_key, std::vector<std::string>{"id"});
        ASSERT_EQ(keyed[1].result->columns.size(), 2u);
        // The NOT NULL of the second column must be found as well, so the column details depend on
        // the right session just as the key does.
        EXPECT_FALSE(keyed[1].result->columns[1].nullable);
    }

    run("CREATE TABLE " + table_ + " (code INT PRIMARY KEY)");
    auto manual = db::connect(db::ConnectCounter{}, config_, {}, runtime_);
    ASSERT_TRUE(manual) << manual.error().text;
    // The `SELECT 1` makes this a script of two units, with the session already in use when the
    // key of the second is looked up. The connection is closed before the checks so that a failed
    // ASSERT does not leave it open.
    const auto outcomes = run_sqlserver_script(std::nullopt, *manual, "SELECT 1;\nSELECT * FROM " + table_, {});
    db::close_connection(*manual);
    ASSERT_EQ(outcomes.size(), 2u);
    ASSERT_TRUE(outcomes[1].result) << outcomes[1].result.error();
    EXPECT_EQ(outcomes[1].result->primary_key, std::vector<std::string>{"code"});
}

// Two scripts at once on one pool, each keeping session state (a temporary table, a
// session variable) from its first statement to its last: a statement that lands on
// another pooled connection would not find them.
TEST_P(ScriptTest, AScriptKeepsOneSessionWhileOtherJobsRun) {
    const bool pg = GetParam() == DbType::Postgres;
    const auto pause = pg ? std::string("SELECT pg_sleep(0.03)") : std::string("SELECT SLEEP(0.03)");
    // The script's text depends on the id in three places: the temporary table's name, the session
    // setting, and the final SELECT that reads both back. State taken from the other script's
    // session would therefore show as a missing table or a wrong id.
    const auto text = [&](int id) {
        const std::string temp = fmt::format("ops1_temp_{}_{}", suffix(), id);
        std::string s = fmt::format("CREATE TEMPORARY TABLE {} (v INT);\n", temp);
        s += pg ? fmt::format("SET application_name = 'ops1_{}';\n", id)
                : fmt::format("SET @ops1 = {};\n", id);
        // The short pauses make the two scripts overlap and give a pool many chances to swap
        // connections between statements. Each round adds two statements, so a script has 1
        // CREATE, 1 SET, 12 from the rounds and 1 SELECT: the 15 outcomes expected below.
        for (int round = 0; round < 6; ++round) {
            s += pause + ";\n" + fmt::format("INSERT INTO {} VALUES ({});\n", temp, round);
        }
        s += pg ? fmt::format("SELECT COUNT(*), current_setting('application_name') FROM {}", temp)
                : fmt::format("SELECT COUNT(*), @ops1 FROM {}", temp);
        return s;
    };
    std::vector<StatementOutcome> first;
    std::vector<StatementOutcome> second;
    {
        // Each thread writes to its own vector. Both are joined when the inner block ends, so the
        // vectors are complete before the checks read them.
        std::jthread a([&] { first = script(text(1)); });
        std::jthread b([&] { second = script(text(2)); });
    }
    for (const auto& [outcomes, id] : {std::pair{&first, "1"}, std::pair{&second, "2"}}) {
        ASSERT_EQ(outcomes->size(), 15u);
        for (const auto& outcome : *outcomes) {
            ASSERT_TRUE(outcome.result) << outcome.sql << ": " << outcome.result.error();
        }
        const auto& last = *outcomes->back().result;
        EXPECT_EQ(last.rows[0][0], "6");
        // PostgreSQL gives back the whole application name, such as "ops1_1", while the MariaDB
        // variable holds the bare number.
        EXPECT_EQ(last.rows[0][1], pg ? std::string("ops1_") + id : std::string(id));
    }
}

// A session that reads backslashes in strings as escapes (set for the role or, here, by the
// client's environment) has its scripts cut where its server ends statements.
TEST(ScriptSessionDialect, PostgresWithoutStandardConformingStrings) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    auto parts = test::split_url(url);
    ASSERT_TRUE(parts) << parts.error();
    config::ConnectionConfig config;
    config.name = "ops-dialect";
    config.db_type = DbType::Postgres;
    config.host = parts->host;
    config.port = static_cast<std::uint16_t>(parts->port);
    config.username = parts->user;
    config.password = parts->password;
    config.database = parts->path;
    // The options are set just for the time of the connect and removed before the result is
    // checked. If they stayed, or if a failed ASSERT left the test in between, later tests in this
    // process would open their sessions with the same settings.
    ASSERT_EQ(::setenv("PGOPTIONS", "-c standard_conforming_strings=off -c escape_string_warning=off", 1), 0);
    base::Runtime runtime{0, 4};
    auto opened = db::connect(std::nullopt, config, {}, runtime);
    ::unsetenv("PGOPTIONS");
    ASSERT_TRUE(opened) << opened.error().text;
    // The connection itself reports how its session reads strings, and the splitting below has to
    // follow this and not a fixed rule for PostgreSQL.
    EXPECT_TRUE(opened->sql_dialect().backslash_strings);
    // The server receives 'x\'; y' and reads the backslash and quote as one quote inside the
    // string, whose value is x'; y. Under standard rules the string would end after the backslash
    // and the script would be cut at the first semicolon, inside what this server takes as text.
    const auto outcomes = run_sqlserver_script(std::nullopt, *opened, "SELECT 'x\\'; y'; SELECT 2", {});
    ASSERT_EQ(outcomes.size(), 2u);
    ASSERT_TRUE(outcomes[0].result) << outcomes[0].result.error();
    EXPECT_EQ(outcomes[0].result->rows[0][0], "x'; y");
    db::close_connection(*opened);
}

// This names the tests after the engine instead of numbering them. The engine name also becomes
// part of the fixture's table name, through the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, ScriptTest, ::testing::Values(DbType::Postgres, DbType::MySQL),
                         [](const ::testing::TestParamInfo<DbType>& p) {
                             return p.param == DbType::Postgres ? "Postgres" : "MySql";
                         });

TEST(ScriptEngines, NoSqlConnectionsRunNothing) {
    // The connection is built directly, with no server behind it, so the refusal has to come
    // before any traffic.
    const DbConnection mongo(DbConnection::Mongo{});
    const auto outcomes = run_sqlserver_script(std::nullopt, mongo, "SELECT 1;\nSELECT 2", {});
    // The text is not split for such a connection: two statements give one outcome, labelled with
    // the whole text and with no time spent.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].sql, "SELECT 1;\nSELECT 2");
    EXPECT_EQ(outcomes[0].elapsed_ms, 0u);
    EXPECT_EQ(outcomes[0].result.error(), "Opération SQL indisponible pour MongoDB");

    const DbConnection redis(DbConnection::Redis{});
    // Both an unclosed block and an empty statement give the error about the engine. An unclosed
    // block has an error of its own on SQL connections, so the engine must be checked before the
    // kind of query.
    for (const sql::CursorStatements& query :
         {sql::CursorStatements{sql::cursor::Unclosed{}}, sql::CursorStatements{sql::cursor::Single{""}}}) {
        auto outcome = run_script(std::nullopt, query, redis, {});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(cursor_query_error_text(outcome.error()), "Opération SQL indisponible pour Redis");
    }
    const auto batch = run_tsql_batches(std::nullopt, sql::GoBatch{"SELECT 1", 1}, redis, redis, true, {});
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].result.error(), "T-SQL batches need SQL Server");
}

// A block on SQLite: temporary state lives in the block's one connection, and a failure
// is rolled back there.
TEST(ScriptEngines, SqliteBlockRollsBackOnItsConnection) {
    const auto dir = std::filesystem::temp_directory_path() / ("ql-ops1-" + suffix());
    std::filesystem::create_directories(dir);
    config::ConnectionConfig config;
    config.db_type = DbType::SQLite;
    // The mode `rwc` lets SQLite create the file when it does not exist yet, as is the case in the
    // fresh directory.
    config.database = (dir / "script.db").string() + "?mode=rwc";
    base::Runtime runtime{0, 4};
    auto opened = db::connect(std::nullopt, config, {}, runtime);
    ASSERT_TRUE(opened) << opened.error().text;
    // The CREATE TABLE is a unit outside the block and stays done. The second INSERT repeats the
    // key and fails the block, so the first row is undone too: the table exists afterwards and is
    // empty.
    const auto outcomes = run_sqlserver_script(
        std::nullopt, *opened,
        "CREATE TABLE t (id INTEGER PRIMARY KEY); BEGIN; INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); "
        "COMMIT",
        {});
    ASSERT_EQ(outcomes.size(), 2u);
    ASSERT_FALSE(outcomes[1].result);
    EXPECT_TRUE(outcomes[1].result.error().starts_with("Transaction rolled back: "))
        << outcomes[1].result.error();
    auto count = db::execute_query(std::nullopt, *opened, "SELECT COUNT(*) FROM t", {});
    ASSERT_TRUE(count);
    EXPECT_EQ(count->rows[0][0], "0");
    // The connection is closed before the directory is removed, so that the database file is no
    // longer open.
    db::close_connection(*opened);
    std::filesystem::remove_all(dir);
}

// ---- SQL Server, against the scripted TDS peer ----

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each entry pairs the text of a request with the tokens sent in reply, so a change in what the
// engine sends, even a space, needs the same change here. `OPEN_AT_END` is no JSON; `start_peer`
// puts a number there before parsing. The plain ROLLBACK stands twice: the entry with "times" 1
// announces the end of a transaction, the other one just reports success. The lines given in the
// errors count from the start of the batch, as a server would count them.
constexpr const char* TSQL_SCENARIO = R"json({
  "server": {"name": "quietpeer", "version": "16.0.1000", "database": "master"},
  "login": {"user": "tester", "password": "Pw-ops1-peer"},
  "queries": [
    {"kind": "batch", "match": "SELECT 1 AS a;\nDECLARE @x int;\nSELECT @x = 5;\nSELECT 2 AS b", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "a", "type": "int"}]},
      {"token": "ROW", "values": [1]},
      {"token": "DONE", "status": ["more", "count"], "curcmd": 193, "count": 1},
      {"token": "DONE", "status": ["more"], "curcmd": 193},
      {"token": "COLMETADATA", "columns": [{"name": "b", "type": "int"}]},
      {"token": "ROW", "values": [2]},
      {"token": "DONE", "status": ["count"], "curcmd": 193, "count": 1}
    ]},
    {"kind": "batch", "match": "IF 1 = 1 SELECT 7 AS c", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "c", "type": "int"}]},
      {"token": "ROW", "values": [7]},
      {"token": "DONE", "status": ["count"], "curcmd": 193, "count": 1}
    ]},
    {"kind": "batch", "match": "SELECT CAST(@@OPTIONS & 16384 AS int)", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "", "type": "int"}]},
      {"token": "ROW", "values": [0]},
      {"token": "DONE", "status": ["count"], "curcmd": 193, "count": 1}
    ]},
    {"kind": "batch", "match": "SET XACT_ABORT ON; BEGIN TRAN\nSELECT 1 AS d\nSELECT bad", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "d", "type": "int"}]},
      {"token": "ROW", "values": [1]},
      {"token": "DONE", "status": ["more", "count"], "curcmd": 193, "count": 1},
      {"token": "ERROR", "number": 207, "state": 1, "class": 16, "message": "Invalid column name 'bad'.",
       "server": "quietpeer", "procedure": "", "line": 3},
      {"token": "DONE", "status": ["error"], "curcmd": 193}
    ]},
    {"kind": "batch", "match": "BEGIN TRAN\nSELECT bad", "reply": [
      {"token": "ERROR", "number": 207, "state": 1, "class": 16, "message": "Invalid column name 'bad'.",
       "server": "quietpeer", "procedure": "", "line": 2},
      {"token": "DONE", "status": ["error"], "curcmd": 193}
    ]},
    {"kind": "batch", "match": "IF @@TRANCOUNT > 0 ROLLBACK;SET XACT_ABORT OFF;", "reply": [
      {"token": "DONE", "status": [], "curcmd": 193}
    ]},
    {"kind": "batch", "match": "SET XACT_ABORT OFF;", "reply": [
      {"token": "DONE", "status": [], "curcmd": 193}
    ]},
    {"kind": "batch", "match": "SET XACT_ABORT ON; BEGIN TRAN\nSELECT 5 AS e", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "e", "type": "int"}]},
      {"token": "ROW", "values": [5]},
      {"token": "DONE", "status": ["count"], "curcmd": 193, "count": 1}
    ]},
    {"kind": "batch", "match": "SELECT 8 AS slow", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "slow", "type": "int"}]},
      {"token": "ROWS", "count": 3, "values": ["$i"], "delay_ms": 100},
      {"token": "DONE", "status": ["count"], "curcmd": 193, "count": 3}
    ]},
    {"kind": "batch", "match": "SELECT 9 AS after", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "after", "type": "int"}]},
      {"token": "ROW", "values": [9]},
      {"token": "DONE", "status": ["count"], "curcmd": 193, "count": 1}
    ]},
    {"kind": "batch", "match": "SELECT 10 AS other", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "other", "type": "int"}]},
      {"token": "ROW", "values": [10]},
      {"token": "DONE", "status": ["count"], "curcmd": 193, "count": 1}
    ]},
    {"kind": "batch", "match": "SET XACT_ABORT ON; BEGIN TRAN\nINSERT INTO t VALUES (1)", "reply": [
      {"token": "ENVCHANGE", "type": "begin_tran", "value": "0700000000000001"},
      {"token": "DONE", "status": ["count"], "curcmd": 195, "count": 1}
    ]},
    {"match": "INSERT INTO t VALUES (2)", "reply": [
      {"token": "DONE", "status": ["count"], "curcmd": 195, "count": 1}
    ]},
    {"kind": "batch", "match": "SELECT bad", "reply": [
      {"token": "ERROR", "number": 207, "state": 1, "class": 16, "message": "Invalid column name 'bad'.",
       "server": "quietpeer", "procedure": "", "line": 1},
      {"token": "DONE", "status": ["error"], "curcmd": 193}
    ]},
    {"kind": "batch", "match": "IF @@TRANCOUNT > 0 ROLLBACK;", "times": 1, "reply": [
      {"token": "ENVCHANGE", "type": "rollback_tran", "value": "0700000000000001"},
      {"token": "DONE", "status": [], "curcmd": 193}
    ]},
    {"kind": "batch", "match": "IF @@TRANCOUNT > 0 ROLLBACK;", "reply": [
      {"token": "DONE", "status": [], "curcmd": 193}
    ]},
    {"kind": "batch", "match": "IF @@TRANCOUNT > 0 BEGIN ROLLBACK; SELECT 1 END ELSE SELECT 0", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "", "type": "int"}]},
      {"token": "ROW", "values": [OPEN_AT_END]},
      {"token": "DONE", "status": ["count"], "curcmd": 193, "count": 1}
    ]}
  ]
})json";

// One peer process per test; the test reads the batches it sent from the peer's log.
class TsqlScriptTest : public ::testing::Test {
protected:
    // What the peer answers to the end-of-script check: 1 when a transaction was left open.
    virtual int open_at_end() const { return 0; }

    // The 11 is the length of `OPEN_AT_END`, and the first occurrence is replaced by 0 or 1.
    // Should the word vanish from the scenario, `find` gives npos and `replace` throws. The call
    // to `open_at_end` reaches a derived fixture's override because it runs from SetUp, not from a
    // constructor.
    void start_peer() {
        std::string scenario = TSQL_SCENARIO;
        scenario.replace(scenario.find("OPEN_AT_END"), 11, std::to_string(open_at_end()));
        peer_.emplace(test::TdsPeerProcess::Scenario{nlohmann::json::parse(scenario)});
    }
    void TearDown() override {
        // The connection goes first, while the peer process is still there to talk to.
        connection_.reset();
        peer_.reset();
    }

    void SetUp() override {
        start_peer();
        ASSERT_NE(peer_->port(), 0) << "the TDS peer did not start";
        config::ConnectionConfig config;
        config.name = "ops-tsql";
        config.db_type = DbType::SQLServer;
        config.host = "127.0.0.1";
        config.port = peer_->port();
        config.username = "tester";
        config.password = "Pw-ops1-peer";
        auto opened = db::connect(std::nullopt, config, {}, runtime_);
        ASSERT_TRUE(opened) << opened.error().text;
        connection_.emplace(std::move(*opened));
        // Connecting may send batches of its own. The number seen so far is kept so that
        // `new_batches` returns what the test itself caused; a test can set it again to start a
        // new section.
        seen_ = batches().size();
    }

    // Texts of the batches the peer received, in order.
    std::vector<std::string> batches() const {
        std::vector<std::string> out;
        for (const auto& record : peer_->records("batch")) {
            out.push_back(record.value("text", ""));
        }
        return out;
    }
    std::vector<std::string> new_batches() const {
        auto all = batches();
        // The start is held to the size of the list, so a log shorter than the mark gives an empty
        // list and not an invalid range.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end()};
    }

    std::optional<test::TdsPeerProcess> peer_;
    base::Runtime runtime_{0, 8};
    std::optional<DbConnection> connection_;
    std::size_t seen_ = 0;
};

// The check rolls back and answers 1 when a transaction is open, otherwise it answers 0. The text
// must stay the same as the last entry of the scenario, or the peer has no reply for it.
constexpr const char* END_CHECK = "IF @@TRANCOUNT > 0 BEGIN ROLLBACK; SELECT 1 END ELSE SELECT 0";

class TsqlOpenAtEndTest : public TsqlScriptTest {
protected:
    int open_at_end() const override { return 1; }
};

TEST_F(TsqlOpenAtEndTest, OpenTransactionAtTheEndIsRolledBackAndReported) {
    // The batch begins a transaction and never ends it. Its SELECT still succeeds and keeps its
    // outcome; the problem is reported in a second one with an empty label, because no statement
    // of the script stands for it.
    const auto outcomes = run_sqlserver_script(std::nullopt, *connection_, "BEGIN TRAN\nSELECT 5 AS e", {});
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].result);
    ASSERT_FALSE(outcomes[1].result);
    EXPECT_EQ(
        outcomes[1].result.error(),
        "Transaction non terminée à la fin du script : elle a été annulée (ajoutez COMMIT ou ROLLBACK)");
    EXPECT_EQ(outcomes[1].sql, "");
    EXPECT_EQ(outcomes[1].elapsed_ms, 0u);
    // The session's XACT_ABORT setting is asked for first, and the peer answers 0, so it is
    // switched off again after the batch. The wrapper is put on the same line as BEGIN TRAN, which
    // leaves the server's line numbers as they are in the script. The end check comes last, after
    // the setting is restored.
    EXPECT_EQ(new_batches(), (std::vector<std::string>{"SELECT CAST(@@OPTIONS & 16384 AS int)",
                                                       "SET XACT_ABORT ON; BEGIN TRAN\nSELECT 5 AS e",
                                                       "SET XACT_ABORT OFF;", END_CHECK}));
}

TEST_F(TsqlScriptTest, ResultsAreLabelledWithTheirSelects) {
    // Separators with nothing between them make no batch, in either case of letters and also with
    // a repeat count.
    EXPECT_TRUE(run_sqlserver_script(std::nullopt, *connection_, "\n  \nGO\ngo 3\n", {}).empty());
    EXPECT_TRUE(new_batches().empty()) << "a script without batches sends nothing";

    // The batch has three SELECTs but two results, because `SELECT @x = 5` assigns a value and
    // returns no rows. Labels given by simple counting would put the assignment on the second
    // result; it must be passed over so that `SELECT 2 AS b` gets its own.
    const std::string labelled = "SELECT 1 AS a;\nDECLARE @x int;\nSELECT @x = 5;\nSELECT 2 AS b";
    const auto outcomes =
        run_sqlserver_script(std::nullopt, *connection_, labelled + "\nGO\nIF 1 = 1 SELECT 7 AS c\n", {});
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].sql, "SELECT 1 AS a");
    EXPECT_EQ(outcomes[1].sql, "SELECT 2 AS b");
    EXPECT_EQ(outcomes[2].sql, "IF 1 = 1 SELECT 7 AS c")
        << "control flow: the whole batch labels its results";
    ASSERT_TRUE(outcomes[1].result);
    EXPECT_EQ(outcomes[1].result->rows[0][0], "2");
    EXPECT_EQ(outcomes[1].elapsed_ms, 0u) << "only a batch's first result carries its time";
    EXPECT_EQ(outcomes[1].result->execution_time_ms, 0u);
    // Neither batch begins a transaction, so there is no question about XACT_ABORT and no
    // wrapping. The end check is sent once for the script, not once per batch.
    EXPECT_EQ(new_batches(), (std::vector<std::string>{labelled, "IF 1 = 1 SELECT 7 AS c", END_CHECK}));
}

TEST_F(TsqlScriptTest, FailedWrappedBatchIsRolledBackAndNamesTheScriptLine) {
    const std::string script =
        "SELECT 1 AS a;\nDECLARE @x int;\nSELECT @x = 5;\nSELECT 2 AS b\nGO\n\n"
        "BEGIN TRAN\nSELECT 1 AS d\nSELECT bad\nGO\nSELECT 9 AS after";
    const auto outcomes = run_sqlserver_script(std::nullopt, *connection_, script, {});
    // The first batch gives two outcomes and the failed one gives a single outcome labelled with
    // the whole batch, though its first SELECT had already returned a row. The label shows the
    // user's text, without the wrapper that was sent.
    ASSERT_EQ(outcomes.size(), 3u);
    ASSERT_FALSE(outcomes[2].result);
    // The error is on line 3 of a batch that starts on line 7.
    EXPECT_EQ(outcomes[2].result.error(), "Invalid column name 'bad'. (ligne 9 du script)");
    EXPECT_EQ(outcomes[2].sql, "BEGIN TRAN\nSELECT 1 AS d\nSELECT bad");
    const auto sent = new_batches();
    ASSERT_EQ(sent.size(), 4u) << "no later batch, no end-of-script check";
    EXPECT_EQ(sent[1], "SELECT CAST(@@OPTIONS & 16384 AS int)");
    EXPECT_EQ(sent[2], "SET XACT_ABORT ON; BEGIN TRAN\nSELECT 1 AS d\nSELECT bad");
    // Rolling back and restoring the setting travel together in one batch, so the session is left
    // with neither an open transaction nor the changed setting.
    EXPECT_EQ(sent[3], "IF @@TRANCOUNT > 0 ROLLBACK;SET XACT_ABORT OFF;");

    // Without automatic transaction handling: no wrapping and no clean-up.
    const sql::GoBatch manual{"BEGIN TRAN\nSELECT bad", 4};
    seen_ = batches().size();
    const auto plain = run_tsql_batches(std::nullopt, manual, *connection_, *connection_, false, {});
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].result.error(), "Invalid column name 'bad'. (ligne 5 du script)");
    EXPECT_EQ(new_batches(), std::vector<std::string>{"BEGIN TRAN\nSELECT bad"});
}

// A later batch that fails says which one it was and what became of those before it: a
// transaction that an earlier batch began (the server announced it) ended with the
// failure's rollback; batches run outside one stay done.
TEST_F(TsqlScriptTest, AFailedLaterBatchSaysWhatBecameOfTheEarlierOnes) {
    const auto in_transaction = run_whole_script(
        std::nullopt, *connection_, "BEGIN TRAN\nINSERT INTO t VALUES (1)\nGO\nINSERT INTO t VALUES (2)\nGO\nSELECT bad", {});
    ASSERT_TRUE(in_transaction.failure);
    EXPECT_EQ(in_transaction.failure->unit, ScriptFailure::Unit::Batch);
    // Positions count from 1. `rolled_back_from` names the first batch whose work was undone, here
    // batch 1 with its BEGIN TRAN; 0, as in the case without a transaction below, means that no
    // earlier batch was undone.
    EXPECT_EQ(in_transaction.failure->position, 3u);
    EXPECT_EQ(in_transaction.failure->count, 3u);
    EXPECT_EQ(in_transaction.failure->rolled_back_from, 1u);
    ASSERT_FALSE(in_transaction.outcomes.empty());
    EXPECT_FALSE(in_transaction.outcomes.back().result);
    // The second batch went inside the transaction the first one began.
    const auto records = peer_->records("batch");
    bool inside = false;
    for (const auto& record : records) {
        if (record.value("text", "") == "INSERT INTO t VALUES (2)") {
            inside = record.value("transaction", "") == "0700000000000001";
        }
    }
    for (const auto& record : peer_->records("rpc")) {
        inside = inside || record.value("transaction", "") == "0700000000000001";
    }
    EXPECT_TRUE(inside);

    const auto outside = run_whole_script(std::nullopt, *connection_, "INSERT INTO t VALUES (2)\nGO\nSELECT bad", {});
    ASSERT_TRUE(outside.failure);
    EXPECT_EQ(outside.failure->position, 2u);
    EXPECT_EQ(outside.failure->count, 2u);
    EXPECT_EQ(outside.failure->rolled_back_from, 0u);

    const auto first = run_whole_script(std::nullopt, *connection_, "SELECT bad\nGO\nSELECT 9 AS after", {});
    ASSERT_TRUE(first.failure);
    // The count of 2 includes the batch that never ran: it is the number of batches in the script,
    // not of those sent.
    EXPECT_EQ(first.failure->position, 1u);
    EXPECT_EQ(first.failure->count, 2u);
    EXPECT_TRUE(run_whole_script(std::nullopt, *connection_, "SELECT 9 AS after", {}).failure == std::nullopt);
}

// Another job that asks for the session while the script runs gets it only after the
// script's last batch and its end-of-script check.
TEST_F(TsqlScriptTest, TheScriptHoldsTheSessionToItsEnd) {
    std::vector<StatementOutcome> outcomes;
    std::jthread script([&] {
        outcomes =
            run_sqlserver_script(std::nullopt, *connection_, "SELECT 8 AS slow\nGO\nSELECT 9 AS after", {});
    });
    // The peer spaces out the rows of the first batch, so after this pause the script should
    // already hold the session while its reply is still coming in. The other job then has to wait
    // for it.
    std::this_thread::sleep_for(100ms);
    auto other = db::execute_query(std::nullopt, *connection_, "SELECT 10 AS other", {});
    // The thread writes `outcomes`, so it has to be joined before they are read.
    script.join();
    ASSERT_TRUE(other) << other.error().text;
    ASSERT_EQ(outcomes.size(), 2u);
    // The peer logs batches in the order they arrive. The other job's SELECT stands last, after
    // the end check, though it was asked for while the first batch was running.
    EXPECT_EQ(new_batches(), (std::vector<std::string>{"SELECT 8 AS slow", "SELECT 9 AS after", END_CHECK,
                                                       "SELECT 10 AS other"}));
}

}  // namespace
}  // namespace ql::engine::ops
