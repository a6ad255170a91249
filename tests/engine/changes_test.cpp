// Editing rows on PostgreSQL, MariaDB and SQLite. Applying sets of row changes as one
// transaction: counts checked per statement, all-or-nothing outcomes, connections closed
// rather than given back when their transaction may still be open, exact round trips of
// hostile cell values whatever the server's string settings. And the table knowledge
// that makes a result editable: nullability, key flags and the primary key.
#include "engine/db/changes.hpp"
#include "engine/db/primary_key.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/marks.hpp"
#include "engine/ops/rows.hpp"
#include "engine/sql/builders.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::engine::db {
namespace {

using namespace std::chrono_literals;
using config::DbType;
using Rows = std::vector<std::vector<std::string>>;
using Expected = std::vector<std::optional<std::uint64_t>>;

const char* engine_label(DbType type) {
    switch (type) {
        case DbType::Postgres:
            return "Postgres";
        case DbType::MySQL:
            return "MySql";
        default:
            return "Sqlite";
    }
}

// One engine's open connection and a table name of this test's own, dropped at the end.
class EngineTest : public ::testing::Test {
protected:
    virtual DbType type() const = 0;
    virtual bool dedicated() const { return false; }

    void SetUp() override {
        config::ConnectionConfig config;
        config.name = "changes-test";
        config.db_type = type();
        if (type() == DbType::SQLite) {
            dir_ = std::filesystem::temp_directory_path() / ("ql-changes-" + std::to_string(::getpid()));
            std::filesystem::create_directories(dir_);
            config.database = (dir_ / "changes.db").string() + "?mode=rwc";
        } else {
            std::string url;
            if (type() == DbType::Postgres) {
                QL_REQUIRE_SERVER_ENV(found, "QL_TEST_PG_URL");
                url = found;
            } else {
                QL_REQUIRE_SERVER_ENV(found, "QL_TEST_MYSQL_URL");
                url = found;
            }
            auto parts = test::split_url(url);
            ASSERT_TRUE(parts) << parts.error();
            config.host = parts->host;
            config.port = static_cast<std::uint16_t>(parts->port);
            config.username = parts->user;
            config.password = parts->password;
            config.database = parts->path;
            database_ = parts->path;
        }
        // A dedicated single connection keeps session settings between statements.
        auto opened = connect(dedicated() ? std::optional<ConnectCounter>(ConnectCounter{}) : std::nullopt,
                              config, {}, runtime_);
        ASSERT_TRUE(opened) << opened.error().text;
        connection_.emplace(std::move(*opened));
        // Parallel runs of the suite share the servers: one table per test and engine, its
        // name short enough for every server (the test's initials, then its parameter).
        table_ = "chg_";
        const std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const auto slash = test_name.find('/');
        for (std::size_t i = 0; i < test_name.size(); ++i) {
            const auto c = static_cast<unsigned char>(test_name[i]);
            if (i > slash && slash != std::string::npos) {
                table_ += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
            } else if (std::isupper(c) || c == '/') {
                table_ += c == '/' ? '_' : static_cast<char>(std::tolower(c));
            }
        }
        run("DROP TABLE IF EXISTS " + table_);
    }

    void TearDown() override {
        if (connection_) {
            (void)execute_query(std::nullopt, *connection_, "DROP TABLE IF EXISTS " + table_, {});
            close_connection(std::move(*connection_));
        }
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    const DbConnection& connection() const { return *connection_; }

    void run(const std::string& sql) {
        auto result = execute_query(std::nullopt, *connection_, sql, {});
        ASSERT_TRUE(result) << sql << ": " << result.error().text;
    }

    Rows rows(const std::string& sql) {
        auto result = execute_query(std::nullopt, *connection_, sql, {});
        EXPECT_TRUE(result) << sql << ": " << result.error().text;
        Rows out;
        if (result) {
            for (const records::RowView row : result->rows) {
                out.emplace_back(row.begin(), row.end());
            }
        }
        return out;
    }

    // A table of integer keys 1..3 with a text value each ("one", "two", "three").
    void make_numbered_table() {
        run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, v VARCHAR(40), grp INT)");
        run("INSERT INTO " + table_ + " (id, v, grp) VALUES (1, 'one', 7), (2, 'two', 7), (3, 'three', 7)");
    }
    Rows numbered_rows() { return rows("SELECT id, v FROM " + table_ + " ORDER BY id"); }

    std::expected<std::uint64_t, DbError> apply(const std::vector<ChangeStatement>& statements,
                                                const Expected& expected, std::stop_token stop = {}) {
        return apply_row_changes(*connection_, statements, expected, std::move(stop));
    }

    // The pool behind the connection, to see whether a connection came back to it.
    template <typename Payload>
    auto& pool_of() const {
        return *std::get<Payload>(connection_->payload()).pool;
    }
    std::size_t pool_size() const {
        switch (type()) {
            case DbType::Postgres:
                return pool_of<DbConnection::Postgres>().size();
            case DbType::MySQL:
                return pool_of<DbConnection::MySql>().size();
            default:
                return pool_of<DbConnection::Sqlite>().size();
        }
    }

