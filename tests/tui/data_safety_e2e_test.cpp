// The terminal program in tmux against the real servers, where a slip would cost data:
// keys typed while a query runs, a result read before connecting elsewhere, the program
// closed from outside, generated statements, a failed connect over a result, chords in
// text fields and a script that fails half way.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <mongoc/mongoc.h>

#include "engine/db/connector.hpp"
#include "engine/ops/query.hpp"
#include "engine/tds_peer_process.hpp"
#include "flow_support.hpp"
#include "server_env.hpp"
#include "support.hpp"
#include "tmux_support.hpp"

namespace {

using namespace ql::tui::tmux;
namespace cfg = ql::engine::config;

// A connection of the test's own, to set up tables and look at what the program did.
class Direct {
public:
    // `database` in place of the URL's own.
    Direct(const std::string& url, cfg::DbType type, const std::optional<std::string>& database = std::nullopt)
        : runtime_(0, 4) {
        auto config = ql::tui::config_from(url, type, "direct");
        if (database) {
            config.database = *database;
        }
        auto connected = ql::engine::db::connect(std::nullopt, config, {}, runtime_);
        if (connected) {
            connection_.emplace(std::move(*connected));
        } else {
            error_ = connected.error().text;
        }
    }
    ~Direct() {
        if (connection_) {
            ql::engine::db::close_connection(std::move(*connection_));
        }
    }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] bool ok() const { return connection_.has_value(); }
    void exec(const std::string& sql) {
        auto done = ql::engine::ops::run_single_statement(std::nullopt, *connection_, sql, {});
        EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error());
    }
    // The first cell of the first row, or "" without one.
    std::string scalar(const std::string& sql) {
        auto done = ql::engine::ops::run_single_statement(std::nullopt, *connection_, sql, {});
        if (!done || done->rows.size() == 0 || done->rows[0].size() == 0) {
            return {};
        }
        return std::string(done->rows[0][0]);
    }

private:
    ql::base::Runtime runtime_;
    std::optional<ql::engine::db::DbConnection> connection_;
    std::string error_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The limit only bounds a failure; a loaded machine may take long to get there.
