// The table-data jobs against real PostgreSQL, MariaDB and SQLite: pages with a filter and a
// sort, their COUNT, submits of grid edits in both transaction modes, Commit and Rollback,
// reads that fail inside a manual transaction, a transaction the server ended, and the
// CREATE text of a table.
#include "gui/worker/table_data_jobs.hpp"

#include "../engine/tds_peer_process.hpp"
#include "../integration/server_env.hpp"
#include "../integration/support.hpp"

#include "engine/db/sqlserver_catalogue.hpp"
#include "engine/sql/builders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace ql::gui::worker {
namespace {

namespace cfg = engine::config;
using cfg::DbType;
using engine::db::DbConnection;
using engine::ops::ManualTransaction;

// Gives each test a five-row table of its own on the engine named by the parameter, and wraps the
// jobs in helpers. A job function returns a callable; the helpers call it at once, so the job has
// finished when they return, and they take its event out with std::get, which throws if the job
// answered with another event type. shared_ is the ordinary connection, and manual() adds
// transactions beside it, so a test can compare what a transaction sees with what is committed.
class TableJobs : public ::testing::TestWithParam<DbType> {
protected:
    void SetUp() override {
        const DbType type = GetParam();
        config_.name = "jobs";
        config_.db_type = type;
        // SQLite needs no server: the database is a file in a directory named after the process
        // and the test, so test processes running side by side do not meet. A non-empty dir_ is
        // also what tells TearDown to delete it.
        if (type == DbType::SQLite) {
            dir_ = std::filesystem::temp_directory_path() / fmt::format("ql-table-jobs-{}-{}", ::getpid(), name());
            std::filesystem::create_directories(dir_);
            config_.database = (dir_ / "t.db").string();
            std::ofstream(config_.database).close();  // an empty file is an empty database
        } else {
            // DbType::MySQL covers the MariaDB server as well, which is why two variables are
            // enough for the two server engines.
            QL_REQUIRE_SERVER_ENV(url, type == DbType::Postgres ? "QL_TEST_PG_URL" : "QL_TEST_MYSQL_URL");
            auto parts = test::split_url(url);
            ASSERT_TRUE(parts) << parts.error();
            config_.host = parts->host;
            config_.port = static_cast<std::uint16_t>(parts->port);
            config_.username = parts->user;
            config_.password = parts->password;
            config_.database = parts->path;
        }
        auto opened = engine::db::connect(std::nullopt, config_, {}, runtime_);
        ASSERT_TRUE(opened) << opened.error().text;
        shared_ = std::make_shared<DbConnection>(std::move(*opened));
        // The process id keeps runs that share a server apart. For CreateTextOfTheTable in process
        // 4242 the name is tj_4242_createtextofthetable.
        table_ = fmt::format("tj_{}_{}", ::getpid(), name());
        // A run that broke off may have left a table of this name behind, and CREATE TABLE would
        // fail on it.
        run("DROP TABLE IF EXISTS " + table_);
        run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, name VARCHAR(40), n INT)");
        // The tests count on these numbers: "n > 10" leaves out row 1 alone, so it matches four
        // rows, and the old values passed to set_name must be the ones written here.
        run("INSERT INTO " + table_ + " VALUES (1, 'a', 5), (2, 'b', 20), (3, 'c', 30), (4, 'd', 40), (5, 'e', 50)");
    }
    void TearDown() override {
        // Must come before the DROP below: a transaction still open holds locks on the table, and
        // dropping it from another connection would wait for them or fail.
        for (auto& tx : opened_) {
            engine::ops::rollback_abandoned_transaction(*tx);
        }
        // GoogleTest calls TearDown even when an ASSERT in SetUp failed, so the connection may not
        // exist yet.
        if (shared_) {
            run("DROP TABLE IF EXISTS " + table_);
            engine::db::close_connection(*shared_);
        }
        // Done after the connection is closed, since the directory holds the database file it had
        // open.
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }
    // The running test's name made fit for a table name. A parameterised test is called
    // "CreateTextOfTheTable/Postgres", so the part from the slash on is cut. Lower case matters
    // because PostgreSQL folds unquoted names to it: run() sends the name unquoted while the jobs
    // get it quoted, and both must mean the same table. 24 characters leave room for the prefix
    // and for suffixes such as "_p_fk" under PostgreSQL's limit of 63 bytes.
    static std::string name() {
        std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string out;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF.
        for (const char c : n.substr(0, n.find('/'))) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return out.substr(0, 24);
    }
    // Runs on shared_, outside any manual transaction. A failed statement is recorded as a test
    // failure but does not stop the test; the caller then gets an empty result, so check the size
    // before indexing into its rows.
    engine::records::QueryResult run(const std::string& sql) {
        auto result = engine::db::execute_query(std::nullopt, *shared_, sql, {});
        EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().text);
        return result ? std::move(*result) : engine::records::QueryResult{};
    }
    // The rows other sessions see, "id:name:n" in id order.
    std::vector<std::string> committed() {
        std::vector<std::string> rows;
        // Reading on shared_ is what makes this the outside view: uncommitted rows of a manual
        // transaction do not show. The order by id gives positions a fixed meaning, so
        // committed()[0] is the row with the lowest id. A NULL cell prints as base::NULL_MARK.
        for (const auto row : run("SELECT id, name, n FROM " + table_ + " ORDER BY id").rows) {
            rows.push_back(fmt::format("{}:{}:{}", row[0], row[1], row[2]));
        }
        return rows;
    }
    std::shared_ptr<ManualTransaction> manual() {
        auto started = job_begin_manual_transaction(config_, shared_, runtime_)({});
        auto& event = std::get<ManualTxStarted>(started);
        EXPECT_TRUE(event.result) << event.result.error();
        // Remembered so that TearDown can roll it back even when an ASSERT leaves the test
        // halfway.
        opened_.push_back(*event.result);
        return *event.result;
    }
    engine::sql::TablePageRequest request(std::string filter, std::string order) const {
        // The page starts at the first row and holds at most two, so a filter that matches four
        // rows still gives two.
        return {engine::ops::quote_table_reference(table_, GetParam()), std::move(filter), std::move(order), 0, 2};
    }
    std::expected<engine::records::QueryResult, std::string> page(const JobConnection& on, std::string filter,
                                                                  std::string order = "") {
        // `on` decides the view: shared_ reads what is committed, a manual transaction also reads
        // its own changes. The ids 7 and 11 are arbitrary, but the event must bring them back
        // unchanged.
        const std::string sql = engine::sql::page_query(request(std::move(filter), std::move(order)), GetParam());
        auto event = job_run_query_page(on, sql, table_, 7, 11)({});
        auto& loaded = std::get<TablePage>(event);
        EXPECT_EQ(loaded.tab_id, 7u);
        EXPECT_EQ(loaded.job_id, 11u);
        return std::move(loaded.result);
    }
    std::expected<std::uint64_t, std::string> count(const JobConnection& on, std::string filter) {
        // Built from the same request as a page, yet the page size does not limit it: "n > 10"
        // counts 4 where a page returns 2. No order is given because it cannot change a count.
        auto event = job_count_rows(on, count_query(request(std::move(filter), "")), 7, 12)({});
        return std::get<RowCount>(event).result;
    }
    std::expected<std::uint64_t, std::string> submit(const JobConnection& on,
                                                     const engine::records::RowChanges& changes) {
        // Listed in the order of SetUp's CREATE TABLE, because the rows in `changes` carry bare
        // values that are matched to columns by position.
        const std::vector<engine::records::Column> columns{
            {"id", "int", false, true}, {"name", "varchar", true, false}, {"n", "int", true, false}};
        auto event = job_submit_edits(on, engine::ops::quote_table_reference(table_, GetParam()), columns, changes, 7,
                                      13)({});
        return std::get<SubmitDone>(event).result;
    }
    // Gives back how many statements the transaction held, for a rollback as well as for a commit,
    // and 0 when none was open.
    std::expected<std::uint64_t, std::string> end(const std::shared_ptr<ManualTransaction>& tx, bool commit) {
        auto event = job_end_transaction("jobs", tx, commit)({});
        return std::get<TransactionEnded>(event).result;
    }
    static engine::records::RowChanges set_name(std::string id, std::string old_name, std::string old_n,
                                                std::string name) {
        engine::records::RowChanges changes;
        // An update is a pair, the row as it was read and the row as it should become. id and
        // old_n stand in both halves, so the name is the one cell that differs.
        changes.updates.push_back({{id, old_name, old_n}, {id, std::move(name), old_n}});
        return changes;
    }

    // Declared first so that it is destroyed last: the connection and the transactions below were
    // opened with it.
    base::Runtime runtime_{0, 16};
    cfg::ConnectionConfig config_;
    std::shared_ptr<DbConnection> shared_;
    std::vector<std::shared_ptr<ManualTransaction>> opened_;
    std::string table_;
    std::filesystem::path dir_;
};

