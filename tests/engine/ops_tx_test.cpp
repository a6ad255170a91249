// Manual transaction mode end to end on PostgreSQL and MariaDB: the transaction begun by the
// first statement, commit and rollback, a connection lost under the transaction, the
// server ending it (PostgreSQL's failed state, a MariaDB deadlock), and the background
// rollback of an abandoned transaction.
#include "engine/ops/tx.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::engine::ops {
namespace {

using namespace std::chrono_literals;
using config::DbType;
using db::DbConnection;

// Compared in full when a loss is found before the statement runs, and as the start of a longer
// message when the statement ran outside the transaction.
constexpr const char* LOST =
    "Connexion perdue : le serveur a annulé la transaction en cours, rien n'a été validé";

// Holds two kinds of connection to one server. shared_ commits each statement by itself and shows
// what other sessions see, while each manual transaction works on a connection of its own. A test
// calls open() first, because the server type differs between tests.
class TxTest : public ::testing::Test {
protected:
    // An early return here leaves only this function, with tx_ still null. That is why each test
    // checks tx_ before going on.
    void open(DbType type) {
        const bool pg = type == DbType::Postgres;
        QL_REQUIRE_SERVER_ENV(url, pg ? "QL_TEST_PG_URL" : "QL_TEST_MYSQL_URL");
        auto parts = test::split_url(url);
        ASSERT_TRUE(parts) << parts.error();
        config_.name = "ops-tx";
        config_.db_type = type;
        config_.host = parts->host;
        config_.port = static_cast<std::uint16_t>(parts->port);
        config_.username = parts->user;
        config_.password = parts->password;
        config_.database = parts->path;
        auto opened = db::connect(std::nullopt, config_, {}, runtime_);
        ASSERT_TRUE(opened) << opened.error().text;
        shared_.emplace(std::move(*opened));
        // Process id, seed and test name make the table unique per run and per test. With id 123
        // and seed 0 the first test gets ops1_tx_123_0_firststatementbegins; the cut at 20
        // characters keeps the name within the servers' identifier limits.
        table_ = "ops1_tx_" + std::to_string(::getpid()) + "_" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 20);
        // The name is used without quotes, which PostgreSQL folds to lower case, so it is lowered
        // here to match the catalogue. The cast is needed because tolower() is undefined for
        // negative char values.
        for (char& c : table_) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        run("DROP TABLE IF EXISTS " + table_);
        run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, n INT)");
        tx_ = manual();
    }
    void TearDown() override {
        // Transactions end before the table is dropped: one still open could hold locks on it, and
        // the DROP on the shared connection would wait for them.
        for (auto& tx : opened_) {
            rollback_abandoned_transaction(*tx);
        }
        // Empty when open() stopped before connecting, in which case there is no table to drop.
        if (shared_) {
            run("DROP TABLE IF EXISTS " + table_);
            db::close_connection(*shared_);
        }
    }

    // Each transaction is also kept in opened_, so TearDown() ends it even when a test stops
    // halfway.
    std::shared_ptr<ManualTransaction> manual() {
        auto tx = open_manual_transaction(config_, *shared_, {}, runtime_);
        EXPECT_TRUE(tx) << (tx ? "" : tx.error());
        opened_.push_back(*tx);
        return *tx;
    }
    // Runs on the shared connection, outside any manual transaction. A failure is recorded and
    // gives an empty result.
    records::QueryResult run(const std::string& sql) {
        auto result = db::execute_query(std::nullopt, *shared_, sql, {});
        EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().text);
        return result ? std::move(*result) : records::QueryResult{};
    }
    // Rows other sessions see: only committed ones.
    std::string committed_rows() { return std::string(run("SELECT COUNT(*) FROM " + table_).rows[0][0]); }
    // Returns one outcome per statement that was tried. The list is shorter than the input when a
    // statement fails, so tests check its size or use at().
    std::vector<StatementOutcome> in_tx(std::vector<std::string> statements,
                                        ManualTransaction* tx = nullptr) {
        return execute_in_transaction(std::nullopt, statements, tx != nullptr ? *tx : *tx_, {});
    }
    std::string insert(int id) { return fmt::format("INSERT INTO {} VALUES ({}, {})", table_, id, id * 10); }

    // Declared first and therefore destroyed last, after the connections and transactions that
    // were opened with it.
    base::Runtime runtime_{0, 16};
    config::ConnectionConfig config_;
    std::optional<DbConnection> shared_;
    std::shared_ptr<ManualTransaction> tx_;
    std::vector<std::shared_ptr<ManualTransaction>> opened_;
    std::string table_;
};