bool wait_until(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (ok()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ok();
}

bool process_gone(const std::string& pid) { return pid.empty() || ::kill(std::stoi(pid), 0) != 0; }

std::string pg_config(const std::string& url, const std::string& name = "pg") {
    return connection_toml(name, "Postgres", url, ql::test::split_url(url)->path);
}

// A table of the test's own: made on `db` with `columns` and `rows`, dropped with this,
// also when the test stops early.
class ScratchTable {
public:
    ScratchTable(Direct& db, const std::string& prefix, const std::string& columns, const std::string& rows = "")
        : db_(db), name_(prefix + "_" + std::to_string(::getpid())) {
        db_.exec("CREATE TABLE " + name_ + " " + columns);
        if (!rows.empty()) {
            db_.exec("INSERT INTO " + name_ + " VALUES " + rows);
        }
    }
    ~ScratchTable() { db_.exec("DROP TABLE IF EXISTS " + name_ + " CASCADE"); }
    ScratchTable(const ScratchTable&) = delete;
    ScratchTable& operator=(const ScratchTable&) = delete;
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    Direct& db_;
    std::string name_;
};

// Connects the first listed connection (`listed` shows once the list is drawn) and waits
// for its tables.
bool connect_first(TmuxSession& tmux, const std::string& listed = "pg (PostgreSQL)") {
    if (!tmux.wait_text(listed)) {
        ADD_FAILURE() << "no " << listed << "\n" << tmux.capture();
        return false;
    }
    tmux.keys("Enter");
    if (!tmux.wait_text("Loaded ")) {
        ADD_FAILURE() << "not connected\n" << tmux.capture();
        return false;
    }
    return true;
}

// How many statements run on the server now whose text is like `pattern` (this question
// left out).
std::string running(Direct& db, const std::string& pattern) {
    return db.scalar("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '" + pattern +
                     "' AND query NOT LIKE '%pg_stat_activity%'");
}

// Another PostgreSQL session holding a lock on the server for as long as this lives: a
// DO block that takes it and sleeps. `on` reaches the lock's database, `watch` the server
// from elsewhere (a locked catalogue lets no new session into its database), with the
// right to stop the holder.
class HeldLock {
public:
    HeldLock(const std::string& on, const std::optional<std::string>& database, const std::string& lock,
             const std::string& watch)
        : watch_(watch, cfg::DbType::Postgres), marker_("held_lock_" + std::to_string(::getpid()) + "_" +
                                                       std::to_string(counter_++)) {
        holder_ = std::thread([=, this] {
            Direct holder(on, cfg::DbType::Postgres, database);
            (void)holder.scalar("DO $$ BEGIN /* " + marker_ + " */ " + lock + "; PERFORM pg_sleep(60); END $$");
        });
        (void)wait_until([&] { return held(); });
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    // The holder has the lock and sleeps on it now.
    [[nodiscard]] bool held() {
        return watch_.scalar("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%" + marker_ +
                             "%' AND wait_event = 'PgSleep' AND pid <> pg_backend_pid()") == "1";
    }
    void release() {
        if (holder_.joinable()) {
            (void)watch_.scalar("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE '%" + marker_ +
                                "%' AND pid <> pg_backend_pid()");
            holder_.join();
            // Gone from the server too, so that its database can be dropped.
            (void)wait_until([&] {
                return watch_.scalar("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%" + marker_ +
                                     "%' AND pid <> pg_backend_pid()") == "0";
            });
        }
    }

private:
    static inline int counter_ = 0;
    Direct watch_;
    std::string marker_;
    std::thread holder_;
};

// A database of the test's own, dropped with this (its sessions with it).
class ScratchDatabase {
public:
    ScratchDatabase(Direct& db, const std::string& prefix) : db_(db), name_(prefix + "_" + std::to_string(::getpid())) {
        db_.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        db_.exec("CREATE DATABASE " + name_);
    }
    ~ScratchDatabase() { db_.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    Direct& db_;
    std::string name_;
};

// Typing during a slow SELECT: the text lands in the editor that had the focus; no key
// reaches the result the query brings back (no row is deleted, "q" does not quit); Esc
// is offered as the way out, and Ctrl+Q cancels the query on the server and quits.
TEST(TuiDataSafety, KeysTypedWhileAQueryRunsStayInTheEditor) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    Direct db(url, cfg::DbType::Postgres);
    ASSERT_TRUE(db.ok()) << db.error();
    const ScratchTable scratch(db, "busy_keys", "(id int PRIMARY KEY, name text)", "(1, 'one'), (2, 'two'), (3, 'three')");
    const std::string& table = scratch.name();
    TmuxSession tmux(160, 40, "tui -na", "", pg_config(url));
    ASSERT_TRUE(connect_first(tmux));
    tmux.run_in_console("SELECT * FROM " + table + " WHERE (SELECT pg_sleep(3)) IS NOT NULL ORDER BY id");
    ASSERT_TRUE(tmux.wait_text("Executing query...")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text(" Esc Cancel query ")) << tmux.capture();
    tmux.save("tui-busy-hints");
    tmux.keys("-l " + quote(" -- rerun yesterday, then queue"));
    tmux.keys("Enter");
    // Whatever became of the program, the typed "d" … "y" deleted nothing.
    ASSERT_TRUE(tmux.wait_for([](const std::string& s) {
        return s.find("Query executed: 3 rows") != std::string::npos || s.find("EXIT=") != std::string::npos;
    })) << tmux.capture();
    EXPECT_EQ(db.scalar("SELECT count(*) FROM " + table), "3");
    ASSERT_TRUE(tmux.wait_text("Query executed: 3 rows")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("rerun yesterday, then queue")) << tmux.capture();
    // The program is still there and every row too.
    tmux.keys("?");
    ASSERT_TRUE(tmux.wait_text("Help: Tab=switch panels")) << tmux.capture();
    EXPECT_EQ(tmux.capture().find(" Delete Row "), std::string::npos);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM " + table), "3");

    // Ctrl+Q while a query runs: the query stops on the server and the program ends now.
    const std::string marker = "busy_quit_" + std::to_string(::getpid());
    tmux.run_in_console("SELECT pg_sleep(60) AS " + marker);
    ASSERT_TRUE(tmux.wait_text("Executing query...")) << tmux.capture();
    ASSERT_TRUE(wait_until([&] { return running(db, "%AS " + marker + "%") == "1"; }));
    tmux.keys("C-q");
    EXPECT_TRUE(tmux.wait_text("EXIT=0")) << tmux.capture();
    EXPECT_TRUE(wait_until([&] { return running(db, "%AS " + marker + "%") == "0"; }, std::chrono::seconds(5)));
}

// A row change that waits on the server (here a slow trigger; on a live server, a row
// another session holds) can be stopped with Esc, and what is typed meanwhile does not
// act afterwards: no quit, no deletion, the row as it was. The same for a column change
// that waits for a long read of the table to end.
TEST(TuiDataSafety, KeysTypedWhileAChangeWaitsActOnNothing) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    Direct db(url, cfg::DbType::Postgres);
    ASSERT_TRUE(db.ok()) << db.error();
    const ScratchTable scratch(db, "slow_change", "(id int PRIMARY KEY, name text)",
                               "(1, 'one'), (2, 'two'), (3, 'three')");
    const std::string& table = scratch.name();
    db.exec("CREATE OR REPLACE FUNCTION " + table + "_slow() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN PERFORM pg_sleep(8); RETURN NEW; END $$");
    db.exec("CREATE TRIGGER " + table + "_slow BEFORE UPDATE ON " + table + " FOR EACH ROW EXECUTE FUNCTION " +
            table + "_slow()");
    const auto updating = [&] { return running(db, "UPDATE %" + table + "%"); };

    TmuxSession tmux(160, 40, "tui -na", "", pg_config(url));
    ASSERT_TRUE(connect_first(tmux));
    tmux.run_in_console("SELECT * FROM " + table + " ORDER BY id");
    ASSERT_TRUE(tmux.wait_text("Results (3 rows")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(" Edit Row ")) << tmux.capture();
    tmux.keys("Tab");
    tmux.keys("-l X");
    tmux.keys("Enter");
    ASSERT_TRUE(wait_until([&] { return updating() == "1"; })) << tmux.capture();
    tmux.keys("-l qdy");
    tmux.keys("Enter");
    tmux.keys("Escape");
    EXPECT_TRUE(wait_until([&] { return updating() == "0"; }, std::chrono::seconds(5)));
    EXPECT_TRUE(tmux.wait_text("Update failed: ")) << tmux.capture();
    tmux.keys("?");
    EXPECT_TRUE(tmux.wait_text("Help: Tab=switch panels")) << tmux.capture();
    const auto after = tmux.capture();
    EXPECT_EQ(after.find(" Delete Row "), std::string::npos) << after;
    EXPECT_EQ(after.find(" Edit Row "), std::string::npos) << after;
    EXPECT_EQ(db.scalar("SELECT string_agg(name, ',' ORDER BY id) FROM " + table), "one,two,three");
    // While it ran, only the way out was offered.
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(" Edit Row ")) << tmux.capture();
    tmux.keys("Tab");
    tmux.keys("-l Y");
    tmux.keys("Enter");
    ASSERT_TRUE(wait_until([&] { return updating() == "1"; })) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text(" Esc Cancel query ")) << tmux.capture();
    tmux.save("tui-row-change-waits");
    tmux.keys("Escape");
    EXPECT_TRUE(tmux.wait_text("Update failed: ")) << tmux.capture();

    // A rename of a column while another session reads the table.
    const std::string reading = "reading_" + std::to_string(::getpid());
    std::thread reader([&] {
        Direct other(url, cfg::DbType::Postgres);
        (void)other.scalar("SELECT pg_sleep(30) AS " + reading + " FROM " + table + " LIMIT 1");
    });
    ASSERT_TRUE(wait_until([&] { return running(db, "%AS " + reading + "%") == "1"; }));
    tmux.keys("Tab");  // Results → Connections → Tables
    tmux.keys("Tab");
    tmux.select_table(table);
    tmux.keys("s");
    ASSERT_TRUE(tmux.wait_text(" Schema Modification ")) << tmux.capture();
    tmux.keys("r");
    ASSERT_TRUE(tmux.wait_text(" Select Column to Rename ")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(" Rename Column ")) << tmux.capture();
    tmux.keys("-l x");
    tmux.keys("Enter");
    const auto renaming = [&] { return running(db, "ALTER TABLE %" + table + "%"); };
    EXPECT_TRUE(wait_until([&] { return renaming() == "1"; })) << tmux.capture();
    tmux.keys("-l qdy");
    tmux.keys("Escape");
    EXPECT_TRUE(wait_until([&] { return renaming() == "0"; }, std::chrono::seconds(5)));
    EXPECT_TRUE(tmux.wait_text("Failed to rename column: ")) << tmux.capture();
    tmux.keys("?");
    EXPECT_TRUE(tmux.wait_text("Help: Tab=switch panels")) << tmux.capture();
    db.exec("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE '%AS " + reading +
            "%' AND query NOT LIKE '%pg_stat_activity%'");
    reader.join();
    EXPECT_EQ(db.scalar("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                        "information_schema.columns WHERE table_name = '" + table + "'"),
              "id,name");
    tmux.quit();
    db.exec("DROP TRIGGER " + table + "_slow ON " + table);
    db.exec("DROP FUNCTION " + table + "_slow()");
}