// Works on the shared connection, where each submit is a transaction of its own: the first stays
// committed when the second is refused.
TEST_P(TableJobs, PagesFilterSortCountAndSubmitInOneTransaction) {
    const JobConnection on = shared_;
    // Rows 2 to 5 match; by n downwards they are 5 (50), 4 (40), 3 and 2, and the page of two ends
    // after row 4.
    auto first = page(on, "n > 10", "n DESC");
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->rows.size(), 2u);
    EXPECT_EQ(first->rows[0][0], "5");
    EXPECT_EQ(first->rows[1][0], "4");
    EXPECT_EQ(first->primary_key, std::vector<std::string>{"id"});
    EXPECT_EQ(count(on, "n > 10"), 4u);
    EXPECT_EQ(count(on, ""), 5u);

    // A filter that closes the parenthesis and starts a statement of its own never runs.
    const std::string hostile = "1=1); DROP TABLE " + table_ + "; --";
    EXPECT_FALSE(page(on, hostile));
    EXPECT_FALSE(count(on, hostile));
    EXPECT_EQ(committed().size(), 5u);

    // Two cells of two rows, a deleted row and a new one; the values travel bound, so
    // quotes and backslashes arrive as typed.
    engine::records::RowChanges changes;
    changes.updates.push_back({{"1", "a", "5"}, {"1", "O'Brien \\ x", "5"}});
    changes.updates.push_back({{"2", "b", "20"}, {"2", "b", "21"}});
    changes.deletes.push_back({"3", "c", "30"});
    changes.inserts.push_back({"9", "new", std::nullopt});
    // Two updates, one delete and one insert: four changed rows. The insert leaves n without a
    // value, which is stored as NULL and read back below as the mark.
    ASSERT_EQ(submit(on, changes), 4u);
    EXPECT_EQ(committed(), (std::vector<std::string>{"1:O'Brien \\ x:5", "2:b:21", "4:d:40", "5:e:50",
                                                     std::string("9:new:") + std::string(base::NULL_MARK)}));

    // A row another session changed meanwhile fails the count check and nothing stays.
    engine::records::RowChanges stale = set_name("4", "d", "40", "x");
    // Row 3 went with the submit above, so this delete changes 0 rows where 1 is expected. The
    // update of row 4 fits by itself, which makes it the witness: it must be undone along with the
    // failed delete.
    stale.deletes.push_back({"3", "c", "30"});
    auto refused = submit(on, stale);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("La ligne n'a pas été trouvée"), std::string::npos) << refused.error();
    // The ids are now 1, 2, 4, 5 and 9, so position 2 is row 4, still with its old name.
    EXPECT_EQ(committed()[2], "4:d:40");
}