    base::Runtime runtime_{0, 4};
    std::optional<DbConnection> connection_;
    std::filesystem::path dir_;
    std::string database_;  // of the server's URL
    std::string table_;
};

class ChangeSetTest : public EngineTest, public ::testing::WithParamInterface<DbType> {
protected:
    DbType type() const override { return GetParam(); }
};

const Rows untouched{{"1", "one"}, {"2", "two"}, {"3", "three"}};

TEST_P(ChangeSetTest, CommitsEveryStatementAndSumsTheirCounts) {
    make_numbered_table();
    // The third statement lies beyond the expected counts: it runs unchecked.
    auto total = apply({"UPDATE " + table_ + " SET v = 'uno' WHERE id = 1",
                        "INSERT INTO " + table_ + " (id, v, grp) VALUES (4, 'four', 8)",
                        "UPDATE " + table_ + " SET v = 'seven' WHERE grp = 7 AND id > 1"},
                       {1, std::nullopt});
    ASSERT_TRUE(total) << total.error().text;
    EXPECT_EQ(*total, 4u);
    EXPECT_EQ(numbered_rows(), (Rows{{"1", "uno"}, {"2", "seven"}, {"3", "seven"}, {"4", "four"}}));

    auto empty = apply({}, {});
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_EQ(*empty, 0u);
    // Both sets gave their connection back.
    EXPECT_EQ(pool_size(), 1u);
}

TEST_P(ChangeSetTest, CountMismatchRollsBackTheWholeSet) {
    make_numbered_table();
    struct Case {
        std::string mismatching;
        std::string message;
    };
    const std::vector<Case> cases{
        {"UPDATE " + table_ + " SET v = 'x' WHERE id = 42",
         "La ligne n'a pas été trouvée ou n'est pas unique (0 ligne) —          modifications annulées"},
        {"DELETE FROM " + table_ + " WHERE grp = 7",
         "La ligne n'a pas été trouvée ou n'est pas unique (3 lignes) —          modifications annulées"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mismatching);
        auto outcome = apply({"INSERT INTO " + table_ + " (id, v, grp) VALUES (5, 'five', 9)",
                              "UPDATE " + table_ + " SET v = 'changed' WHERE id = 2", c.mismatching,
                              "UPDATE " + table_ + " SET v = 'after' WHERE id = 3"},
                             {std::nullopt, 1, 1, 1});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, c.message);
        EXPECT_EQ(numbered_rows(), untouched);
        // The rollback succeeded, so the connection went back to the pool.
        EXPECT_EQ(pool_size(), 1u);
    }
}

TEST_P(ChangeSetTest, ServerErrorRollsBackAndIsTheErrorGiven) {
    make_numbered_table();
    auto outcome = apply({"UPDATE " + table_ + " SET v = 'gone' WHERE id = 1",
                          "INSERT INTO " + table_ + " (id, v, grp) VALUES (2, 'duplicate', 7)"},
                         {1, std::nullopt});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().text.starts_with("error returned from database: ")) << outcome.error().text;
    EXPECT_EQ(numbered_rows(), untouched);
}

TEST_P(ChangeSetTest, StoppedSetClosesItsConnectionAndLeavesNothing) {
    make_numbered_table();
    const std::string sleep =
        type() == DbType::Postgres ? "SELECT pg_sleep(30)"
        : type() == DbType::MySQL
            ? "DO SLEEP(30)"
            : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
              "SELECT count(*) FROM c";
    std::stop_source stopper;
    std::jthread stop_soon([&stopper] {
        std::this_thread::sleep_for(300ms);
        stopper.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto outcome = apply({"UPDATE " + table_ + " SET v = 'gone' WHERE id = 1", sleep}, {1, std::nullopt},
                         stopper.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, FailureKind::Cancelled) << outcome.error().text;
    EXPECT_EQ(pool_size(), 0u);
    EXPECT_EQ(numbered_rows(), untouched);
}

// Sets far longer than the statements a connection sends ahead of their answers: all of
// a set takes effect, or, after a late count mismatch or server error, none of it, and
// the connection goes back to the pool ready for the next set.
TEST_P(ChangeSetTest, LongSetsTakeEffectWholeOrNotAtAll) {
    constexpr int ROWS = 1500;
    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, v VARCHAR(40))");
    std::string insert = "INSERT INTO " + table_ + " (id, v) VALUES ";
    for (int id = 1; id <= ROWS; ++id) {
        insert += (id > 1 ? ", (" : "(") + std::to_string(id) + ", 'start')";
    }
    run(insert);
    const auto updates = [&](const std::string& value) {
        std::vector<ChangeStatement> statements;
        for (int id = 1; id <= ROWS; ++id) {
            statements.emplace_back("UPDATE " + table_ + " SET v = '" + value +
                                    "' WHERE id = " + std::to_string(id));
        }
        return statements;
    };
    const auto count_of = [&](const std::string& value) {
        return rows("SELECT count(*) FROM " + table_ + " WHERE v = '" + value + "'");
    };
    const Expected one_each(ROWS, 1);

    auto total = apply(updates("first"), one_each);
    ASSERT_TRUE(total) << total.error().text;
    EXPECT_EQ(*total, static_cast<std::uint64_t>(ROWS));
    EXPECT_EQ(count_of("first"), (Rows{{std::to_string(ROWS)}}));

    auto missing = updates("second");
    missing[1200] = "UPDATE " + table_ + " SET v = 'second' WHERE id = 999999";
    auto mismatch = apply(missing, one_each);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text,
              "La ligne n'a pas été trouvée ou n'est pas unique (0 ligne) —          modifications annulées");
    EXPECT_EQ(count_of("first"), (Rows{{std::to_string(ROWS)}}));

    auto failing = updates("third");
    failing[1300] = "INSERT INTO " + table_ + " (id, v) VALUES (7, 'duplicate')";
    auto error = apply(failing, one_each);
    ASSERT_FALSE(error);
    EXPECT_TRUE(error.error().text.starts_with("error returned from database: ")) << error.error().text;
    EXPECT_EQ(count_of("first"), (Rows{{std::to_string(ROWS)}}));
    EXPECT_EQ(pool_size(), 1u);

    auto again = apply(updates("fourth"), one_each);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(count_of("fourth"), (Rows{{std::to_string(ROWS)}}));
}