// While the catalogue waits on the server (here another session locks it; on a live
// server, a long schema change), reloading the tables and reading a table's columns keep
// the screen: what is typed meanwhile acts on nothing (no connection deleted, no column
// dropped), Esc stops the wait on the server, and Ctrl+Q quits at once.
TEST(TuiDataSafety, KeysTypedWhileTheCatalogueWaitsActOnNothing) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    QL_REQUIRE_SERVER_ENV(admin_url, "QL_TEST_PG_ADMIN_URL");
    Direct db(url, cfg::DbType::Postgres);
    ASSERT_TRUE(db.ok()) << db.error();
    // The catalogue is locked in a database of the test's own, so no other test waits.
    const ScratchDatabase scratch(db, "ql_waits");
    Direct inside(url, cfg::DbType::Postgres, scratch.name());
    ASSERT_TRUE(inside.ok()) << inside.error();
    inside.exec("CREATE TABLE kept (id int PRIMARY KEY, name text)");
    const auto columns = [&] {
        return inside.scalar("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                             "information_schema.columns WHERE table_name = 'kept'");
    };
    const auto lock_catalogue = [&](const std::string& catalogue) {
        return std::make_unique<HeldLock>(admin_url, scratch.name(),
                                          "LOCK TABLE pg_catalog." + catalogue + " IN ACCESS EXCLUSIVE MODE",
                                          admin_url);
    };
    const auto listing = [&] { return running(db, "%information_schema.tables%"); };
    TmuxSession tmux(160, 40, "tui -na", "", connection_toml("pg", "Postgres", url, scratch.name()));
    ASSERT_TRUE(tmux.wait_text("pg (PostgreSQL)")) << tmux.capture();
    // With the schemas locked a session still opens, but the tables cannot be listed.
    // "d" and "y" typed meanwhile in the connections panel would delete the connection.
    auto lock = lock_catalogue("pg_namespace");
    ASSERT_TRUE(lock->held());
    const auto listing_stops = [&](const std::string& how) {
        ASSERT_TRUE(wait_until([&] { return listing() == "1"; })) << how << "\n" << tmux.capture();
        EXPECT_TRUE(tmux.wait_text(" Esc Cancel query ")) << how << "\n" << tmux.capture();
        tmux.keys("d");
        tmux.keys("y");
        tmux.keys("Escape");
        EXPECT_TRUE(wait_until([&] { return listing() == "0"; }, std::chrono::seconds(5)))
            << how << "\n" << tmux.capture();
        EXPECT_TRUE(tmux.wait_text("Failed to fetch tables: ")) << how << "\n" << tmux.capture();
        tmux.keys("?");
        EXPECT_TRUE(tmux.wait_text("Help: Tab=switch panels")) << how << "\n" << tmux.capture();
        EXPECT_NE(tmux.config_file().find("name = \"pg\""), std::string::npos) << how << "\n" << tmux.config_file();
        EXPECT_EQ(tmux.capture().find("Delete connection"), std::string::npos) << how << "\n" << tmux.capture();
    };
    tmux.keys("Enter");
    listing_stops("the listing after connecting");
    EXPECT_TRUE(tmux.wait_text("Connected: pg")) << tmux.capture();
    tmux.keys("C-r");
    listing_stops("Ctrl+R");
    lock->release();
    // The stopped sessions were closed; a reload now leaves a fresh one for what follows.
    tmux.keys("C-r");
    ASSERT_TRUE(tmux.wait_text("Loaded 1 schemas, 1 tables")) << tmux.capture();

    // The columns of a table, read to drop one: Enter and "y" typed meanwhile would pick the
    // first column and drop it.
    tmux.keys("Tab");
    tmux.select_table("kept");
    tmux.keys("s");
    ASSERT_TRUE(tmux.wait_text(" Schema Modification ")) << tmux.capture();
    lock = lock_catalogue("pg_attribute");
    ASSERT_TRUE(lock->held());
    tmux.keys("d");
    const auto reading = [&] { return running(db, "%FROM pg_attribute a%"); };
    ASSERT_TRUE(wait_until([&] { return reading() == "1"; })) << tmux.capture();
    tmux.keys("Enter");
    tmux.keys("y");
    tmux.keys("Escape");
    EXPECT_TRUE(wait_until([&] { return reading() == "0"; }, std::chrono::seconds(5))) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("Failed to fetch table columns")) << tmux.capture();
    lock->release();
    EXPECT_EQ(tmux.capture().find(" Confirm Drop "), std::string::npos) << tmux.capture();
    EXPECT_EQ(columns(), "id,name");
    tmux.save("tui-columns-read-stopped");
    tmux.keys("Escape");
    ASSERT_TRUE(tmux.wait_for([](const std::string& screen) {
        return screen.find(" Schema Modification ") == std::string::npos;
    })) << tmux.capture();

    // Ctrl+Q during a reload that waits: the program ends now, and its query with it.
    lock = lock_catalogue("pg_namespace");
    ASSERT_TRUE(lock->held());
    tmux.keys("C-r");
    ASSERT_TRUE(wait_until([&] { return listing() == "1"; })) << tmux.capture();
    tmux.keys("C-q");
    EXPECT_TRUE(tmux.wait_text("EXIT=0")) << tmux.capture();
    EXPECT_TRUE(wait_until([&] { return listing() == "0"; }, std::chrono::seconds(5)));
    EXPECT_TRUE(lock->held()) << "the program waited for the lock to go";
}