// One transaction object goes through two rounds here, a rollback and then a commit, so the test
// also shows that it can be used again after it has ended.
TEST_P(TableJobs, ManualModeSeesItsOwnRowsAndRollbackUndoesThem) {
    auto tx = manual();
    ASSERT_TRUE(tx);
    const JobConnection on = tx;
    EXPECT_EQ(end(tx, true), 0u) << "nothing open: nothing sent";
    EXPECT_EQ(submit(on, {}), 0u);
    EXPECT_FALSE(tx->status().load().open) << "an empty submit opens no transaction";

    // One update and one insert make the two statements that the status reports next, along with a
    // transaction that is open and has not failed.
    engine::records::RowChanges changes = set_name("1", "a", "5", "changed");
    changes.inserts.push_back({"6", "f", "60"});
    ASSERT_EQ(submit(on, changes), 2u);
    EXPECT_EQ(tx->status().load(), (engine::ops::TransactionStatus{2, true, false}));

    // Page and COUNT run on the transaction's connection: they see what it holds.
    auto seen = page(on, "name = 'changed'");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->rows.size(), 1u);
    EXPECT_EQ(count(on, ""), 6u);
    EXPECT_EQ(committed().size(), 5u) << "nothing visible outside before Commit";

    // A read that fails inside the transaction leaves it usable.
    EXPECT_FALSE(page(on, "no_such_column = 1"));
    EXPECT_FALSE(count(on, "no_such_column = 1"));
    EXPECT_FALSE(tx->status().load().failed);
    // PostgreSQL refuses further statements in a transaction after an error until it is rolled
    // back, at least to a savepoint. That this submit works shows the two failed reads above did
    // not leave the transaction in that state.
    ASSERT_EQ(submit(on, set_name("2", "b", "20", "second")), 1u);

    // Two statements from the first submit and one from the second. The reads in between, failed
    // or not, do not count.
    EXPECT_EQ(end(tx, false), 3u);
    EXPECT_EQ(committed(), (std::vector<std::string>{"1:a:5", "2:b:20", "3:c:30", "4:d:40", "5:e:50"}));
    EXPECT_EQ(tx->status().load(), (engine::ops::TransactionStatus{0, false, false}));

    // The same again, committed this time: a failing read in between does not turn the
    // COMMIT into a rollback.
    ASSERT_EQ(submit(on, set_name("1", "a", "5", "kept")), 1u);
    EXPECT_FALSE(page(on, "no_such_column = 1"));
    // Row 1 could be matched by its old name 'a' again because of the rollback above, and the
    // count starts anew: one statement, not four.
    EXPECT_EQ(end(tx, true), 1u);
    EXPECT_EQ(committed()[0], "1:kept:5");
}