TEST_F(TxTest, FirstStatementBeginsAndCommitEnds) {
    open(DbType::Postgres);
    if (!tx_) {
        return;
    }
    // With no transaction open, finishing is a success that reports zero statements.
    EXPECT_EQ(finish_transaction(*tx_, "COMMIT", {}), 0u) << "nothing open: nothing sent";

    auto first = in_tx({insert(1)});
    ASSERT_TRUE(first.at(0).result) << first[0].result.error();
    // The status holds the number of statements, whether a transaction is open and whether it has
    // failed. The automatic BEGIN is not counted, so one insert gives 1.
    EXPECT_EQ(tx_->status().load(), (TransactionStatus{1, true, false}));
    EXPECT_EQ(committed_rows(), "0");

    // BEGIN inside the open transaction is not sent (PostgreSQL would warn and go on, but a
    // second BEGIN elsewhere would fail); it shows an empty result.
    auto more = in_tx({"BEGIN", insert(2), "SELECT * FROM " + table_ + " ORDER BY id"});
    ASSERT_EQ(more.size(), 3u);
    ASSERT_TRUE(more[0].result);
    EXPECT_TRUE(more[0].result->columns.empty());
    ASSERT_TRUE(more[2].result);
    // The transaction sees both of its own rows while other sessions still count none.
    EXPECT_EQ(more[2].result->rows.size(), 2u);
    EXPECT_EQ(more[2].result->primary_key, std::vector<std::string>{"id"})
        << "keys come from the lookup connection";
    // The skipped BEGIN does not count: 1 from before, plus the insert and the SELECT, makes 3.
    // The commit below returns the same number.
    EXPECT_EQ(tx_->status().load(), (TransactionStatus{3, true, false}));

    auto committed = finish_transaction(*tx_, "COMMIT", {});
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(*committed, 3u);
    EXPECT_EQ(committed_rows(), "2");
    EXPECT_EQ(tx_->status().load(), (TransactionStatus{0, false, false}));

    // A typed ROLLBACK ends the next transaction; COMMIT with nothing open is an ordinary
    // statement.
    auto rolled = in_tx({insert(3), "ROLLBACK", "COMMIT"});
    ASSERT_EQ(rolled.size(), 3u);
    EXPECT_TRUE(rolled[1].result && rolled[2].result);
    EXPECT_EQ(committed_rows(), "2");
    EXPECT_FALSE(tx_->status().load().open);
}

TEST_F(TxTest, CommentsBeforeTheKeywordDoNotHideTheTransactionEnd) {
    open(DbType::Postgres);
    if (!tx_) {
        return;
    }
    // The line break ends the comment, so the server does run ROLLBACK. If the keyword were
    // missed, the status would still say open after the server had ended the transaction.
    auto rolled = in_tx({insert(1), "-- undo\nROLLBACK"});
    ASSERT_EQ(rolled.size(), 2u);
    ASSERT_TRUE(rolled[1].result) << rolled[1].result.error();
    EXPECT_FALSE(tx_->status().load().open);
    EXPECT_EQ(committed_rows(), "0") << "the ROLLBACK must not leave the row committed";

    auto committed = in_tx({insert(2), "/* done */ COMMIT"});
    ASSERT_TRUE(committed.at(1).result) << committed[1].result.error();
    EXPECT_FALSE(tx_->status().load().open);
    // Only row 2 counts, as row 1 was rolled back above.
    EXPECT_EQ(committed_rows(), "1");

    // Nothing is open after the COMMIT, and finishing with a commented text still succeeds. The
    // insert after it starts a fresh transaction, whose rollback leaves the count at 1.
    auto ended = finish_transaction(*tx_, "-- by hand\nROLLBACK", {});
    ASSERT_TRUE(ended) << ended.error();
    auto again = in_tx({insert(3), "-- keep\nROLLBACK"});
    ASSERT_TRUE(again.at(1).result);
    EXPECT_EQ(committed_rows(), "1");
}