// Emptying a table that another session locks: the row count before the question and the
// DELETE after it both wait on the server. A "y" typed while the count waits does not
// answer the question that comes after, Esc stops either wait on the server, and the
// table keeps its rows.
TEST(TuiDataSafety, EmptyingATableThatWaitsCanBeStopped) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    Direct db(url, cfg::DbType::Postgres);
    ASSERT_TRUE(db.ok()) << db.error();
    const ScratchTable scratch(db, "empty_waits", "(id int PRIMARY KEY)", "(1), (2), (3)");
    const std::string& table = scratch.name();
    const auto lock = [&](const std::string& mode) {
        return std::make_unique<HeldLock>(url, std::nullopt, "LOCK TABLE " + table + " IN " + mode + " MODE", url);
    };
    const auto counting = [&] { return running(db, "SELECT COUNT(*) FROM %" + table + "%"); };
    const auto deleting = [&] { return running(db, "DELETE FROM %" + table + "%"); };
    TmuxSession tmux(160, 40, "tui -na", "", pg_config(url));
    ASSERT_TRUE(connect_first(tmux));
    tmux.keys("Tab");
    tmux.select_table(table);

    // Esc while the rows are counted: no question.
    auto held = lock("ACCESS EXCLUSIVE");
    ASSERT_TRUE(held->held());
    tmux.keys("t");
    ASSERT_TRUE(wait_until([&] { return counting() == "1"; })) << tmux.capture();
    tmux.keys("Escape");
    EXPECT_TRUE(wait_until([&] { return counting() == "0"; }, std::chrono::seconds(5))) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("Truncate cancelled")) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("row(s) will be deleted"), std::string::npos) << tmux.capture();

    // A "y" typed while they are counted is not the answer.
    tmux.keys("t");
    ASSERT_TRUE(wait_until([&] { return counting() == "1"; })) << tmux.capture();
    tmux.keys("y");
    held->release();
    ASSERT_TRUE(tmux.wait_text("1 table, 3 row(s) will be deleted")) << tmux.capture();
    EXPECT_EQ(db.scalar("SELECT count(*) FROM " + table), "3");
    tmux.keys("n");
    ASSERT_TRUE(tmux.wait_text("Truncate cancelled")) << tmux.capture();

    // The DELETE waits (reading is allowed, changing is not): Esc stops it.
    held = lock("EXCLUSIVE");
    ASSERT_TRUE(held->held());
    tmux.keys("t");
    ASSERT_TRUE(tmux.wait_text("1 table, 3 row(s) will be deleted")) << tmux.capture();
    tmux.keys("y");
    ASSERT_TRUE(wait_until([&] { return deleting() == "1"; })) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text(" Esc Cancel query ")) << tmux.capture();
    tmux.save("tui-truncate-waits");
    tmux.keys("q");
    tmux.keys("Escape");
    EXPECT_TRUE(wait_until([&] { return deleting() == "0"; }, std::chrono::seconds(5))) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("Truncate failed: ")) << tmux.capture();
    held->release();
    EXPECT_EQ(db.scalar("SELECT count(*) FROM " + table), "3");
    tmux.keys("?");
    EXPECT_TRUE(tmux.wait_text("Help: Tab=switch panels")) << tmux.capture();
    tmux.quit();
}

// A Redis command that waits on the server (here every client's writes are paused; on a
// live server, a busy script) keeps the screen too: "q" typed meanwhile does not quit, Esc
// stops the FLUSHDB before the server runs it, and the keys stay.
TEST(TuiDataSafety, KeysTypedWhileARedisCommandWaitsActOnNothing) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_REDIS_URL");
    const ql::test::FixtureLock lock("redis-db10");
    const auto parts = ql::test::split_url(url);
    ASSERT_TRUE(parts) << parts.error();
    const std::string cli = "redis-cli -h " + parts->host + " -p " + std::to_string(parts->port) + " -a " +
                            quote(parts->password) + " --no-auth-warning -n 10 ";
    if (run("command -v redis-cli").empty()) {
        GTEST_SKIP() << "redis-cli is not installed";
    }
    run(cli + "FLUSHDB");
    run(cli + "MSET kept:1 one kept:2 two");
    TmuxSession tmux(160, 40, "tui -na", "", connection_toml("cache", "Redis", url, "10"));
    ASSERT_TRUE(tmux.wait_text("cache (Redis)")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("base(s) : Entrée sur une base pour lire ses clés")) << tmux.capture();
    tmux.keys("Tab");
    for (int i = 0; i < 10; ++i) {
        tmux.keys("Down");
    }
    tmux.keys("t");
    ASSERT_TRUE(tmux.wait_text("Vider la base db10 (FLUSHDB) ?")) << tmux.capture();
    // Paused for at most 20 s, so that a test that stops early leaves nothing paused.
    struct Unpause {
        std::string cli;
        ~Unpause() { run(cli + "CLIENT UNPAUSE"); }
    } unpause{cli};
    ASSERT_NE(run(cli + "CLIENT PAUSE 20000 WRITE").find("OK"), std::string::npos);
    tmux.keys("o");
    EXPECT_TRUE(tmux.wait_text(" Esc Cancel query ")) << tmux.capture();
    tmux.keys("q");
    tmux.keys("Escape");
    EXPECT_TRUE(tmux.wait_text("FLUSHDB db10 : ")) << tmux.capture();
    run(cli + "CLIENT UNPAUSE");
    tmux.keys("?");
    EXPECT_TRUE(tmux.wait_text("Aide Redis")) << tmux.capture();
    EXPECT_EQ(run(cli + "DBSIZE"), "2\n");
    tmux.quit();
    run(cli + "FLUSHDB");
}