// A submit inside the transaction that fails, by a count check or by the server, takes
// back only its own statements: what the transaction held before stays, usable and
// committable, on every engine.
TEST_P(TableJobs, ManualSubmitThatFailsUndoesOnlyItself) {
    auto tx = manual();
    ASSERT_TRUE(tx);
    // The earlier work that has to survive both failures below; it is the single statement the
    // status keeps showing.
    ASSERT_EQ(submit(tx, set_name("1", "a", "5", "kept")), 1u);

    // The update of row 2 would succeed by itself, so it shows whether the statements that ran
    // before the mismatch are taken back.
    engine::records::RowChanges stale = set_name("2", "b", "20", "lost");
    stale.deletes.push_back({"99", "z", "0"});  // a row that is not there
    auto mismatch = submit(tx, stale);
    ASSERT_FALSE(mismatch);
    EXPECT_NE(mismatch.error().find("La ligne n'a pas été trouvée"), std::string::npos) << mismatch.error();
    EXPECT_EQ(tx->status().load(), (engine::ops::TransactionStatus{1, true, false}));

    engine::records::RowChanges refused = set_name("3", "c", "30", "lost");
    // Id 2 is taken, so this time the refusal comes from the server's primary key and not from the
    // count check.
    refused.inserts.push_back({"2", "duplicate key", "0"});
    ASSERT_FALSE(submit(tx, refused));
    EXPECT_EQ(tx->status().load(), (engine::ops::TransactionStatus{1, true, false}));

    // The transaction still reads and writes, and commits exactly the first submit.
    auto seen = page(tx, "name = 'lost'");
    ASSERT_TRUE(seen) << seen.error();
    // Both failed submits tried to write the name 'lost', to rows 2 and 3, so an empty page read
    // inside the transaction shows that neither update remained.
    EXPECT_TRUE(seen->rows.empty());
    EXPECT_EQ(end(tx, true), 1u);
    EXPECT_EQ(committed(), (std::vector<std::string>{"1:kept:5", "2:b:20", "3:c:30", "4:d:40", "5:e:50"}));
}

// Calls submit_in_transaction directly, because job_submit_edits takes row changes and leaves no
// way to hand in lists of unequal length.
TEST_P(TableJobs, SubmitWhoseListsDoNotPairRunsNothing) {
    auto tx = manual();
    ASSERT_TRUE(tx);
    engine::db::ChangeStatements uneven;
    uneven.statements.emplace_back("DELETE FROM " + table_ + " WHERE id = 1");
    uneven.statements.emplace_back("DELETE FROM " + table_ + " WHERE id = 2");
    // One expected count for two statements. The refusal must come before anything is sent:
    // afterwards no transaction is open and all five rows are there.
    uneven.expected_rows.emplace_back(1);
    auto refused = submit_in_transaction(*tx, uneven, {});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(tx->status().load().open);
    EXPECT_EQ(committed().size(), 5u);
}