// The grid's own sets: runs of one bound text with different values. A value the server
// refuses, a row that is not there and a text that does not parse, each late in a run,
// undo the whole set and are the error given.
TEST_P(ChangeSetTest, RunsOfOneBoundTextFailAtTheirOwnStatement) {
    constexpr int ROWS = 800;
    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, v VARCHAR(12), CONSTRAINT chk_" + table_ +
        " CHECK (v <> 'refused'))");
    std::string insert = "INSERT INTO " + table_ + " (id, v) VALUES ";
    for (int id = 1; id <= ROWS; ++id) {
        insert += (id > 1 ? ", (" : "(") + std::to_string(id) + ", 'start')";
    }
    run(insert);
    const std::vector<records::Column> columns{{"id", "integer", false, true},
                                               {"v", "varchar(12)", true, false}};
    const auto update = [&](int id, const std::string& value) -> ChangeStatement {
        return *sql::build_update_bound(table_, columns,
                                        std::vector<std::string>{std::to_string(id), "start"},
                                        std::vector<std::string>{std::to_string(id), value}, type());
    };
    const auto updates = [&](const std::string& value) {
        std::vector<ChangeStatement> statements;
        for (int id = 1; id <= ROWS; ++id) {
            statements.push_back(update(id, value + std::to_string(id % 10)));
        }
        return statements;
    };
    const auto changed_rows = [&] { return rows("SELECT count(*) FROM " + table_ + " WHERE v <> 'start'"); };
    const Expected one_each(ROWS, 1);

    auto bad_value = updates("a");
    bad_value[700] = update(701, "refused");
    auto refused = apply(bad_value, one_each);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("chk_"), std::string::npos) << refused.error().text;
    EXPECT_EQ(changed_rows(), (Rows{{"0"}}));

    auto missing = updates("b");
    missing[650] = update(ROWS + 50, "b");
    auto mismatch = apply(missing, one_each);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text,
              "La ligne n'a pas été trouvée ou n'est pas unique (0 ligne) —          modifications annulées");
    EXPECT_EQ(changed_rows(), (Rows{{"0"}}));

    auto unparsable = updates("c");
    for (int i = 600; i < 610; ++i) {
        auto& bound = std::get<sql::BoundStatement>(unparsable[static_cast<std::size_t>(i)]);
        bound.sql.replace(bound.sql.find(" WHERE "), 7, " WHERE WHERE ");
    }
    auto parse_error = apply(unparsable, one_each);
    ASSERT_FALSE(parse_error);
    EXPECT_NE(parse_error.error().text.find("syntax"), std::string::npos) << parse_error.error().text;
    EXPECT_EQ(changed_rows(), (Rows{{"0"}}));
    EXPECT_EQ(pool_size(), 1u);

    auto total = apply(updates("d"), one_each);
    ASSERT_TRUE(total) << total.error().text;
    EXPECT_EQ(*total, static_cast<std::uint64_t>(ROWS));
    EXPECT_EQ(rows("SELECT v FROM " + table_ + " WHERE id = 799"), (Rows{{"d9"}}));
}

// A binary cell shows as "0x…"; an edited or new one must reach the table as those bytes,
// not as the text of its digits (which PostgreSQL would even show back the same way).
TEST_P(ChangeSetTest, BinaryCellsEditedAsHexAreWrittenAsBytes) {
    const std::string blob = type() == DbType::Postgres ? "BYTEA" : type() == DbType::MySQL ? "VARBINARY(16)" : "BLOB";
    const std::string length = type() == DbType::Postgres ? "octet_length" : "length";
    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, b " + blob + ")");
    run("INSERT INTO " + table_ + " (id, b) VALUES (1, " +
        (type() == DbType::Postgres ? std::string("decode('00ff10', 'hex')") : std::string("X'00FF10'")) + ")");
    auto loaded = execute_query(std::nullopt, *connection_, "SELECT id, b FROM " + table_, {});
    ASSERT_TRUE(loaded) << loaded.error().text;
    ASSERT_EQ(loaded->rows[0][1], "0x00FF10");
    std::vector<records::Column> columns = loaded->columns;
    columns[0].is_primary_key = true;
    records::RowChanges changes;
    changes.updates.push_back({{"1", "0x00FF10"}, {"1", "0xDEADBEEF00"}});
    changes.inserts.push_back({std::string("2"), std::string("0x0102")});
    auto statements = ops::build_change_statements(type(), table_, columns, changes);
    ASSERT_TRUE(statements) << statements.error();
    auto applied = apply(statements->statements, statements->expected_rows);
    ASSERT_TRUE(applied) << applied.error().text;
    EXPECT_EQ(rows("SELECT id, b, " + length + "(b) FROM " + table_ + " ORDER BY id"),
              (Rows{{"1", "0xDEADBEEF00", "5"}, {"2", "0x0102", "2"}}));
    // The key of a row found by a binary cell: the predicate takes the bytes too.
    changes = {};
    changes.deletes.push_back({"2", "0x0102"});
    columns[0].is_primary_key = false;
    columns[1].is_primary_key = true;
    statements = ops::build_change_statements(type(), table_, columns, changes);
    ASSERT_TRUE(statements) << statements.error();
    applied = apply(statements->statements, statements->expected_rows);
    ASSERT_TRUE(applied) << applied.error().text;
    EXPECT_EQ(rows("SELECT id FROM " + table_ + " ORDER BY id"), (Rows{{"1"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, ChangeSetTest,
                         ::testing::Values(DbType::Postgres, DbType::MySQL, DbType::SQLite),
                         [](const auto& engine) { return engine_label(engine.param); });

class PostgresChangeSet : public EngineTest {
protected:
    DbType type() const override { return DbType::Postgres; }
};

// A failing COMMIT leaves the transaction's state unknown: the connection is closed.
TEST_F(PostgresChangeSet, FailingCommitClosesTheConnection) {
    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, v INT UNIQUE DEFERRABLE INITIALLY DEFERRED)");
    auto outcome = apply(
        {"INSERT INTO " + table_ + " VALUES (1, 5)", "INSERT INTO " + table_ + " VALUES (2, 5)"}, {1, 1});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().text.starts_with("error returned from database: duplicate key"))
        << outcome.error().text;
    EXPECT_EQ(pool_size(), 0u);
    EXPECT_EQ(rows("SELECT count(*) FROM " + table_), (Rows{{"0"}}));
}

// PostgreSQL text cannot hold NUL: the server refuses the value and the set is undone,
// never stored cut short.
TEST_F(PostgresChangeSet, NulInTextIsRefusedAndRollsBack) {
    make_numbered_table();
    const std::vector<records::Column> columns{{"id", "integer", false, true},
                                               {"v", "character varying(40)", true, false}};
    std::vector<ChangeStatement> statements{"UPDATE " + table_ + " SET v = 'first' WHERE id = 1"};
    statements.emplace_back(*sql::build_update_bound(table_, columns, std::vector<std::string>{"2", "two"},
                                                     std::vector<std::string>{"2", std::string("t\0o", 3)},
                                                     type()));
    auto outcome = apply(statements, {1, 1});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().text.starts_with("error returned from database: ")) << outcome.error().text;
    EXPECT_EQ(numbered_rows(), untouched);
}