TEST_F(TxTest, PostgresFailedTransactionAcceptsOnlyRollback) {
    open(DbType::Postgres);
    if (!tx_) {
        return;
    }
    auto failing = in_tx({insert(1), "SAVEPOINT s", "SELECT 1/0", insert(2)});
    ASSERT_EQ(failing.size(), 3u) << "the statement after the failure is not run";
    EXPECT_FALSE(failing[2].result);
    // The insert and the savepoint count, the failed division does not, which gives 2. The
    // transaction stays open but marked as failed.
    EXPECT_EQ(tx_->status().load(), (TransactionStatus{2, true, true}));

    // Going back to a savepoint starts with the word ROLLBACK but does not end the transaction. It
    // clears the failed mark and counts as a statement, so with the insert the total goes from 2
    // to 4.
    auto restored = in_tx({"ROLLBACK TO SAVEPOINT s", insert(2)});
    ASSERT_TRUE(restored.at(1).result) << restored[1].result.error();
    EXPECT_EQ(tx_->status().load(), (TransactionStatus{4, true, false}));

    EXPECT_EQ(in_tx({"SELECT * FROM ops1_missing_table"}).size(), 1u);
    EXPECT_TRUE(tx_->status().load().failed);
    // PostgreSQL answers COMMIT in a failed transaction by rolling it back without an error of its
    // own. The user has to be told that nothing was saved, so the outcome is an error and the
    // status starts again from zero.
    auto commit = in_tx({"COMMIT"});
    ASSERT_FALSE(commit.at(0).result);
    EXPECT_EQ(commit[0].result.error(),
              "Transaction annulée : une instruction a échoué, PostgreSQL n'accepte plus que ROLLBACK");
    EXPECT_EQ(tx_->status().load(), (TransactionStatus{0, false, false}));
    EXPECT_EQ(committed_rows(), "0");
}

TEST_F(TxTest, LostConnectionIsDetectedByItsCount) {
    open(DbType::Postgres);
    if (!tx_) {
        return;
    }
    const auto kill_backend = [&] {
        // Asked inside the transaction, so the id is that of its dedicated connection. The kill is
        // then sent from the shared one, which has to survive.
        auto pid = in_tx({"SELECT pg_backend_pid()"});
        ASSERT_TRUE(pid.at(0).result);
        run(fmt::format("SELECT pg_terminate_backend({})", pid[0].result->rows[0][0]));
        // pg_terminate_backend only signals the process, so it gets a moment to exit.
        std::this_thread::sleep_for(100ms);
    };

    ASSERT_TRUE(in_tx({insert(1)}).at(0).result);
    kill_backend();
    auto after = in_tx({insert(2)});
    ASSERT_EQ(after.size(), 1u);
    ASSERT_FALSE(after[0].result);
    EXPECT_EQ(after[0].result.error(), LOST);
    EXPECT_FALSE(tx_->status().load().open);
    // Row 1 disappeared with its connection, and insert(2) must not have been committed alone on a
    // new one.
    EXPECT_EQ(committed_rows(), "0") << "neither statement may have run outside the transaction";

    // A statement that itself lands on the replacement connection is reported, not shown.
    ASSERT_TRUE(in_tx({insert(3)}).at(0).result);
    kill_backend();
    // Holding the lock allows one statement to be sent directly on the transaction's connection.
    // The lock is local to the test, so it is released before TearDown() rolls back.
    auto locked = tx_->lock({});
    ASSERT_TRUE(locked);
    auto outside = execute_on_transaction_connection(std::nullopt, *locked, "SELECT 1", {});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), std::string(LOST) + " (cette instruction a été exécutée hors transaction)");
    EXPECT_FALSE(locked->record().open);
}

TEST_F(TxTest, AbandonedTransactionIsRolledBackInTheBackground) {
    open(DbType::Postgres);
    if (!tx_) {
        return;
    }
    ASSERT_TRUE(in_tx({insert(1)}).at(0).result);
    // The background job captures its own shared pointer, so the transaction stays alive until the
    // job is done, whoever else lets go of it.
    auto tx = tx_;
    runtime_.spawn([tx](std::stop_token) { rollback_abandoned_transaction(*tx); }).wait();
    EXPECT_EQ(tx_->status().load(), (TransactionStatus{0, false, false}));
    EXPECT_EQ(committed_rows(), "0");
    // The dedicated connection is closed.
    EXPECT_FALSE(db::execute_query(std::nullopt, tx_->connection(), "SELECT 1", {}));
}