TEST_P(TableJobs, CreateTextOfTheTable) {
    const DbType type = GetParam();
    // The table whose text is read. It refers to table_ through its foreign key, so table_ must
    // exist before it and outlive it.
    const std::string parent = table_ + "_p";
    run("DROP TABLE IF EXISTS " + parent);
    // The identity clause is PostgreSQL's syntax, and the exact text checked for that engine
    // further down depends on it. The other engines get a plain key.
    const std::string key = type == DbType::Postgres ? "k INT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"
                                                     : "k INT PRIMARY KEY";
    run("CREATE TABLE " + parent + " (" + key + ", id INT NOT NULL DEFAULT 7 CHECK (id > 0), v INT, "
        "CONSTRAINT " + parent + "_fk FOREIGN KEY (id) REFERENCES " + table_ + " (id) ON DELETE CASCADE)");
    run("CREATE UNIQUE INDEX " + parent + "_v ON " + parent + " (v)");
    auto event = job_table_ddl(shared_, parent, 3, 4)({});
    auto& ddl = std::get<DdlText>(event);
    ASSERT_TRUE(ddl.result) << ddl.result.error();
    const std::string& text = *ddl.result;
    // These checks hold for all three engines. They look for fragments because each engine words
    // and quotes its definition differently.
    EXPECT_TRUE(text.ends_with(";")) << text;
    EXPECT_NE(text.find("ON DELETE CASCADE"), std::string::npos) << text;
    EXPECT_NE(text.find("DEFAULT 7"), std::string::npos) << text;
    EXPECT_NE(text.find("CHECK"), std::string::npos) << text;
    // PostgreSQL has no statement that returns a table's CREATE text, so it is put together from
    // the catalogue and its wording can be checked to the letter, including INT coming back as
    // integer.
    if (type == DbType::Postgres) {
        EXPECT_TRUE(text.starts_with(fmt::format("CREATE TABLE \"{}\" (\n  \"k\" integer GENERATED ALWAYS AS "
                                                 "IDENTITY NOT NULL,\n  \"id\" integer DEFAULT 7 NOT NULL,\n",
                                                 parent)))
            << text;
        // The unique index was created by a statement of its own, so it must follow the table's
        // text as a second statement after a blank line.
        EXPECT_NE(text.find(fmt::format(";\n\nCREATE UNIQUE INDEX \"{0}_v\" ON \"{0}\" (\"v\");", parent)),
                  std::string::npos)
            << text;
    }
    if (type == DbType::SQLite) {
        EXPECT_NE(text.find(";\n\nCREATE UNIQUE INDEX"), std::string::npos) << text;
    }
    auto missing = std::get<DdlText>(job_table_ddl(shared_, table_ + "_none", 3, 5)({})).result;
    ASSERT_FALSE(missing);
    // PostgreSQL and SQLite share one wording for an unknown table; for MariaDB the test asks no
    // more than that the job fails.
    if (type != DbType::MySQL) {
        EXPECT_EQ(missing.error(), fmt::format("table {}_none not found", table_));
    }
    // Must go before TearDown drops table_: PostgreSQL and MariaDB refuse to drop a table that a
    // foreign key still refers to.
    run("DROP TABLE " + parent);
}

INSTANTIATE_TEST_SUITE_P(Engines, TableJobs, ::testing::Values(DbType::Postgres, DbType::MySQL, DbType::SQLite),
                         [](const auto& param_info) {
                             // This becomes the part after the slash in the test's name, which
                             // name() cuts off. The table names are therefore the same for the
                             // three engines, which does no harm as each has its own database.
                             return std::string(param_info.param == DbType::Postgres ? "Postgres"
                                                : param_info.param == DbType::MySQL  ? "MariaDB"
                                                                               : "Sqlite");
                         });

// A suite of its own, so that the tests below run on PostgreSQL alone while using the set-up and
// helpers of TableJobs.
class PostgresTx : public TableJobs {};

// PostgreSQL answers COMMIT with ROLLBACK once a statement failed in the transaction; a
// failure the record never saw must still come out as a failure, not as a commit.
TEST_P(PostgresTx, CommitAnsweredWithRollbackIsAFailure) {
    auto tx = manual();
    ASSERT_TRUE(tx);
    ASSERT_EQ(submit(tx, set_name("1", "a", "5", "lost")), 1u);
    // Sent straight on the transaction's connection, past read_in_transaction, so the server has
    // given the transaction up while the status kept in `tx` knows nothing of it.
    EXPECT_FALSE(engine::db::execute_query(std::nullopt, tx->connection(), "SELECT 1/0", {}));
    auto committed_answer = end(tx, true);
    ASSERT_FALSE(committed_answer);
    EXPECT_NE(committed_answer.error().find("Transaction annulée"), std::string::npos) << committed_answer.error();
    EXPECT_EQ(committed()[0], "1:a:5");
}

TEST_P(PostgresTx, SessionKilledDuringTheTransactionIsReportedLost) {
    auto tx = manual();
    ASSERT_TRUE(tx);
    ASSERT_EQ(submit(tx, set_name("1", "a", "5", "lost")), 1u);
    // The process id has to come from the transaction's own session; asked through run(), it would
    // be that of the shared connection. The callback turns the database error into plain text
    // because that is the error type it has to return.
    auto pid = engine::ops::read_in_transaction(
        *tx,
        [](const DbConnection& c,
           std::stop_token s) -> std::expected<engine::records::QueryResult, std::string> {
            auto r = engine::db::execute_query(std::nullopt, c, "SELECT pg_backend_pid()", s);
            if (!r) {
                return std::unexpected(r.error().text);
            }
            return std::move(*r);
        },
        {});
    ASSERT_TRUE(pid) << pid.error();
    // Sent from the shared connection, which stays alive and can read the table afterwards.
    run(fmt::format("SELECT pg_terminate_backend({})", pid->rows[0][0]));
    auto answer = end(tx, true);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("Connexion perdue"), std::string::npos) << answer.error();
    // The server rolls back the transaction of a session it ends, so the status must not go on
    // showing one as open, and row 1 below has its old name.
    EXPECT_FALSE(tx->status().load().open);
    EXPECT_EQ(committed()[0], "1:a:5");
}