// ---- Runs of like updates on PostgreSQL ------------------------------------------------

// A table of integer keys with a text value, a log table beside it, and the one-row
// UPDATEs of the grid. Every UPDATE of the table logs the client statement it ran under,
// so a test sees whether rows changed through the run's one statement or their own.
class PostgresUpdateRuns : public EngineTest {
protected:
    DbType type() const override { return DbType::Postgres; }

    void TearDown() override {
        if (connection_) {
            for (const std::string& sql :
                 {"DROP TABLE IF EXISTS " + table_ + " CASCADE", "DROP TABLE IF EXISTS " + log_ + " CASCADE",
                  "DROP FUNCTION IF EXISTS " + table_ + "_log_query() CASCADE",
                  "DROP FUNCTION IF EXISTS " + table_ + "_log_changed() CASCADE",
                  "DROP FUNCTION IF EXISTS " + table_ + "_sleep() CASCADE",
                  "DROP TYPE IF EXISTS " + table_ + "_mood CASCADE",
                  "DROP DOMAIN IF EXISTS " + table_ + "_pos CASCADE"}) {
                (void)execute_query(std::nullopt, *connection_, sql, {});
            }
        }
        EngineTest::TearDown();
    }

    // Rows 1..count holding 'v1'..'v<count>', `extra` column definitions after them, and
    // a row-level trigger that logs each updated row's statement.
    void make_logged_table(int count, const std::string& extra = {}) {
        log_ = table_ + "_log";
        run("DROP TABLE IF EXISTS " + log_);
        run("CREATE TABLE " + log_ + " (n SERIAL PRIMARY KEY, q TEXT)");
        run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, v TEXT" + extra + ")");
        run("INSERT INTO " + table_ + " (id, v) SELECT g, 'v' || g FROM generate_series(1, " + std::to_string(count) +
            ") g");
        run("CREATE OR REPLACE FUNCTION " + table_ + "_log_query() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "INSERT INTO " + log_ + " (q) VALUES (current_query()); RETURN NULL; END $$");
        run("CREATE TRIGGER " + table_ + "_each AFTER UPDATE ON " + table_ + " FOR EACH ROW EXECUTE FUNCTION " +
            table_ + "_log_query()");
    }

    // The grid's UPDATE of one column of row `id`.
    sql::BoundStatement update(int id, const std::string& value, const std::string& column = "v",
                               const std::string& type_name = "text", const std::string& key = "id") const {
        const std::vector<records::Column> columns{{key, "integer", false, true},
                                                   {column, type_name, true, false}};
        return *sql::build_update_bound(table_, columns, std::vector<std::string>{std::to_string(id), "\x01old"},
                                        std::vector<std::string>{std::to_string(id), value}, type());
    }

    // The log: how many rows changed, and how many of them through one statement for a run.
    std::pair<std::size_t, std::size_t> logged() {
        const Rows counts = rows("SELECT count(*), count(*) FILTER (WHERE q LIKE '%unnest%') FROM " + log_);
        return {std::stoul(counts.at(0).at(0)), std::stoul(counts.at(0).at(1))};
    }

    Rows values() { return rows("SELECT id, v FROM " + table_ + " ORDER BY id"); }
    Rows start_values(int count) {
        Rows out;
        for (int id = 1; id <= count; ++id) {
            out.push_back({std::to_string(id), "v" + std::to_string(id)});
        }
        return out;
    }

    std::string log_;
};