TEST_F(TxTest, MariaDbDeadlockEndsTheVictimsTransactionOnly) {
    open(DbType::MySQL);
    if (!tx_) {
        return;
    }
    // Both rows are committed before either transaction starts, so each can lock one and then ask
    // for the other.
    run(fmt::format("INSERT INTO {} VALUES (1, 0), (2, 0)", table_));
    auto other = manual();
    const auto update = [&](int id) {
        return fmt::format("UPDATE {} SET n = n + 1 WHERE id = {}", table_, id);
    };

    // An ordinary error leaves the transaction open.
    auto missing = in_tx({update(1), "SELECT * FROM ops1_missing_table"});
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[1].result.error().find("Le serveur"), std::string::npos);
    EXPECT_TRUE(tx_->status().load().open);

    ASSERT_TRUE(in_tx({update(2)}, other.get()).at(0).result);
    std::vector<StatementOutcome> first;
    // Row 2 is already held by the other transaction, so this update blocks and needs a thread of
    // its own.
    std::jthread waiting([&] { first = in_tx({update(2)}); });
    // Gives the thread time to be waiting. The next update then asks for row 1 and closes the
    // circle: each side waits for the row the other holds.
    std::this_thread::sleep_for(300ms);
    auto second = in_tx({update(1)}, other.get());
    // The outcomes written by the thread may be read only after it has finished.
    waiting.join();

    // The server chooses which side to cancel, so the checks below follow whichever one lost.
    const bool first_lost = !first.at(0).result;
    ASSERT_NE(first_lost, !second.at(0).result) << "exactly one transaction is the victim";
    const auto& victim = first_lost ? first[0] : second[0];
    auto& victim_tx = first_lost ? *tx_ : *other;
    auto& survivor_tx = first_lost ? *other : *tx_;
    EXPECT_NE(victim.result.error().find("Deadlock"), std::string::npos);
    EXPECT_TRUE(victim.result.error().ends_with(
        "\nLe serveur a annulé la transaction : les instructions précédentes ne sont pas appliquées"))
        << victim.result.error();
    EXPECT_FALSE(victim_tx.status().load().open);
    EXPECT_TRUE(survivor_tx.status().load().open);
    auto ended = finish_transaction(survivor_tx, "ROLLBACK", {});
    ASSERT_TRUE(ended) << ended.error();
    // The count is 2 whoever survives: each side has updated both rows by then, and the failed
    // SELECT of the first one is not included.
    EXPECT_EQ(*ended, 2u);
}

// One in-memory connection string is one database: the transaction's own connection sees
// it, and a pooled connection replaced after a cancel does not take the data with it.
TEST(TxEngines, SqliteInMemoryIsOneDatabaseForEveryConnection) {
    base::Runtime runtime{0, 4};
    config::ConnectionConfig config;
    config.name = "memory";
    config.db_type = DbType::SQLite;
    config.database = ":memory:";
    auto shared = db::connect(std::nullopt, config, {}, runtime);
    ASSERT_TRUE(shared) << shared.error().text;
    // Returns the first cell of the first row, or an empty string when the statement fails or
    // gives no rows.
    const auto ask = [&](const std::string& sql) {
        auto result = db::execute_query(std::nullopt, *shared, sql, {});
        EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().text);
        return result && !result->rows.empty() ? std::string(result->rows[0][0]) : std::string();
    };
    ask("CREATE TABLE m (a INTEGER); INSERT INTO m VALUES (1)");

    std::stop_source stop;
    // The recursive query below has no end condition, so only this stop request, sent from another
    // thread after 100 ms, ends it.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto cancelled = db::execute_query(
        std::nullopt, *shared, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c",
        stop.get_token());
    ASSERT_FALSE(cancelled);
    // The table and its row must still be there after the cancelled query.
    EXPECT_EQ(ask("SELECT COUNT(*) FROM m"), "1");

    auto tx = open_manual_transaction(config, *shared, {}, runtime);
    ASSERT_TRUE(tx) << tx.error();
    auto inserted = execute_in_transaction(std::nullopt, std::vector<std::string>{"INSERT INTO m VALUES (2)"}, **tx, {});
    ASSERT_TRUE(inserted.at(0).result) << inserted[0].result.error();
    auto committed = finish_transaction(**tx, "COMMIT", {});
    ASSERT_TRUE(committed) << committed.error();
    // The row was committed on the transaction's own connection and is read through the shared
    // one, so both see the same database.
    EXPECT_EQ(ask("SELECT COUNT(*) FROM m"), "2");
    rollback_abandoned_transaction(**tx);
    db::close_connection(*shared);
}

TEST(TxEngines, NoSqlConnectionsHaveNoManualMode) {
    base::Runtime runtime{0, 2};
    config::ConnectionConfig config;
    config.db_type = DbType::MongoDB;
    // The handle is built without a server, so the refusal comes before any connection attempt and
    // names the engine.
    auto refused = open_manual_transaction(config, DbConnection(DbConnection::Mongo{}), {}, runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Mode transaction manuel indisponible pour MongoDB");
}

}  // namespace
}  // namespace ql::engine::ops