INSTANTIATE_TEST_SUITE_P(Engine, PostgresTx, ::testing::Values(DbType::Postgres),
                         [](const auto&) { return std::string("Postgres"); });

class MariaDbTx : public TableJobs {};

// A committed transaction leaves the connection in autocommit: later reads on it open no
// hidden transaction that would hide other sessions' commits.
TEST_P(MariaDbTx, CommitLeavesAutocommitOn) {
    auto tx = manual();
    ASSERT_TRUE(tx);
    ASSERT_EQ(submit(tx, set_name("1", "a", "5", "kept")), 1u);
    ASSERT_EQ(end(tx, true), 1u);
    // With autocommit off, this read would open a transaction and fix InnoDB's snapshot at n = 20
    // for row 2. The second read would then still give 20 instead of the 99 written in between by
    // the other connection.
    auto seen = page(tx, "");
    ASSERT_TRUE(seen);
    run("UPDATE " + table_ + " SET n = 99 WHERE id = 2");
    auto again = page(tx, "id = 2");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->rows[0][2], "99");
    auto autocommit = engine::db::execute_query(std::nullopt, tx->connection(), "SELECT @@autocommit", {});
    ASSERT_TRUE(autocommit);
    EXPECT_EQ(autocommit->rows[0][0], "1");
}

INSTANTIATE_TEST_SUITE_P(Engine, MariaDbTx, ::testing::Values(DbType::MySQL),
                         [](const auto&) { return std::string("MariaDB"); });

// Replies of the scripted TDS peer that plays SQL Server.
namespace peer {
using json = nlohmann::json;

// Columns of type nvarchar are described with a length; the others used here, int and bit, have
// none.
json column(const std::string& name, const std::string& type = "nvarchar") {
    return type == "nvarchar" ? json{{"name", name}, {"type", type}, {"length", 128}}
                              : json{{"name", name}, {"type", type}};
}
json done(const std::string& token, json status, int curcmd, int count = 0) {
    return {{"token", token}, {"status", std::move(status)}, {"curcmd", curcmd}, {"count", count}};
}
// An sp_executesql call whose text is `sql` (or matches it as a pattern), answered with
// one result set, or, without columns, with the rows it changed and its SELECT @@ROWCOUNT.
json rpc(const std::string& key, const std::string& sql, const json& columns, const json& rows) {
    json reply = json::array();
    // The empty column list selects the answer to a changing statement, and `rows` is then a
    // number instead of an array. With 1, the reply reports one changed row and then a result set
    // whose single cell is 1, as SELECT @@ROWCOUNT would give it.
    if (columns.empty()) {
        const int changed = rows.get<int>();
        reply.push_back(done("DONEINPROC", {"more", "count"}, 197, changed));
        reply.push_back({{"token", "COLMETADATA"}, {"columns", json::array({column("", "int")})}});
        reply.push_back({{"token", "ROW"}, {"values", {changed}}});
        reply.push_back(done("DONEINPROC", {"more", "count"}, 193, 1));
    } else {
        reply.push_back({{"token", "COLMETADATA"}, {"columns", columns}});
        for (const auto& row : rows) {
            reply.push_back({{"token", "ROW"}, {"values", row}});
        }
        reply.push_back(done("DONEINPROC", {"more", "count"}, 193, static_cast<int>(rows.size())));
    }
    // Both kinds of reply end alike: the procedure's return status, then the DONEPROC token that
    // closes the call.
    reply.push_back({{"token", "RETURNSTATUS"}, {"value", 0}});
    reply.push_back(done("DONEPROC", json::array(), 224));
    return {{"kind", "rpc"}, {"proc", "sp_executesql"}, {key, sql}, {"reply", std::move(reply)}};
}
// Without tokens the batch is simply acknowledged. Tokens passed in go first, because DONE has to
// close the reply.
json batch(const std::string& text, json tokens = json::array()) {
    tokens.push_back(done("DONE", json::array(), 193));
    return {{"kind", "batch"}, {"match", text}, {"reply", std::move(tokens)}};
}
// In TDS the server announces that a transaction began or ended with an ENVCHANGE token. It is
// returned as an array so that batch() can append its DONE to it.
json transaction_change(const std::string& type) {
    return json::array({{{"token", "ENVCHANGE"}, {"type", type}, {"value", "2a00000000000000"}}});
}

cfg::ConnectionConfig config(std::uint16_t port) {
    cfg::ConnectionConfig config;
    config.name = "mssql";
    config.db_type = DbType::SQLServer;
    config.host = "127.0.0.1";
    config.port = port;
    config.username = "tester";
    config.password = "Pw-mssql-1";
    return config;
}
}  // namespace peer