// A Redis console command that blocks on the server (BLPOP of an empty list): Esc stops it
// and its connection closes, so the server lets go of it too; Ctrl+Q during another one
// quits at once, and the server is left with no blocked client either.
TEST(TuiDataSafety, ABlockingRedisConsoleCommandStopsWithEscAndCtrlQ) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_REDIS_URL");
    const ql::test::FixtureLock lock("redis-db10");
    const auto parts = ql::test::split_url(url);
    ASSERT_TRUE(parts) << parts.error();
    if (run("command -v redis-cli").empty()) {
        GTEST_SKIP() << "redis-cli is not installed";
    }
    const std::string cli = "redis-cli -h " + parts->host + " -p " + std::to_string(parts->port) + " -a " +
                            quote(parts->password) + " --no-auth-warning -n 10 ";
    const std::string list = "ql_blocked_" + std::to_string(::getpid());
    // Clients blocked in this test's database, as the server sees them (other tests block
    // in databases of their own at the same time).
    const auto blocked = [&] {
        std::istringstream clients(run(cli + "CLIENT LIST"));
        std::size_t n = 0;
        for (std::string line; std::getline(clients, line);) {
            n += line.find(" db=10 ") != std::string::npos && line.find(" cmd=blpop ") != std::string::npos;
        }
        return n;
    };
    ASSERT_EQ(blocked(), 0u);
    TmuxSession tmux(160, 40, "tui -na", "", connection_toml("cache", "Redis", url, "10"));
    ASSERT_TRUE(tmux.wait_text("cache (Redis)")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("base(s) : Entrée sur une base pour lire ses clés")) << tmux.capture();
    tmux.run_in_console("BLPOP " + list + " 60");
    ASSERT_TRUE(wait_until([&] { return blocked() == 1; })) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text(" Esc Cancel query ")) << tmux.capture();
    tmux.save("tui-redis-blocked-hints");
    tmux.keys("Escape");
    EXPECT_TRUE(tmux.wait_text("requête annulée")) << tmux.capture();
    EXPECT_TRUE(wait_until([&] { return blocked() == 0; }, std::chrono::seconds(5)));
    // The program goes on: the next command runs.
    tmux.run_in_console("PING");
    EXPECT_TRUE(tmux.wait_text("1 commande(s) exécutée(s)")) << tmux.capture();

    tmux.run_in_console("BLPOP " + list + " 60");
    ASSERT_TRUE(wait_until([&] { return blocked() == 1; })) << tmux.capture();
    tmux.keys("C-q");
    EXPECT_TRUE(tmux.wait_text("EXIT=0")) << tmux.capture();
    EXPECT_TRUE(wait_until([&] { return blocked() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(tmux.flags(), kRestored);
}

// A MongoDB command the driver cannot interrupt (an awaitable hello, which the test server
// answers after 10 s): Esc says it cannot stop it, and Ctrl+Q quits at once, with the
// console text saved and the terminal given back, instead of waiting for the answer.
TEST(TuiDataSafety, CtrlQDuringAMongoCommandQuitsWithoutWaitingForIt) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    // The server's process id, which makes a hello wait for a change.
    std::string process_id;
    {
        mongoc_init();
        bson_error_t error{};
        mongoc_uri_t* uri = mongoc_uri_new_with_error(url.c_str(), &error);
        ASSERT_NE(uri, nullptr) << error.message;
        mongoc_client_t* client = mongoc_client_new_from_uri(uri);
        bson_t* hello = BCON_NEW("hello", BCON_INT32(1));
        bson_t reply;
        const bool answered = mongoc_client_command_simple(client, "admin", hello, nullptr, &reply, &error);
        bson_iter_t it;
        if (answered && bson_iter_init_find(&it, &reply, "topologyVersion") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
            bson_iter_t inner;
            if (bson_iter_recurse(&it, &inner) && bson_iter_find(&inner, "processId") && BSON_ITER_HOLDS_OID(&inner)) {
                char hex[25];
                bson_oid_to_string(bson_iter_oid(&inner), hex);
                process_id = hex;
            }
        }
        bson_destroy(&reply);
        bson_destroy(hello);
        mongoc_client_destroy(client);
        mongoc_uri_destroy(uri);
        ASSERT_TRUE(answered) << error.message;
    }
    ASSERT_FALSE(process_id.empty());
    const std::string waiting = "db.runCommand({hello: 1, maxAwaitTimeMS: 10000, topologyVersion: {processId: ObjectId(\"" +
                                process_id + "\"), counter: NumberLong(0)}})";
    TmuxSession tmux(160, 40, "tui -na", "",
                     connection_toml("docs", "MongoDB", url, ql::test::split_url(url)->path, "auth_source = \"admin\"\n"));
    ASSERT_TRUE(tmux.wait_text("docs (MongoDB)")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(" collection(s)")) << tmux.capture();
    const auto started = Clock::now();
    tmux.run_in_console(waiting);
    ASSERT_TRUE(tmux.wait_text(" Ctrl+Q Quitter sans attendre")) << tmux.capture();
    tmux.save("tui-mongo-busy-hints");
    tmux.keys("Escape");
    EXPECT_TRUE(tmux.wait_text("Cette commande ne peut pas être arrêtée en cours")) << tmux.capture();
    tmux.keys("C-q");
    EXPECT_TRUE(tmux.wait_text("EXIT=0")) << tmux.capture();
    // Before the server would have answered (10 s after the command began).
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(9));
    EXPECT_EQ(tmux.flags(), kRestored);
    EXPECT_NE(read_file(tmux.config_dir() / "queries.toml").find("maxAwaitTimeMS"), std::string::npos)
        << read_file(tmux.config_dir() / "queries.toml");
}

// A result read from PostgreSQL stays with PostgreSQL: once connected to MariaDB (which
// has a table of the same name), deleting one of its rows touches neither server, and
// the deletion question names the connection and the table.
TEST(TuiDataSafety, AResultReadBeforeConnectingElsewhereIsReadOnly) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(pg_url, "QL_TEST_PG_URL");
    QL_REQUIRE_SERVER_ENV(my_url, "QL_TEST_MYSQL_URL");
    Direct pg(pg_url, cfg::DbType::Postgres);
    Direct my(my_url, cfg::DbType::MySQL);
    ASSERT_TRUE(pg.ok()) << pg.error();
    ASSERT_TRUE(my.ok()) << my.error();
    const std::string columns = "(id int PRIMARY KEY, name varchar(20))";
    const std::string rows = "(1, 'ann'), (2, 'bob'), (3, 'cyd')";
    const ScratchTable on_pg(pg, "people", columns, rows);
    const ScratchTable on_my(my, "people", columns, rows);
    const std::string& table = on_pg.name();
    TmuxSession tmux(160, 40, "tui -na", "",
                     pg_config(pg_url) + "\n" +
                         connection_toml("maria", "MySQL", my_url, ql::test::split_url(my_url)->path));
    ASSERT_TRUE(connect_first(tmux, "maria (MySQL)"));
    tmux.run_in_console("SELECT * FROM " + table + " ORDER BY id");
    ASSERT_TRUE(tmux.wait_text("Results (3 rows")) << tmux.capture();
    tmux.keys("d");
    ASSERT_TRUE(tmux.wait_text("id = 1")) << tmux.capture();
    const auto question = tmux.capture();
    EXPECT_NE(question.find(table), std::string::npos) << question;
    EXPECT_NE(question.find("on pg"), std::string::npos) << question;
    tmux.save("tui-delete-names-connection");
    tmux.keys("n");
    ASSERT_TRUE(tmux.wait_text("Delete cancelled")) << tmux.capture();

    tmux.keys("Tab");  // Results → Connections
    tmux.keys("Down");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_connected("maria")) << tmux.capture();
    tmux.keys("BTab");  // Connections → Results
    tmux.keys("d");
    tmux.keys("y");
    ASSERT_TRUE(tmux.wait_for([](const std::string& s) {
        return s.find("Read-only result") != std::string::npos || s.find("Row deleted") != std::string::npos;
    })) << tmux.capture();
    EXPECT_EQ(my.scalar("SELECT count(*) FROM " + table), "3");
    EXPECT_EQ(pg.scalar("SELECT count(*) FROM " + table), "3");
    tmux.keys("Enter");
    EXPECT_TRUE(tmux.wait_text("Read-only result")) << tmux.capture();
    EXPECT_EQ(tmux.capture().find(" Edit Row "), std::string::npos);
    tmux.save("tui-result-after-reconnect");
    tmux.quit();
}