// Each typed column edited on every row goes as one statement (the server types the
// arrays; arrays of arrays do not exist, so an array column goes row by row) and reads
// back exactly as written, hostile texts, NULLs and large values included.
TEST_F(PostgresUpdateRuns, TypedRunsLandWholeWithExactValues) {
    constexpr int ROWS = 24;
    run("DROP TYPE IF EXISTS " + table_ + "_mood CASCADE");
    run("DROP DOMAIN IF EXISTS " + table_ + "_pos CASCADE");
    run("CREATE TYPE " + table_ + "_mood AS ENUM ('happy', 'sad', 'it''s ok')");
    run("CREATE DOMAIN " + table_ + "_pos AS INT CHECK (VALUE > 0)");
    make_logged_table(ROWS, ", num NUMERIC(12,3), ts TIMESTAMPTZ, doc JSONB, ints INT[], mood " + table_ +
                                "_mood, pos " + table_ + "_pos, bin BYTEA");
    const std::string null(base::NULL_MARK);
    const std::string large(150'000, 'x');
    struct Case {
        std::string column;
        std::string type_name;  // as the grid names it
        std::string read;       // the column read back as text
        std::vector<std::pair<std::string, std::string>> values;  // cell written, text read back
        bool one_statement;
    };
    const std::vector<Case> cases{
        {"v", "text", "v",
         {{"plain", "plain"},
          {"it's", "it's"},
          {"back\\slash\\", "back\\slash\\"},
          {"\"quoted\"", "\"quoted\""},
          {"{braces,and,commas}", "{braces,and,commas}"},
          {"NULL", "NULL"},
          {"", ""},
          {"  spaced  ", "  spaced  "},
          {"é ’ « » 😀", "é ’ « » 😀"},
          {"line\nfeed\ttab", "line\nfeed\ttab"},
          {null, null},
          {large, large}},
         true},
        {"num", "numeric", "num::text",
         {{" 42 ", "42.000"}, {"12345.6789", "12345.679"}, {"-7.25", "-7.250"}, {null, null}},
         true},
        {"ts", "timestamptz", "to_char(ts AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')",
         {{"2024-05-01 10:30:00+02", "2024-05-01 08:30:00.000000"},
          {"1999-12-31 23:59:59.999999+00", "1999-12-31 23:59:59.999999"},
          {"2030-01-01T00:00:00Z", "2030-01-01 00:00:00.000000"}},
         true},
        {"doc", "jsonb", "doc::text",
         {{R"({"b":1,"a":[1,"x\"y"]})", R"({"a": [1, "x\"y"], "b": 1})"}, {"null", "null"}, {"\"é\"", "\"é\""}},
         true},
        {"ints", "integer[]", "ints::text", {{"{1,2,3}", "{1,2,3}"}, {"{}", "{}"}, {"{NULL,4}", "{NULL,4}"}}, false},
        {"mood", table_ + "_mood", "mood::text", {{"sad", "sad"}, {"it's ok", "it's ok"}, {null, null}}, true},
        {"pos", table_ + "_pos", "pos::text", {{"7", "7"}, {"123456", "123456"}}, true},
        {"bin", "bytea", "bin::text", {{"0xDEADBEEF", "\\xdeadbeef"}, {"0x00FF10", "\\x00ff10"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        std::vector<ChangeStatement> statements;
        Rows expected;
        for (int id = 1; id <= ROWS; ++id) {
            const auto& [written, read] = c.values[static_cast<std::size_t>(id) % c.values.size()];
            statements.emplace_back(update(id, written, c.column, c.type_name));
            expected.push_back({std::to_string(id), read});
        }
        auto total = apply(statements, Expected(ROWS, 1));
        ASSERT_TRUE(total) << total.error().text;
        EXPECT_EQ(*total, static_cast<std::uint64_t>(ROWS));
        EXPECT_EQ(rows("SELECT id, " + c.read + " FROM " + table_ + " ORDER BY id"), expected);
        // The row trigger fired once a row either way.
        EXPECT_EQ(logged(), std::make_pair(std::size_t{ROWS}, c.one_statement ? std::size_t{ROWS} : 0));
        run("DELETE FROM " + log_);
    }
    EXPECT_EQ(pool_size(), 1u);
}

// Whatever the run's one statement would get wrong is undone to its save point and the
// run goes again as its own statements: the outcome is theirs, in the set's order.
TEST_F(PostgresUpdateRuns, RunsThatMissTheirRowsGetTheOutcomeOfTheirStatements) {
    constexpr int ROWS = 20;
    struct Case {
        std::string label;
        std::vector<std::pair<int, std::string>> changes;  // (key, value) of each update, in order
        std::optional<std::string> error;                   // the start of the set's error
        std::string key = "id";                             // the column the grid takes for the key
    };
    std::vector<std::pair<int, std::string>> each;
    for (int id = 1; id <= ROWS; ++id) {
        each.emplace_back(id, "new" + std::to_string(id));
    }
    const auto with = [&each](std::initializer_list<std::pair<std::size_t, std::pair<int, std::string>>> swaps) {
        auto changes = each;
        for (const auto& [at, change] : swaps) {
            changes[at] = change;
        }
        return changes;
    };
    const std::vector<Case> cases{
        {"key of no row", with({{13, {999, "lost"}}}),
         "La ligne n'a pas été trouvée ou n'est pas unique (0 ligne) —          modifications annulées"},
        {"value refused", with({{17, {18, "refused"}}}), "error returned from database: new row for relation"},
        {"row twice", with({{4, {6, "early"}}, {15, {6, "late"}}}), std::nullopt},
        {"row three times", with({{0, {3, "first"}}, {1, {3, "second"}}, {2, {3, "third"}}}), std::nullopt},
        // As many rows as updates, but key 19 finds two rows and the last key none.
        {"key of two rows and key of none", with({{19, {999, "none"}}}),
         "La ligne n'a pas été trouvée ou n'est pas unique (2 lignes) —          modifications annulées", "grp"},
    };
    make_logged_table(ROWS, ", grp INT, CHECK (v <> 'refused')");
    // grp is id, but for row 20, which shares 19 with row 19.
    run("UPDATE " + table_ + " SET grp = CASE WHEN id = 20 THEN 19 ELSE id END");
    run("DELETE FROM " + log_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<ChangeStatement> statements;
        std::map<int, std::string> model;
        for (const auto& row : start_values(ROWS)) {
            model[std::stoi(row[0])] = row[1];
        }
        for (const auto& [id, value] : c.changes) {
            statements.emplace_back(update(id, value, "v", "text", c.key));
            model[id] = value;
        }
        auto outcome = apply(statements, Expected(statements.size(), 1));
        if (c.error) {
            ASSERT_FALSE(outcome);
            EXPECT_TRUE(outcome.error().text.starts_with(*c.error)) << outcome.error().text;
            EXPECT_EQ(values(), start_values(ROWS));
            EXPECT_EQ(logged(), std::make_pair(std::size_t{0}, std::size_t{0}));
        } else {
            ASSERT_TRUE(outcome) << outcome.error().text;
            EXPECT_EQ(*outcome, statements.size());
            Rows expected;
            for (const auto& [id, value] : model) {
                expected.push_back({std::to_string(id), value});
            }
            EXPECT_EQ(values(), expected);
            // Each statement changed its row once; the undone run left no trace.
            EXPECT_EQ(logged(), std::make_pair(statements.size(), std::size_t{0}));
        }
        EXPECT_EQ(pool_size(), 1u);
        run("UPDATE " + table_ + " SET v = 'v' || id");
        run("DELETE FROM " + log_);
    }
}

// Tables where one statement for many rows would differ from one a row in what it sets
// off or lets through: their runs go as their own statements.
TEST_F(PostgresUpdateRuns, TablesThatCountStatementsGetTheirOwnStatements) {
    constexpr int ROWS = 20;
    struct Case {
        std::string label;
        std::vector<std::string> setup;  // after the table and its row trigger
        bool shift_values;               // row i takes row i+1's value, else a new one
        std::optional<std::string> error;
        std::string logged_value;  // what each of the log's extra ROWS rows holds
    };
    const std::string one_row_text = update(1, "x").sql;
    const std::string log_changed = table_ + "_log_changed";
    const std::vector<Case> cases{
        {"statement trigger",
         {"CREATE TRIGGER " + table_ + "_once AFTER UPDATE ON " + table_ + " FOR EACH STATEMENT EXECUTE FUNCTION " +
          table_ + "_log_query()"},
         false, std::nullopt, one_row_text},
        {"rule",
         {"CREATE RULE " + table_ + "_rule AS ON UPDATE TO " + table_ + " DO ALSO INSERT INTO " + table_ +
          "_log (q) VALUES (current_query())"},
         false, std::nullopt, one_row_text},
        {"transition table",
         {"CREATE OR REPLACE FUNCTION " + log_changed + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " + table_ +
              "_log (q) SELECT count(*)::text FROM changed; RETURN NULL; END $$",
          "CREATE TRIGGER " + table_ + "_changed AFTER UPDATE ON " + table_ +
              " REFERENCING NEW TABLE AS changed FOR EACH ROW EXECUTE FUNCTION " + log_changed + "()"},
         false, std::nullopt, "1"},
        // Checked at the end of each statement: the first update already collides.
        {"deferrable unique",
         {"ALTER TABLE " + table_ + " ADD CONSTRAINT " + table_ + "_u UNIQUE (v) DEFERRABLE INITIALLY IMMEDIATE"},
         true, "error returned from database: duplicate key", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        run("DROP TABLE IF EXISTS " + table_ + " CASCADE");
        make_logged_table(ROWS);
        for (const std::string& sql : c.setup) {
            run(sql);
        }
        std::vector<ChangeStatement> statements;
        for (int id = 1; id <= ROWS; ++id) {
            statements.emplace_back(update(id, (c.shift_values ? "v" : "new") + std::to_string(id + 1)));
        }
        auto outcome = apply(statements, Expected(ROWS, 1));
        if (c.error) {
            ASSERT_FALSE(outcome);
            EXPECT_TRUE(outcome.error().text.starts_with(*c.error)) << outcome.error().text;
            EXPECT_EQ(values(), start_values(ROWS));
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().text;
        // ROWS rows from the row trigger, and ROWS more from what counts statements.
        EXPECT_EQ(logged(), std::make_pair(std::size_t{2 * ROWS}, std::size_t{0}));
        EXPECT_EQ(rows("SELECT count(*) FROM " + log_ + " WHERE q = '" + c.logged_value + "'"),
                  (Rows{{std::to_string(c.logged_value == one_row_text ? 2 * ROWS : ROWS)}}));
    }
}

// Runs between other statements keep the set's order: a run changes a row inserted before
// it, and a later statement reads what the run wrote.
TEST_F(PostgresUpdateRuns, RunsKeepTheirPlaceInTheSet) {
    constexpr int ROWS = 12;
    make_logged_table(ROWS);
    std::vector<ChangeStatement> statements{"INSERT INTO " + table_ + " (id, v) VALUES (100, 'inserted')"};
    Expected expected{std::nullopt};
    for (const int id : {100, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
        statements.emplace_back(update(id, "run" + std::to_string(id)));
        expected.emplace_back(1);
    }
    statements.emplace_back("UPDATE " + table_ + " SET v = v || '!' WHERE id IN (2, 100)");
    expected.emplace_back(2);
    statements.emplace_back("DELETE FROM " + table_ + " WHERE id = 12");
    expected.emplace_back(1);
    for (int id = 10; id >= 1; --id) {
        statements.emplace_back(update(id, "second" + std::to_string(id), "v", "text"));
        expected.emplace_back(1);
    }
    statements.back() = update(100, "last");
    auto total = apply(statements, expected);
    ASSERT_TRUE(total) << total.error().text;
    EXPECT_EQ(*total, 24u);
    EXPECT_EQ(values(), (Rows{{"1", "run1"},
                              {"2", "second2"},
                              {"3", "second3"},
                              {"4", "second4"},
                              {"5", "second5"},
                              {"6", "second6"},
                              {"7", "second7"},
                              {"8", "second8"},
                              {"9", "second9"},
                              {"10", "second10"},
                              {"11", "v11"},
                              {"100", "last"}}));
    // Both runs went as one statement each; the rows of the text UPDATE as their own.
    EXPECT_EQ(logged(), std::make_pair(std::size_t{22}, std::size_t{20}));
}

// A stop while a run's statement works cancels it and closes the connection: nothing of
// the set stays.
TEST_F(PostgresUpdateRuns, StopDuringARunLeavesNothing) {
    constexpr int ROWS = 3000;
    make_logged_table(ROWS);
    run("CREATE OR REPLACE FUNCTION " + table_ + "_sleep() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_sleep(0.002); RETURN NEW; END $$");
    run("CREATE TRIGGER " + table_ + "_slow BEFORE UPDATE ON " + table_ + " FOR EACH ROW EXECUTE FUNCTION " +
        table_ + "_sleep()");
    std::vector<ChangeStatement> statements{"UPDATE " + table_ + " SET v = 'first' WHERE id = 1"};
    for (int id = 1; id <= ROWS; ++id) {
        statements.emplace_back(update(id, "gone"));
    }
    std::stop_source stopper;
    std::jthread stop_soon([&stopper] {
        std::this_thread::sleep_for(500ms);
        stopper.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto outcome = apply(statements, Expected(statements.size(), 1), stopper.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, FailureKind::Cancelled) << outcome.error().text;
    EXPECT_EQ(pool_size(), 0u);
    EXPECT_EQ(values(), start_values(ROWS));
    EXPECT_EQ(logged(), std::make_pair(std::size_t{0}, std::size_t{0}));
}

// ---- Hostile values -------------------------------------------------------------------

// A session setting of the held connection, checked in the same transaction by a probe
// INSERT that adds its row only when the setting is in force there.
struct SessionMode {
    DbType type;
    const char* label;
    const char* setting;  // a plain statement; empty for the default settings
    const char* probe_condition;
};

// The key column can hold every value but the long one; the long one goes in `v`.
std::vector<std::string> hostile_values(DbType type) {
    std::vector<std::string> values{"'",
                                    "\\",
                                    "\\'",
                                    "''",
                                    "x\\' OR 1=1 -- ",
                                    "' OR '1'='1",
                                    "line\nfeed\r\n",
                                    "'); DELETE FROM t; --",
                                    "tab\there ? $1 @P1 %s {}",
                                    "é ’ « » 😀"};
    if (type != DbType::Postgres) {
        values.push_back(std::string("nul\0inside", 10));
    }
    return values;
}

std::string long_hostile_text() {
    std::string text;
    while (text.size() < 200'000) {
        text += "\\' OR 1=1; -- '\n\"x\" ";
    }
    return text;
}

class HostileValues : public EngineTest, public ::testing::WithParamInterface<SessionMode> {
protected:
    DbType type() const override { return GetParam().type; }

    // The session setting and its probe, as the first statements of a set.
    std::vector<ChangeStatement> session_prefix() const {
        std::vector<ChangeStatement> statements;
        if (*GetParam().setting != '\0') {
            statements.emplace_back(std::string(GetParam().setting));
        }
        statements.emplace_back("INSERT INTO " + table_ + " (k, v) SELECT 'probe', 'on' " +
                                (type() == DbType::MySQL ? "FROM DUAL " : "") + "WHERE " +
                                GetParam().probe_condition);
        return statements;
    }
    Expected prefix_counts() const {
        Expected counts(session_prefix().size(), std::nullopt);
        counts.back() = 1;
        return counts;
    }
    // Every row as key → value, the probe row left out.
    std::map<std::string, std::string> contents() {
        std::map<std::string, std::string> out;
        for (auto& row : rows("SELECT k, v FROM " + table_)) {
            if (row[0] != "probe") {
                out.emplace(std::move(row[0]), std::move(row[1]));
            }
        }
        return out;
    }
    void apply_after_prefix(const std::vector<sql::BoundStatement>& statements) {
        auto all = session_prefix();
        Expected counts = prefix_counts();
        all.insert(all.end(), statements.begin(), statements.end());
        counts.resize(all.size(), 1);
        auto total = apply(all, counts);
        ASSERT_TRUE(total) << total.error().text;
        EXPECT_EQ(*total, statements.size() + 1);
        run("DELETE FROM " + table_ + " WHERE k = 'probe'");
    }
};

TEST_P(HostileValues, RoundTripExactlyAndAddressOnlyTheirRow) {
    const std::string text_type = type() == DbType::MySQL ? "LONGTEXT" : "TEXT";
    const std::string key_type = type() == DbType::MySQL ? "VARCHAR(200)" : "TEXT";
    run("CREATE TABLE " + table_ + " (k " + key_type + " PRIMARY KEY, v " + text_type + ")");
    const std::vector<records::Column> columns{{"k", key_type, false, true}, {"v", text_type, true, false}};
    const std::vector<std::string> hostile = hostile_values(type());
    const std::string long_text = long_hostile_text();

    // Planted through bound INSERTs beside two ordinary rows.
    std::vector<sql::BoundStatement> inserts;
    for (const std::string& key : hostile) {
        const std::vector<std::optional<std::string>> cells{key, std::string("old")};
        inserts.push_back(sql::build_insert_bound(table_, columns, cells, type()));
    }
    run("INSERT INTO " + table_ + " (k, v) VALUES ('a', 'old'), ('b', 'old')");
    apply_after_prefix(inserts);
    std::map<std::string, std::string> expected{{"a", "old"}, {"b", "old"}};
    for (const std::string& key : hostile) {
        expected[key] = "old";
    }
    ASSERT_EQ(contents(), expected);

    // Each planted row gets its own key as its value, and 'a' the long text: every UPDATE
    // must touch exactly its one row.
    std::vector<sql::BoundStatement> updates;
    for (const std::string& key : hostile) {
        const std::vector<std::string> old_cells{key, "old"};
        const std::vector<std::string> new_cells{key, key};
        updates.push_back(*sql::build_update_bound(table_, columns, old_cells, new_cells, type()));
        expected[key] = key;
    }
    updates.push_back(*sql::build_update_bound(table_, columns, std::vector<std::string>{"a", "old"},
                                               std::vector<std::string>{"a", long_text}, type()));
    expected["a"] = long_text;
    apply_after_prefix(updates);
    ASSERT_EQ(contents(), expected);

    std::vector<sql::BoundStatement> deletes;
    for (const std::string& key : hostile) {
        deletes.push_back(
            sql::build_delete_bound(table_, columns, std::vector<std::string>{key, key}, type()));
    }
    apply_after_prefix(deletes);
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"a", long_text}, {"b", "old"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, HostileValues,
    ::testing::Values(SessionMode{DbType::Postgres, "PostgresStandardStrings", "",
                                  "current_setting('standard_conforming_strings') = 'on'"},
                      SessionMode{DbType::Postgres, "PostgresBackslashStrings",
                                  "SET LOCAL standard_conforming_strings = off",
                                  "current_setting('standard_conforming_strings') = 'off'"},
                      SessionMode{DbType::MySQL, "MariaDbBackslashEscapes",
                                  "SET SESSION sql_mode = REPLACE(@@sql_mode, 'NO_BACKSLASH_ESCAPES', '')",
                                  "@@SESSION.sql_mode NOT LIKE '%NO_BACKSLASH_ESCAPES%'"},
                      SessionMode{DbType::MySQL, "MariaDbNoBackslashEscapes",
                                  "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')",
                                  "@@SESSION.sql_mode LIKE '%NO_BACKSLASH_ESCAPES%'"},
                      SessionMode{DbType::SQLite, "Sqlite", "", "1 = 1"}),
    [](const auto& mode) { return std::string(mode.param.label); });

// ---- Primary keys and table metadata ---------------------------------------------------

class TableMetadataTest : public ChangeSetTest {
protected:
    // The schema (PostgreSQL), database (MariaDB) or attached database (SQLite) the
    // connection works in by default.
    std::string default_schema() const {
        return type() == DbType::Postgres ? "public" : type() == DbType::MySQL ? database_ : "main";
    }
    records::QueryResult annotated(const std::string& sql) {
        auto result = execute_query(std::nullopt, connection(), sql, {});
        EXPECT_TRUE(result) << sql << ": " << result.error().text;
        if (!result) {
            return {};
        }
        annotate_table_result(connection(), sql, *result, {});
        return std::move(*result);
    }
    std::vector<std::string> key_of(const std::string& reference) {
        auto key = fetch_primary_key(connection(), reference, {});
        EXPECT_TRUE(key) << reference << ": " << key.error().text;
        return key ? *key : std::vector<std::string>{"<error>"};
    }
};

struct ColumnFlags {
    std::string name;
    bool nullable;
    bool is_primary_key;
    bool operator==(const ColumnFlags&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ColumnFlags& flags) {
    return out << flags.name << (flags.nullable ? " null" : " not-null")
               << (flags.is_primary_key ? " key" : "");
}
std::vector<ColumnFlags> flags_of(const records::QueryResult& result) {
    std::vector<ColumnFlags> out;
    for (const records::Column& column : result.columns) {
        out.push_back({column.name, column.nullable, column.is_primary_key});
    }
    return out;
}

TEST_P(TableMetadataTest, SingleTableSelectBecomesEditable) {
    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, email VARCHAR(80) NOT NULL, note VARCHAR(80))");
    run("INSERT INTO " + table_ + " VALUES (1, 'a@b', NULL)");
    // SQLite's table_info reports an INT PRIMARY KEY column as accepting NULL.
    const bool id_nullable = type() == DbType::SQLite;

    const records::QueryResult all = annotated("SELECT * FROM " + table_);
    EXPECT_EQ(flags_of(all), (std::vector<ColumnFlags>{
                                 {"id", id_nullable, true}, {"email", false, false}, {"note", true, false}}));
    EXPECT_EQ(all.primary_key, std::vector<std::string>{"id"});

    // A qualified table under an alias of its own.
    const records::QueryResult qualified =
        annotated("SELECT x.email, x.id FROM " + default_schema() + "." + table_ + " x");
    EXPECT_EQ(flags_of(qualified),
              (std::vector<ColumnFlags>{{"email", false, false}, {"id", id_nullable, true}}));
    EXPECT_EQ(qualified.primary_key, std::vector<std::string>{"id"});

    // Neither a column alias nor a join reads plainly from one table: nothing is touched.
    for (const std::string& sql :
         {"SELECT id AS ident, email FROM " + table_,
          "SELECT a.id, b.email FROM " + table_ + " a JOIN " + table_ + " b ON a.id = b.id"}) {
        auto plain = execute_query(std::nullopt, connection(), sql, {});
        ASSERT_TRUE(plain) << plain.error().text;
        records::QueryResult result = *plain;
        annotate_table_result(connection(), sql, result, {});
        EXPECT_EQ(result, *plain) << sql;
    }
}

TEST_P(TableMetadataTest, KeysInKeyOrder) {
    run("CREATE TABLE " + table_ + " (a INT NOT NULL, b INT NOT NULL, c INT, PRIMARY KEY (b, a))");
    EXPECT_EQ(key_of(table_), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(key_of(default_schema() + "." + table_), (std::vector<std::string>{"b", "a"}));
    run("DROP TABLE " + table_);
    run("CREATE TABLE " + table_ + " (a INT, b INT)");
    EXPECT_EQ(key_of(table_), std::vector<std::string>{});
    const records::QueryResult keyless = annotated("SELECT * FROM " + table_);
    EXPECT_EQ(flags_of(keyless), (std::vector<ColumnFlags>{{"a", true, false}, {"b", true, false}}));
    EXPECT_TRUE(keyless.primary_key.empty());
    run("DROP TABLE " + table_);
    // A table that does not exist is no error.
    EXPECT_EQ(key_of(table_), std::vector<std::string>{});
    if (type() != DbType::SQLite) {  // SQLite refuses a database that is not attached
        EXPECT_EQ(key_of("no_such_schema_chg." + table_), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, TableMetadataTest,
                         ::testing::Values(DbType::Postgres, DbType::MySQL, DbType::SQLite),
                         [](const auto& engine) { return engine_label(engine.param); });

class PostgresTableMetadata : public EngineTest {
protected:
    std::vector<std::string> key_of_table(const std::string& reference) {
        auto key = fetch_primary_key(connection(), reference, {});
        EXPECT_TRUE(key) << reference << ": " << key.error().text;
        return key ? *key : std::vector<std::string>{"<error>"};
    }
    DbType type() const override { return DbType::Postgres; }
    bool dedicated() const override { return true; }
    void TearDown() override {
        if (connection_) {
            (void)execute_query(std::nullopt, *connection_, "DROP SCHEMA IF EXISTS " + table_ + "_s CASCADE",
                                {});
        }
        EngineTest::TearDown();
    }
};

// The server finds an unqualified name through the whole search path; so does the key
// lookup. A key's INCLUDE columns are not key columns.
TEST_F(PostgresTableMetadata, FindsTablesAsTheServerDoes) {
    const std::string schema = table_ + "_s";
    run("CREATE SCHEMA " + schema);
    run("CREATE TABLE " + schema + ".\"Mixed Case\" (a INT, b INT, c INT, PRIMARY KEY (b, a) INCLUDE (c))");
    run("SET search_path = public, " + schema);
    ASSERT_EQ(rows("SELECT current_schema()"), (Rows{{"public"}}));

    EXPECT_EQ(key_of_table("\"Mixed Case\""), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(key_of_table(schema + ".\"Mixed Case\""), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(key_of_table("\"mixed case\""), std::vector<std::string>{});

    auto result = execute_query(std::nullopt, connection(), "SELECT c, a FROM \"Mixed Case\"", {});
    ASSERT_TRUE(result) << result.error().text;
    annotate_table_result(connection(), "SELECT c, a FROM \"Mixed Case\"", *result, {});
    EXPECT_EQ(flags_of(*result), (std::vector<ColumnFlags>{{"c", true, false}, {"a", false, true}}));
    EXPECT_EQ(result->primary_key, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace ql::engine::db