// SQL Server's CREATE text on the scripted TDS peer: the catalogue's defaults, identity,
// CHECK constraints and referential actions are part of it, and when the catalogue will
// not give them the text says so instead of passing for the whole definition.
TEST(SqlServerCreateText, CarriesDefaultsIdentityChecksAndKeyActions) {
    using peer::column;
    using peer::json;
    const auto answer = [](const std::string& sql, const json& columns, const json& rows) {
        return peer::rpc("match", sql, columns, rows);
    };
    // The four catalogue replies that describe dbo.Orders; each row's values follow the order of
    // its columns. Replies with a single column or row use json::array outright, since braces
    // around one element are ambiguous to nlohmann::json.
    const json structure = json::array({
        answer(std::string(engine::db::SQLSERVER_CATALOG_COLUMNS_SQL),
               {column("c"), column("t"), column("n"), column("k", "int")},
               {{"Id", "int", "NO", 1}, {"CustomerId", "int", "YES", 0}, {"Qty", "int", "NO", 0}}),
        answer(std::string(engine::db::SQLSERVER_CATALOG_PRIMARY_KEY_SQL), json::array({column("c")}),
               json::array({json::array({"Id"})})),
        answer(std::string(engine::db::SQLSERVER_CATALOG_INDEXES_SQL),
               {column("i"), column("c"), column("u", "bit"), column("p", "bit")},
               {{"PK_Orders", "Id", true, true}, {"IX_Orders_Customer", "CustomerId", true, false}}),
        answer(std::string(engine::db::SQLSERVER_CATALOG_FOREIGN_KEYS_SQL),
               {column("fk"), column("col"), column("rs"), column("rt"), column("rc")},
               json::array({json::array({"FK_Orders_Customers", "CustomerId", "dbo", "Customers", "Id"})})),
    });
    // The first value says what a row adds: "c" a column's default or identity, "f" a foreign
    // key's actions, "k" a CHECK constraint. Id with "1" and "1" becomes IDENTITY(1, 1), Qty with
    // ((1)) becomes DEFAULT ((1)), and CASCADE becomes ON DELETE CASCADE.
    const json extras = answer(std::string(SQLSERVER_DDL_EXTRAS_SQL),
                               {column("kind"), column("name"), column("a"), column("b"), column("c")},
                               {{"c", "CustomerId", nullptr, nullptr, nullptr},
                                {"c", "Id", nullptr, "1", "1"},
                                {"c", "Qty", "((1))", nullptr, nullptr},
                                {"f", "FK_Orders_Customers", "CASCADE", "NO_ACTION", nullptr},
                                {"k", "CK_Orders_Qty", "([Qty]>(0))", nullptr, nullptr}});
    // Starts a new peer for each script, so the two runs share nothing. The connection is closed
    // before the peer and the runtime go out of scope.
    const auto create_text = [&](const json& queries) -> std::expected<std::string, std::string> {
        test::TdsPeerProcess server(queries);
        EXPECT_NE(server.port(), 0);
        base::Runtime runtime{0, 8};
        auto connection = engine::db::connect(std::nullopt, peer::config(server.port()), {}, runtime);
        if (!connection) {
            return std::unexpected(connection.error().text);
        }
        auto text = table_ddl(*connection, "dbo.Orders", {});
        engine::db::close_connection(*connection);
        return text;
    };

    json full = structure;
    full.push_back(extras);
    auto whole = create_text(full);
    ASSERT_TRUE(whole) << whole.error();
    // Some parts of the replies must not appear: PK_Orders is already there as PRIMARY KEY and
    // gets no CREATE INDEX, NO_ACTION adds no clause, and the nullable CustomerId carries no NULL.
    EXPECT_EQ(*whole,
              "CREATE TABLE [dbo].[Orders] (\n"
              "  [Id] int IDENTITY(1, 1) NOT NULL,\n"
              "  [CustomerId] int,\n"
              "  [Qty] int DEFAULT ((1)) NOT NULL,\n"
              "  PRIMARY KEY ([Id]),\n"
              "  CONSTRAINT [FK_Orders_Customers] FOREIGN KEY ([CustomerId]) REFERENCES [dbo].[Customers] ([Id]) "
              "ON DELETE CASCADE,\n"
              "  CONSTRAINT [CK_Orders_Qty] CHECK ([Qty]>(0))\n"
              ");\n\n"
              "CREATE UNIQUE INDEX [IX_Orders_Customer] ON [dbo].[Orders] ([CustomerId]);");

    // Without the catalogue's extras (every other query answered) the text names what is missing.
    auto partial = create_text(structure);
    // A refused extras query is not an error of the whole job: Qty comes out without its default,
    // and the gap is named in an SQL comment, so the text can still be run.
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_NE(partial->find("[Qty] int NOT NULL"), std::string::npos) << *partial;
    EXPECT_NE(partial->find("\n-- Valeurs par défaut et contraintes CHECK non disponibles sur ce serveur : "),
              std::string::npos)
        << *partial;
}