// Documents read through one MongoDB connection stay with it: once connected through
// another, deleting the shown document is refused and the collection keeps it.
TEST(TuiDataSafety, DocumentsReadBeforeConnectingElsewhereAreReadOnly) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    const std::string db = "ql_safety_" + std::to_string(::getpid());
    const std::string coll = "kept" + std::to_string(::getpid());
    const std::string path = ql::test::split_url(url)->path;
    TmuxSession tmux(160, 40, "tui -na", "",
                     connection_toml("docs-a", "MongoDB", url, path, "auth_source = \"admin\"\n") + "\n" +
                         connection_toml("docs-b", "MongoDB", url, path, "auth_source = \"admin\"\n"));
    ASSERT_TRUE(tmux.wait_text("docs-b (MongoDB)")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(" collection(s)")) << tmux.capture();
    const std::string find = "db." + coll + ".find({}).sort({n: 1})";
    tmux.run_in_console("use " + db + "; db." + coll + ".insertMany([{n: 1}, {n: 2}]); " + find);
    ASSERT_TRUE(tmux.wait_text("3 commande(s) exécutée(s) : 2 ligne(s)")) << tmux.capture();

    tmux.keys("Tab");  // Results → Connections
    tmux.keys("Down");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(" collection(s)")) << tmux.capture();
    tmux.keys("BTab");  // → the documents read through docs-a
    tmux.keys("d");
    tmux.keys("o");
    ASSERT_TRUE(tmux.wait_for([](const std::string& s) {
        return s.find("Résultat en lecture seule") != std::string::npos ||
               s.find("modification(s) appliquée(s)") != std::string::npos;
    })) << tmux.capture();
    EXPECT_NE(tmux.capture().find("lu par docs-a avant la connexion à docs-b"), std::string::npos) << tmux.capture();
    tmux.run_in_console("use " + db + "; " + find);
    EXPECT_TRUE(tmux.wait_text("2 commande(s) exécutée(s) : 2 ligne(s)")) << tmux.capture();
    tmux.run_in_console("use " + db + "; db.dropDatabase()");
    ASSERT_TRUE(tmux.wait_text("commande(s) destructive(s) : exécuter ?")) << tmux.capture();
    tmux.keys("o");
    ASSERT_TRUE(tmux.wait_text("2 commande(s) exécutée(s)")) << tmux.capture();
    tmux.quit();
}

// What the user made is on disk before the program is gone: a connection once the form
// saves it, console text when the terminal hangs up, and a query killed with the program
// stops on the server.
TEST(TuiDataSafety, WorkSurvivesTheTerminalClosing) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    {
        TmuxSession tmux(120, 30, "tui -na", "", pg_config(url));
        ASSERT_TRUE(tmux.wait_text("pg (PostgreSQL)")) << tmux.capture();
        tmux.keys("n");
        ASSERT_TRUE(tmux.wait_text(" New Connection ")) << tmux.capture();
        for (int i = 0; i < 14; ++i) {
            tmux.keys("BSpace");
        }
        tmux.keys("-l kept-conn");
        tmux.keys("Enter");
        ASSERT_TRUE(tmux.wait_text("Added connection: kept-conn")) << tmux.capture();
        EXPECT_TRUE(wait_until([&] { return tmux.config_file().find("kept-conn") != std::string::npos; }))
            << tmux.config_file();

        // Text typed just before the terminal goes away.
        tmux.bytes("\x1b[<0;80;6M\x1b[<0;80;6m");
        tmux.keys("-l " + quote("select 'typed before the hangup'"));
        ASSERT_TRUE(tmux.wait_text("typed before the hangup")) << tmux.capture();
        const std::string pid = tmux.program_pid();
        run(tmux.tmux() + " kill-session -t ql");
        ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
        EXPECT_NE(read_file(tmux.config_dir() / "queries.toml").find("typed before the hangup"), std::string::npos)
            << read_file(tmux.config_dir() / "queries.toml");
        EXPECT_NE(tmux.config_file().find("kept-conn"), std::string::npos);
    }
    {
        // An edited connection is written as soon as the form saves it, and stays written
        // when the terminal goes away.
        TmuxSession tmux(120, 30, "tui -na", "", pg_config(url));
        ASSERT_TRUE(tmux.wait_text("pg (PostgreSQL)")) << tmux.capture();
        tmux.keys("e");
        ASSERT_TRUE(tmux.wait_text(" Edit Connection ")) << tmux.capture();
        tmux.keys("-l _edited");
        tmux.keys("Enter");
        ASSERT_TRUE(tmux.wait_text("Updated connection: pg_edited")) << tmux.capture();
        EXPECT_TRUE(wait_until([&] { return tmux.config_file().find("name = \"pg_edited\"") != std::string::npos; }))
            << tmux.config_file();
        const std::string pid = tmux.program_pid();
        run(tmux.tmux() + " kill-session -t ql");
        ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
        const std::string written = tmux.config_file();
        EXPECT_NE(written.find("name = \"pg_edited\""), std::string::npos) << written;
        EXPECT_EQ(written.find("name = \"pg\""), std::string::npos) << written;
        EXPECT_EQ(written.find("[[connections]]"), written.rfind("[[connections]]")) << written;
    }
    {
        // Console text is saved shortly after typing stops, while the program runs on.
        TmuxSession tmux(120, 30, "tui -na", "", pg_config(url));
        ASSERT_TRUE(tmux.wait_text("pg (PostgreSQL)")) << tmux.capture();
        tmux.bytes("\x1b[<0;80;6M\x1b[<0;80;6m");
        tmux.keys("-l " + quote("select 'saved while idle'"));
        EXPECT_TRUE(wait_until([&] {
            return read_file(tmux.config_dir() / "queries.toml").find("saved while idle") != std::string::npos;
        }));
        tmux.quit();
    }
    {
        // SIGTERM during a long query: the server stops it too.
        Direct db(url, cfg::DbType::Postgres);
        ASSERT_TRUE(db.ok()) << db.error();
        TmuxSession tmux(120, 30, "tui -na", "", pg_config(url));
        ASSERT_TRUE(connect_first(tmux));
        const std::string marker = "killed_" + std::to_string(::getpid());
        tmux.run_in_console("SELECT pg_sleep(60) AS " + marker, 80);
        ASSERT_TRUE(wait_until([&] { return running(db, "%AS " + marker + "%") == "1"; })) << tmux.capture();
        const std::string pid = tmux.program_pid();
        run("kill -TERM " + pid);
        EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, std::chrono::seconds(5)));
        EXPECT_TRUE(wait_until([&] { return running(db, "%AS " + marker + "%") == "0"; }, std::chrono::seconds(5)));
        EXPECT_NE(read_file(tmux.config_dir() / "queries.toml").find(marker), std::string::npos);
        EXPECT_TRUE(tmux.wait_text("EXIT=")) << tmux.capture();
        EXPECT_EQ(tmux.flags(), kRestored);
    }
}