// A submit inside a SQL Server manual transaction: the values travel as sp_executesql
// parameters with the counted form, a count mismatch goes back to the submit's own save
// point, and the transaction keeps what came before.
TEST(SqlServerManualSubmit, BindsValuesAndUndoesOnlyTheFailedSubmit) {
    using peer::json;
    // Holds a quote, a closing bracket, a backslash and a comment start, characters that would
    // change the statement if the value were pasted into its text.
    const std::string hostile = "it's ] \\ '); DROP TABLE t;--";
    // The scripted counts decide the outcome: an UPDATE reports 1 changed row, as expected, and a
    // DELETE reports 0, which makes the second submit a mismatch. In SQL Server, ROLLBACK
    // TRANSACTION with a save point's name leaves the transaction itself open.
    const json queries = json::array({
        peer::batch("BEGIN TRANSACTION", peer::transaction_change("begin_tran")),
        peer::batch("SAVE TRANSACTION qh_submit"),
        peer::batch("ROLLBACK TRANSACTION qh_submit"),
        peer::batch("SELECT 1", json::array({{{"token", "COLMETADATA"}, {"columns", json::array({peer::column("", "int")})}},
                                             {{"token", "ROW"}, {"values", {1}}}})),
        peer::batch("COMMIT", peer::transaction_change("commit_tran")),
        peer::rpc("regex", "UPDATE .*", json::array(), 1),
        peer::rpc("regex", "DELETE .*", json::array(), 0),
        // Anything else the connection sends on its own (probes, session set-up).
        {{"regex", "(?s).*"}, {"reply", json::array({peer::done("DONE", json::array(), 193)})}},
    });
    test::TdsPeerProcess server(queries);
    ASSERT_NE(server.port(), 0);
    base::Runtime runtime{0, 8};
    const auto config = peer::config(server.port());
    auto shared = engine::db::connect(std::nullopt, config, {}, runtime);
    ASSERT_TRUE(shared) << shared.error().text;
    auto tx = engine::ops::open_manual_transaction(config, *shared, {}, runtime);
    ASSERT_TRUE(tx) << tx.error();
    const std::vector<engine::records::Column> columns{{"id", "int", false, true},
                                                       {"name", "nvarchar", true, false}};
    const auto submit = [&](engine::records::RowChanges changes) {
        auto event = job_submit_edits(*tx, "[dbo].[t]", columns, std::move(changes), 1, 2)({});
        return std::get<SubmitDone>(event).result;
    };

    engine::records::RowChanges edit;
    edit.updates.push_back({{"7", "old"}, {"7", hostile}});
    ASSERT_EQ(submit(edit), 1u);
    EXPECT_EQ((*tx)->status().load(), (engine::ops::TransactionStatus{1, true, false}));

    engine::records::RowChanges stale;
    stale.deletes.push_back({"99", "gone"});
    auto refused = submit(stale);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("La ligne n'a pas été trouvée"), std::string::npos) << refused.error();
    // Same status as before the refused submit: its delete is not counted, and the COMMIT below
    // reports the one statement that remains.
    EXPECT_EQ((*tx)->status().load(), (engine::ops::TransactionStatus{1, true, false}));
    EXPECT_EQ(engine::ops::finish_transaction(**tx, "COMMIT", {}), 1u);

    const auto calls = server.records("rpc");
    // One call for the UPDATE and one for the DELETE; the transaction commands travel as batches
    // and are not among them.
    ASSERT_EQ(calls.size(), 2u);
    // The first parameter of sp_executesql is the statement's text; the values come as later
    // parameters.
    const std::string update_text = calls[0]["params"][0]["value"].get<std::string>();
    EXPECT_TRUE(update_text.ends_with(";\nSELECT @@ROWCOUNT")) << update_text;
    EXPECT_EQ(update_text.find("it's"), std::string::npos) << update_text;
    bool bound = false;
    for (const auto& param : calls[0]["params"]) {
        // The type is tested first because nlohmann::json throws when a value that is not a string
        // is read as one.
        bound = bound || (param["value"].is_string() && param["value"].get<std::string>() == hostile);
    }
    EXPECT_TRUE(bound) << calls[0].dump();
    const auto requests = server.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "batch: ROLLBACK TRANSACTION qh_submit"), requests.end());
    // The requests were copied before the clean-up below, so COMMIT has to be the last thing the
    // submits and the commit sent.
    EXPECT_EQ(requests.back(), "batch: COMMIT");
    engine::ops::rollback_abandoned_transaction(**tx);
    engine::db::close_connection(*shared);
}

}  // namespace
}  // namespace ql::gui::worker