// Enter on a table while the console holds the user's own text opens the statement in a
// new console tab; the text stays where it was.
TEST(TuiDataSafety, EnterOnATableKeepsTheConsoleText) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    Direct db(url, cfg::DbType::Postgres);
    ASSERT_TRUE(db.ok()) << db.error();
    const ScratchTable scratch(db, "keep_text", "(id int PRIMARY KEY)");
    const std::string& table = scratch.name();
    const std::string queries =
        "active_tab = 0\n\n[[tabs]]\nname = \"Query 1\"\nquery = \"-- my precious work\"\ncursor_position = 0\n"
        "is_modified = false\n";
    TmuxSession tmux(160, 40, "tui -na", queries, pg_config(url));
    ASSERT_TRUE(connect_first(tmux, "my precious work"));
    tmux.keys("Tab");
    tmux.select_table(table);
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("SELECT * FROM \"public\".\"" + table + "\" LIMIT 100;")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("│ Query 2*")) << tmux.capture();
    tmux.save("tui-table-in-new-tab");
    tmux.quit();
    const auto saved = read_file(tmux.config_dir() / "queries.toml");
    EXPECT_NE(saved.find("my precious work"), std::string::npos) << saved;
    EXPECT_NE(saved.find("LIMIT 100"), std::string::npos) << saved;
}

// Enter on a MongoDB collection or a Redis key while the console holds the user's own
// text: the generated command opens in a new console tab, and the text stays.
TEST(TuiDataSafety, EnterOnACollectionOrAKeyKeepsTheConsoleText) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(mongo_url, "QL_TEST_MONGO_URL");
    QL_REQUIRE_SERVER_ENV(redis_url, "QL_TEST_REDIS_URL");
    const auto type_own_text = [](TmuxSession& tmux, const std::string& text) {
        tmux.bytes("\x1b[<0;100;6M\x1b[<0;100;6m");
        tmux.keys("C-a");
        tmux.keys("-l " + quote(text));
        ASSERT_TRUE(tmux.wait_text(text)) << tmux.capture();
    };
    const auto both_kept = [](TmuxSession& tmux, const std::string& own, const std::string& generated) {
        tmux.quit();
        const auto saved = read_file(tmux.config_dir() / "queries.toml");
        EXPECT_NE(saved.find(own), std::string::npos) << saved;
        EXPECT_NE(saved.find(generated), std::string::npos) << saved;
    };
    {
        const std::string db = "ql_keep_" + std::to_string(::getpid());
        const std::string coll = "keepcoll" + std::to_string(::getpid());
        TmuxSession tmux(160, 40, "tui -na", "",
                         connection_toml("docs", "MongoDB", mongo_url, ql::test::split_url(mongo_url)->path,
                                         "auth_source = \"admin\"\n"));
        ASSERT_TRUE(tmux.wait_text("docs (MongoDB)")) << tmux.capture();
        tmux.keys("Enter");
        ASSERT_TRUE(tmux.wait_text(" collection(s)")) << tmux.capture();
        tmux.run_in_console("use " + db + "; db." + coll + ".insertOne({n: 1})");
        ASSERT_TRUE(tmux.wait_text("2 commande(s) exécutée(s)")) << tmux.capture();
        tmux.keys("C-r");
        ASSERT_TRUE(tmux.wait_text(" collection(s)")) << tmux.capture();
        type_own_text(tmux, "// notes on the documents");
        tmux.keys("BTab");  // Editor → Collections
        tmux.keys("/");
        tmux.keys("-l " + coll);
        tmux.keys("Enter");
        tmux.keys("Down");   // onto the only database left
        tmux.keys("Enter");  // unfolds it
        tmux.keys("Down");
        tmux.keys("Enter");
        const std::string find = "db.getCollection(\"" + coll + "\").find({}).limit(100)";
        ASSERT_TRUE(tmux.wait_text("1 commande(s) exécutée(s) : 1 ligne(s)")) << tmux.capture();
        EXPECT_TRUE(tmux.wait_text(find)) << tmux.capture();
        EXPECT_TRUE(tmux.wait_text("│ Query 2*")) << tmux.capture();
        tmux.save("tui-collection-in-new-tab");
        tmux.keys("C-t");  // a console of its own for the clean-up
        tmux.run_in_console("use " + db + "; db.dropDatabase()");
        ASSERT_TRUE(tmux.wait_text("commande(s) destructive(s) : exécuter ?")) << tmux.capture();
        tmux.keys("o");
        ASSERT_TRUE(tmux.wait_text("2 commande(s) exécutée(s)")) << tmux.capture();
        both_kept(tmux, "// notes on the documents", coll + "\\\").find({}).limit(100)");
    }
    {
        const ql::test::FixtureLock lock("redis-db10");
        const auto parts = ql::test::split_url(redis_url);
        ASSERT_TRUE(parts) << parts.error();
        if (run("command -v redis-cli").empty()) {
            GTEST_SKIP() << "redis-cli is not installed";
        }
        const std::string cli = "redis-cli -h " + parts->host + " -p " + std::to_string(parts->port) + " -a " +
                                quote(parts->password) + " --no-auth-warning -n 10 ";
        run(cli + "FLUSHDB");
        run(cli + "SET keepkey kept");
        TmuxSession tmux(160, 40, "tui -na", "", connection_toml("cache", "Redis", redis_url, "10"));
        ASSERT_TRUE(tmux.wait_text("cache (Redis)")) << tmux.capture();
        tmux.keys("Enter");
        ASSERT_TRUE(tmux.wait_text("base(s) : Entrée sur une base pour lire ses clés")) << tmux.capture();
        type_own_text(tmux, "# notes on the keys");
        tmux.keys("BTab");  // Editor → Keys
        for (int i = 0; i < 10; ++i) {
            tmux.keys("Down");
        }
        tmux.keys("Enter");
        ASSERT_TRUE(tmux.wait_text("1 clé(s) dans db10")) << tmux.capture();
        tmux.keys("Down");
        tmux.keys("Enter");
        ASSERT_TRUE(tmux.wait_text("1 commande(s) exécutée(s)")) << tmux.capture();
        EXPECT_TRUE(tmux.wait_text("GET keepkey")) << tmux.capture();
        EXPECT_TRUE(tmux.wait_text("│ Query 2*")) << tmux.capture();
        tmux.save("tui-key-in-new-tab");
        both_kept(tmux, "# notes on the keys", "GET keepkey");
        run(cli + "FLUSHDB");
    }
}

// A failed connection attempt shows its error over the result; Enter on the hidden rows
// does nothing, and the next result takes the error's place.
TEST(TuiDataSafety, AFailedConnectGivesWayToTheNextResult) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    Direct db(url, cfg::DbType::Postgres);
    ASSERT_TRUE(db.ok()) << db.error();
    const ScratchTable scratch(db, "after_error", "(id int PRIMARY KEY)", "(7)");
    const std::string& table = scratch.name();
    const std::string config = pg_config(url) +
                               "\n[[connections]]\nname = \"nowhere\"\ndb_type = \"Postgres\"\nhost = \"127.0.0.1\"\n"
                               "port = 1\nusername = \"x\"\ndatabase = \"x\"\n";
    TmuxSession tmux(160, 40, "tui -na", "", config);
    ASSERT_TRUE(connect_first(tmux, "nowhere (PostgreSQL)"));
    tmux.run_in_console("SELECT * FROM " + table);
    ASSERT_TRUE(tmux.wait_text("Results (1 rows")) << tmux.capture();
    tmux.keys("Tab");  // Results → Connections
    tmux.keys("Down");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Results - Error")) << tmux.capture();
    tmux.keys("BTab");  // → Results, under the error
    tmux.keys("Enter");
    tmux.keys("d");
    tmux.keys("?");
    ASSERT_TRUE(tmux.wait_text("Help: Tab=switch panels")) << tmux.capture();
    const auto hidden = tmux.capture();
    EXPECT_EQ(hidden.find(" Edit Row "), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find(" Delete Row "), std::string::npos) << hidden;
    tmux.run_in_console("SELECT 41 + 1 AS answer");
    ASSERT_TRUE(tmux.wait_text("Results (1 rows")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_for([](const std::string& s) { return s.find("Results - Error") == std::string::npos; }))
        << tmux.capture();

    // A connect that works clears it too, and the rows under it act again.
    tmux.keys("Tab");  // Results → Connections, still on "nowhere"
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Results - Error")) << tmux.capture();
    tmux.keys("Up");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_connected("pg")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_for([](const std::string& s) { return s.find("Results - Error") == std::string::npos; }))
        << tmux.capture();
    tmux.save("tui-error-box-cleared-by-connect");
    tmux.quit();
}

// Ctrl and Alt chords type nothing into the connection form or the row editor.
TEST(TuiDataSafety, ChordsTypeNoLetters) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    Direct db(url, cfg::DbType::Postgres);
    ASSERT_TRUE(db.ok()) << db.error();
    const ScratchTable scratch(db, "chords", "(id int PRIMARY KEY, name text)", "(1, 'ann')");
    const std::string& table = scratch.name();
    TmuxSession tmux(160, 40, "tui -na", "", pg_config(url));
    ASSERT_TRUE(tmux.wait_text("pg (PostgreSQL)")) << tmux.capture();
    tmux.keys("n");
    ASSERT_TRUE(tmux.wait_text(" New Connection ")) << tmux.capture();
    tmux.keys("-l X");
    tmux.keys("C-q");
    tmux.keys("C-c");
    tmux.bytes("\x1bx");  // Alt+x
    tmux.keys("-l Y");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Added connection: ")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("Added connection: New ConnectionXY")) << tmux.capture();

    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_connected("pg")) << tmux.capture();
    tmux.run_in_console("SELECT * FROM " + table);
    ASSERT_TRUE(tmux.wait_text("Results (1 rows")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(" Edit Row ")) << tmux.capture();
    tmux.keys("Tab");
    tmux.keys("C-q");
    tmux.keys("C-c");
    tmux.bytes("\x1bz");
    tmux.keys("-l e");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Row updated")) << tmux.capture();
    EXPECT_EQ(db.scalar("SELECT name FROM " + table + " WHERE id = 1"), "anne");
    tmux.quit();
}

// A script that fails at its third statement says so, and that the two before it ran.
TEST(TuiDataSafety, AScriptThatFailsHalfWaySaysWhatRan) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    Direct db(url, cfg::DbType::Postgres);
    ASSERT_TRUE(db.ok()) << db.error();
    const ScratchTable scratch(db, "half_way", "(id int PRIMARY KEY)");
    const std::string& table = scratch.name();
    TmuxSession tmux(200, 40, "tui -na", "", pg_config(url));
    ASSERT_TRUE(connect_first(tmux));
    tmux.run_in_console("INSERT INTO " + table + " VALUES (1); INSERT INTO " + table + " VALUES (2); INSERT INTO " +
                        table + " VALUES (1); INSERT INTO " + table + " VALUES (4);");
    ASSERT_TRUE(tmux.wait_text("Query error in statement 3/4")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("statements 1-2 ran")) << tmux.capture();
    tmux.save("tui-script-failed-half-way");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM " + table), "2");
    tmux.quit();
}

// The same on SQL Server (the scripted TDS peer): a GO script whose third batch fails says
// which batch it was, and that the transaction the first one began was rolled back with the
// failure; one whose earlier batch ran outside a transaction says that it was kept.
TEST(TuiDataSafety, ASqlServerScriptThatFailsInALaterBatchSaysWhatRan) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    ql::test::TdsPeerProcess peer(ql::tui::tds_replies::failing_batches());
    ASSERT_NE(peer.port(), 0) << "the TDS peer did not start";
    const std::string config = "[[connections]]\nname = \"mssql\"\ndb_type = \"SQLServer\"\nhost = \"127.0.0.1\"\n"
                               "port = " + std::to_string(peer.port()) +
                               "\nusername = \"tester\"\npassword = \"Pw-mssql-1\"\ndatabase = \"master\"\n";
    TmuxSession tmux(200, 40, "tui -na", "", config);
    ASSERT_TRUE(tmux.wait_text("mssql (SQL Server)")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_connected("mssql", "Failed to fetch tables: ")) << tmux.capture();
    const auto run_script = [&](const std::string& script) {
        std::ofstream(tmux.config_dir() / "script.sql") << script;
        run(tmux.tmux() + " load-buffer " + quote((tmux.config_dir() / "script.sql").string()));
        tmux.bytes("\x1b[<0;100;6M\x1b[<0;100;6m");
        tmux.keys("C-a");
        run(tmux.tmux() + " paste-buffer -p -t ql");
        tmux.keys("F5");
    };
    run_script("BEGIN TRAN\nINSERT INTO t VALUES (1)\nGO\nINSERT INTO t VALUES (2)\nGO\nSELECT bad");
    EXPECT_TRUE(tmux.wait_text("Query error in batch 3/3 (batches 1-2 ran; the transaction they left open was "
                               "rolled back): Invalid column name 'bad'. (ligne 6 du script)"))
        << tmux.capture();
    tmux.save("tui-sqlserver-batch-failed");
    run_script("INSERT INTO t VALUES (2)\nGO\nSELECT bad");
    EXPECT_TRUE(tmux.wait_text("Query error in batch 2/2 (batch 1 ran and was kept): Invalid column name 'bad'."))
        << tmux.capture();
    tmux.quit();
}

}  // namespace
