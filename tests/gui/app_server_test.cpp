// The window's jobs against a real PostgreSQL: aborting a run cancels it on the server,
// the shared connection serves the next run, and the runtime ends without waiting for
// statements still blocked on the server.
#include "gui/app/app.hpp"
#include "gui/app/explorer_data.hpp"
#include "gui/worker/console_jobs.hpp"
#include "gui/tabs/views/central_view.hpp"

#include "../integration/server_env.hpp"
#include "app_fixtures.hpp"
#include "../engine/tds_peer_process.hpp"

#include "engine/config/config.hpp"
#include "engine/ops/query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ql::gui::app {
namespace {

using Clock = std::chrono::steady_clock;

// Storage that loads empty state and drops whatever is saved. A test here therefore sets its
// connections in `app.config` and reads results from the App, as nothing it saves can be loaded
// back.
class NoFiles : public Storage {
public:
    std::expected<AppConfig, std::string> load_config() override { return AppConfig{}; }
    std::expected<void, std::string> save_config(const AppConfig&) override { return {}; }
    std::expected<QueryTabsState, std::string> load_consoles() override { return QueryTabsState{}; }
    std::expected<void, std::string> save_consoles(const QueryTabsState&) override { return {}; }
    std::expected<History, std::string> load_history() override { return History{}; }
    std::expected<void, std::string> save_history(const History&) override { return {}; }
};

// An application whose jobs run on a real runtime against the servers, with no files.
struct RealJobsApp {
    // The order of the fields is part of their use. Each is built from those above it, and
    // destruction runs the other way, so the App ends before the runtime its jobs run on. The
    // tests also unpack the struct with `auto& [files, runtime, spawner, app]`, so adding or
    // moving a field breaks them.
    NoFiles files;
    base::Runtime runtime;
    worker::RuntimeSpawner spawner{runtime};
    App app{files, spawner, &runtime};
};

// Reads a variable that may be missing: unset and empty both come back as an empty string.
std::string env_or(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A test server's settings from its QL_TEST_<prefix>_* variables.
engine::config::ConnectionConfig server_config(std::string name, engine::config::DbType type, const std::string& host,
                                               const std::string& prefix) {
    engine::config::ConnectionConfig config;
    config.name = std::move(name);
    config.db_type = type;
    config.host = host;
    // std::stoi throws on an empty string, so the _PORT variable has to be set whenever a test
    // goes on to use that server. The user, password and database may be left unset.
    config.port = static_cast<std::uint16_t>(std::stoi(env_or((prefix + "_PORT").c_str())));
    config.username = env_or((prefix + "_USER").c_str());
    config.password = env_or((prefix + "_PASSWORD").c_str());
    config.database = env_or((prefix + "_DB").c_str());
    config.ssl_mode = engine::config::SslMode::Disable;
    return config;
}

// The name "pg" is the key the tests use in connect() and in `app.connections`.
engine::config::ConnectionConfig pg_config(const std::string& host) {
    return server_config("pg", engine::config::DbType::Postgres, host, "QL_TEST_PG");
}

// Polls pred until it holds or the limit passes. Unlike the settle helper of the documents and
// keys tests it does not drain the App: a pred that waits for a job's answer must call
// drain_events itself, while one that asks a server directly needs no drain.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asks once more after the limit, for a condition that came true during the last pause.
    return pred();
}

// Ten consoles start the same long statement, five are aborted and the App is then closed over the
// other five. A second connection outside the App counts the statements still running, so the
// checks rest on what the server does and not on what the window believes.
TEST(WindowJobs, AbortCancelsOnTheServerAndTheConnectionServesTheNextRun) {
    QL_REQUIRE_SERVER_ENV(host, "QL_TEST_PG_HOST");
    const auto config = pg_config(host);
    // A marker of our own, so that other tests' sleeps on the same server do not count.
    const std::string marker = "ql_app_abort_" + std::to_string(::getpid());
    // The marker is a column alias, so it becomes part of the statement text that pg_stat_activity
    // shows. Thirty seconds is long enough for the statements to stay active through the steps
    // below.
    const std::string sleep_sql = "select pg_sleep(30) as " + marker;

    // The watcher has a runtime of its own because it must still answer after the App and its
    // runtime are gone.
    base::Runtime watch_runtime;
    auto watcher = engine::db::connect(std::nullopt, config, {}, watch_runtime);
    ASSERT_TRUE(watcher) << watcher.error().text;
    // Counts the statements of this test that are active on the server. A query that fails gives
    // -1, so it can never be taken for a count of 0.
    auto sleeping = [&]() -> long {
        // The pattern ends with the marker and has no % after it. The text of this counting query
        // ends with a closing quote, so it does not match itself.
        auto r = engine::ops::run_single_statement(
            10, *watcher,
            "select count(*) from pg_stat_activity where state = 'active' and query like '%as " + marker + "'", {});
        if (!r || r->rows.size() != 1) {
            return -1;
        }
        return std::stol(std::string(r->rows[0][0]));
    };

    NoFiles files;
    // The runtime and the App are held in optionals so that the test can end each one at a chosen
    // moment and time it.
    std::optional<base::Runtime> runtime(std::in_place);
    worker::RuntimeSpawner spawner(*runtime);
    std::optional<App> app(std::in_place, files, spawner, &*runtime);
    app->config.connections = {config};
    app->connect("pg");
    // Stops on failure as well as on success, so a refused connection is reported at once instead
    // of after the full limit.
    ASSERT_TRUE(wait_for([&] {
        app->drain_events();
        return app->connections.contains("pg") || !app->connecting.contains("pg");
    }));
    ASSERT_TRUE(app->connections.contains("pg")) << app->status_text;

    // The connect opened one empty console; the ten come after it.
    ASSERT_EQ(app->tabs.size(), 1U);
    // With the first console gone, tabs 0 to 9 are exactly the ten added below.
    app->tabs.clear();
    for (int i = 0; i < 10; ++i) {
        const TabId tab = app->add_console("pg", "C", sleep_sql);
        ASSERT_TRUE(app->run_console(tab));
    }
    // Ten active at the same moment shows that the runs do not queue behind one another, and that
    // there is something to abort.
    ASSERT_TRUE(wait_for([&] { return sleeping() == 10; })) << sleeping();

    // Five aborted: they stop on the server, their slots stop waiting, nothing arrives.
    for (std::size_t i = 0; i < 5; ++i) {
        // The slot is free when the call returns: the check below it comes without a drain.
        app->abort_tab_job(app->tabs[i].id, worker::Slot::Run);
        EXPECT_FALSE(app->tabs[i].slots[worker::Slot::Run].has_value());
    }
    // Ten less the five aborted. The others must go on, so a cancel that hit too much would give a
    // lower number.
    EXPECT_TRUE(wait_for([&] { return sleeping() == 5; })) << sleeping();
    // A late answer from an aborted run would be applied here. The logs of all ten tabs must be
    // empty: five were aborted and five are still sleeping.
    app->drain_events();
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_TRUE(app->tabs[i].console()->log.empty()) << i;
    }

    // The connection the aborted runs used answers the next run correctly.
    app->tabs[0].console()->text = "select 41 + 1 as answer";
    // Tab 0 is one of the aborted ones, so this also shows that its freed slot accepts a new run.
    ASSERT_TRUE(app->run_console(app->tabs[0].id));
    ASSERT_TRUE(wait_for([&] {
        app->drain_events();
        return !app->tabs[0].slots[worker::Slot::Run].has_value();
    }));
    const auto& console = *app->tabs[0].console();
    // A failed run would leave no result block, and the log's last summary then tells why.
    ASSERT_EQ(console.results.size(), 1U) << console.log.back().summary;
    ASSERT_EQ(console.results[0].result.rows.size(), 1U);
    EXPECT_EQ(console.results[0].result.rows[0][0], "42");

    // Closing: the remaining five are stopped on the server, not waited for.
    const auto closing = Clock::now();
    // The App goes first because it was given a pointer to the runtime. Reversing these two lines
    // would leave it with a dangling one.
    app.reset();
    runtime.reset();
    // The statements were started to sleep for 30 seconds; a close that waited for them would be
    // expected to overrun this limit.
    EXPECT_LT(Clock::now() - closing, std::chrono::seconds(10));
    // Closing quickly is not enough: the statements must also have ended on the server, which only
    // the watcher can tell.
    EXPECT_TRUE(wait_for([&] { return sleeping() == 0; })) << sleeping();
}


// A console's run, until its outcome has been applied.
const tabs::ConsoleState& run_and_wait(App& app, TabId tab, const tabs::RunRequest& request) {
    // Returns the console's live state and not a copy. A later run in the same tab changes what an
    // earlier reference shows, so callers check each result, or copy what they need, before they
    // run again.
    app.run_console_at_cursor(tab, request);
    // The Run slot is empty again once the outcome has been applied. If the request started no
    // job, the slot is already empty and the wait ends at its first look.
    EXPECT_TRUE(wait_for([&] {
        app.drain_events();
        return !app.find_tab(tab)->slots[worker::Slot::Run].has_value();
    }));
    return *app.find_tab(tab)->console();
}

// The same console steps run on every engine at hand, each on its own connection of a single App.
// The failing script comes last, as each run replaces the blocks of the one before.
TEST(WindowConsoles, ScriptsAndTheStatementAtTheCursorRunOnEveryEngine) {
    // A server whose host variable is unset is left out and the test goes on. SQLite needs no
    // server, so the list always has at least one entry.
    std::vector<engine::config::ConnectionConfig> configs;
    if (const char* host = std::getenv("QL_TEST_PG_HOST")) {
        configs.push_back(pg_config(host));
    }
    if (const char* host = std::getenv("QL_TEST_MYSQL_HOST")) {
        configs.push_back(server_config("maria", engine::config::DbType::MySQL, host, "QL_TEST_MYSQL"));
    }
    const auto sqlite_file = std::filesystem::temp_directory_path() / ("ql_consoles_" + std::to_string(::getpid()) + ".db");
    engine::config::ConnectionConfig lite;
    lite.name = "lite";
    lite.db_type = engine::config::DbType::SQLite;
    lite.database = sqlite_file.string();
    std::ofstream(sqlite_file).flush();  // the file the user would have picked
    configs.push_back(lite);

    RealJobsApp real;
    // These names refer to the fields of `real`, in the order of its declaration.
    auto& [files, runtime, spawner, app] = real;
    app.config.connections = configs;
    for (const auto& config : configs) {
        // Adds the connection's name to any failure message, as the same checks run for each
        // engine.
        SCOPED_TRACE(config.name);
        app.connect(config.name);
        ASSERT_TRUE(wait_for([&] {
            app.drain_events();
            return !app.connecting.contains(config.name);
        }));
        ASSERT_TRUE(app.connections.contains(config.name)) << app.status_text;
        const TabId tab = app.open_console_tab(config.name, "");

        // Run all: one block per result set, the first one shown.
        const std::string script = "SELECT 1 AS a;\nSELECT 2 AS b";
        const auto& all = run_and_wait(app, tab, tabs::run_request::Script{script});
        ASSERT_EQ(all.results.size(), 2U) << all.log.back().summary;
        EXPECT_EQ(all.results[0].result.columns[0].name, "a");
        EXPECT_EQ(all.results[1].result.rows[0][0], "2");
        // Indexes start at 0, so the first of the two blocks is selected.
        EXPECT_EQ(all.selected_result, 0U);

        // Ctrl+Enter on the second line runs only that statement.
        const auto& one = run_and_wait(app, tab, tabs::run_request::AtCursor{script, script.size() - 2});
        ASSERT_EQ(one.results.size(), 1U) << one.log.back().summary;
        EXPECT_EQ(one.results[0].result.columns[0].name, "b");

        // Under a BEGIN that nothing closes, the statement at the cursor still runs.
        const std::string open_block = "BEGIN;\nSELECT 7 AS seven";
        // The cursor is at offset 24, behind the last character. A position at the very end still
        // belongs to the last statement.
        const auto& unclosed = run_and_wait(app, tab, tabs::run_request::AtCursor{open_block, open_block.size()});
        ASSERT_EQ(unclosed.results.size(), 1U) << unclosed.log.back().summary;
        EXPECT_EQ(unclosed.results[0].result.rows[0][0], "7");
        EXPECT_NE(unclosed.log.back().summary, "No query at cursor position");

        // A failing statement after a good one: its block stays, the log shows the error.
        const auto& failing = run_and_wait(app, tab, tabs::run_request::Script{"SELECT 3 AS c;\nSELECT * FROM no_such_table_ql"});
        // One block is left from the good statement; the failing one adds none.
        EXPECT_EQ(failing.results.size(), 1U);
        // The index equals the number of blocks, so it points past the last one and no result
        // block is selected. The same rule gives 0 when a run leaves no block at all.
        EXPECT_EQ(failing.selected_result, 1U);
        EXPECT_FALSE(failing.log.back().ok);
        EXPECT_TRUE(app.find_tab(tab)->summary->starts_with("Erreur · "));
    }
    std::filesystem::remove(sqlite_file);
}


// Connects the saved connection `name` and opens a console on it.
TabId connect_console(App& app, const std::string& name) {
    // The checks here are EXPECTs because ASSERT needs a function that returns nothing. A failed
    // connection does not end the test from here, so callers check `app.connections` again.
    app.connect(name);
    EXPECT_TRUE(wait_for([&] {
        app.drain_events();
        return !app.connecting.contains(name);
    }));
    EXPECT_TRUE(app.connections.contains(name)) << app.status_text;
    return app.open_console_tab(name, "");
}

// Edits one cell of the shown block and sends them as the grid's Submit would.
void edit_and_submit(App& app, TabId tab, std::size_t row, std::size_t col, std::string text) {
    // Works on the selected block, which must exist: at() throws if the selection points past the
    // blocks. The block must also be editable and the new text a real change, or there is no
    // action to send.
    auto& console = *app.find_tab(tab)->console();
    auto& block = console.results.at(console.selected_result);
    grid::set_cell_value(block.grid, block.result, grid::RowKind::Row, row, col, std::move(text));
    // The action is made from the block and its pending edits before anything is sent, then handed
    // on with the block's index.
    auto action = tabs::console_submit_action(block, console.selected_result);
    ASSERT_TRUE(action.has_value());
    tabs::apply_console_action(app, tab, std::move(*action));
    // A write that succeeds starts a new run of the statement, so both slots must be free. Waiting
    // for Submit alone could show the rows from before that run.
    ASSERT_TRUE(wait_for([&] {
        app.drain_events();
        const auto& slots = app.find_tab(tab)->slots;
        return !slots[worker::Slot::Submit].has_value() && !slots[worker::Slot::Run].has_value();
    }));
}

// A one-table SELECT with a key is edited in its console block, written, and run again into
// the same block; a write the server refuses keeps the edits and shows why.
TEST(WindowConsoles, SqlResultBlocksAreEditedSubmittedAndRunAgain) {
    // PostgreSQL is added only when its host is set; the SQLite file below is always tested.
    std::vector<engine::config::ConnectionConfig> configs;
    if (const char* host = std::getenv("QL_TEST_PG_HOST")) {
        configs.push_back(pg_config(host));
    }
    const auto sqlite_file =
        std::filesystem::temp_directory_path() / ("ql_console_edit_" + std::to_string(::getpid()) + ".db");
    // A file left behind under the same process id would bring its old contents, so it is removed
    // before the empty one is made.
    std::filesystem::remove(sqlite_file);
    engine::config::ConnectionConfig lite;
    lite.name = "lite";
    lite.db_type = engine::config::DbType::SQLite;
    lite.database = sqlite_file.string();
    // An empty file is a valid new SQLite database.
    std::ofstream(sqlite_file).flush();
    configs.push_back(lite);

    RealJobsApp real;
    auto& [files, runtime, spawner, app] = real;
    app.config.connections = configs;
    // The process id keeps the tables apart from those of other runs on a shared server.
    const std::string table = "ql_console_edit_" + std::to_string(::getpid());
    for (const auto& config : configs) {
        SCOPED_TRACE(config.name);
        app.connect(config.name);
        ASSERT_TRUE(wait_for([&] {
            app.drain_events();
            return !app.connecting.contains(config.name);
        }));
        ASSERT_TRUE(app.connections.contains(config.name)) << app.status_text;
        const TabId tab = app.open_console_tab(config.name, "");
        // Prepares both cases: a table with a primary key, whose rows can be edited, and one
        // without. The CHECK on n accepts 42 and refuses 500, which gives the good and the failing
        // write below. The drops come first so that leftovers do not make the creation fail.
        const auto& setup = run_and_wait(
            app, tab,
            tabs::run_request::Script{"DROP TABLE IF EXISTS " + table + ";\nDROP TABLE IF EXISTS " + table +
                                      "_nokey;\nCREATE TABLE " + table +
                                      " (id INTEGER PRIMARY KEY, n INTEGER NOT NULL CHECK (n < 100));\n"
                                      "CREATE TABLE " + table + "_nokey (n INTEGER);\nINSERT INTO " + table +
                                      " VALUES (1, 10), (2, 20)"});
        ASSERT_TRUE(setup.log.back().ok) << setup.log.back().summary;

        // Without a key the block stays read-only.
        const auto& nokey = run_and_wait(app, tab, tabs::run_request::Script{"SELECT n FROM " + table + "_nokey"});
        ASSERT_EQ(nokey.results.size(), 1U) << nokey.log.back().summary;
        // Without a key there is nothing to say which row a write means, so the block offers no
        // submit action either.
        EXPECT_FALSE(nokey.results[0].editable);
        EXPECT_FALSE(tabs::console_submit_action(nokey.results[0], 0).has_value());

        const auto& shown = run_and_wait(app, tab, tabs::run_request::Script{"SELECT id, n FROM " + table + " ORDER BY id"});
        ASSERT_EQ(shown.results.size(), 1U) << shown.log.back().summary;
        // This query reads the key column along with n, from one table, which is what makes its
        // block editable.
        ASSERT_TRUE(shown.results[0].editable);
        // Copied as a value now, since `shown` will refer to the refreshed console after the
        // submit.
        const auto block_id = shown.results[0].id;

        // ORDER BY id fixes the rows, so row 1, column 1 is the n of id 2 and goes from 20 to 42.
        edit_and_submit(app, tab, 1, 1, "42");
        const auto& after = *app.find_tab(tab)->console();
        EXPECT_EQ(app.status_text, "1 modification(s) appliquée(s)");
        // The re-run that follows the write gives the tab its summary.
        EXPECT_TRUE(app.find_tab(tab)->summary.value_or("").starts_with("2 lignes")) << *app.find_tab(tab)->summary;
        ASSERT_EQ(after.results.size(), 1U);
        EXPECT_EQ(after.results[0].id, block_id);  // refreshed in place, not a new run
        EXPECT_EQ(after.results[0].result.rows[1][1], "42");
        EXPECT_FALSE(after.results[0].grid.has_pending_changes());
        // The mark of the block being written must be taken off once the answer is in.
        EXPECT_FALSE(after.submitting_block.has_value());

        // The CHECK refuses 500: nothing is written, the edit stays for another try.
        edit_and_submit(app, tab, 0, 1, "500");
        const auto& failed = *app.find_tab(tab)->console();
        // A refused write starts no new run, so the block with its edit is still the one on
        // screen.
        EXPECT_EQ(app.status_kind, StatusKind::Error);
        EXPECT_TRUE(app.status_text.starts_with("Submit annulé (transaction annulée) : ")) << app.status_text;
        ASSERT_EQ(failed.results.size(), 1U);
        EXPECT_TRUE(failed.results[0].grid.has_pending_changes());
        EXPECT_TRUE(failed.results[0].submit_error.has_value());
        // Asks the database itself, as the grid still shows the edit. This run replaces the
        // console's blocks, so it has to come after the checks on `failed`.
        const auto& check = run_and_wait(app, tab, tabs::run_request::Script{"SELECT n FROM " + table + " WHERE id = 1"});
        ASSERT_EQ(check.results.size(), 1U);
        // The n of id 1 is still its first value, 10.
        EXPECT_EQ(check.results[0].result.rows[0][0], "10");
        (void)run_and_wait(app, tab,
                           tabs::run_request::Script{"DROP TABLE " + table + ";\nDROP TABLE " + table + "_nokey"});
    }
    std::filesystem::remove(sqlite_file);
}

// A hash shown by HGETALL is edited in its block and written back to the key.
TEST(WindowConsoles, RedisValueBlocksAreEditedAndSaved) {
    QL_REQUIRE_REDIS_CONFIG(config);
    RealJobsApp real;
    auto& [files, runtime, spawner, app] = real;
    app.config.connections = {*config};
    const TabId tab = connect_console(app, "redis");
    ASSERT_TRUE(app.connections.contains("redis"));
    const std::string key = "qlw:edit:" + std::to_string(::getpid());
    // The script first moves the console to database 3, away from the default 0, and the later
    // runs start from there. DEL makes sure that the hash has the single field f.
    const auto& setup = run_and_wait(app, tab, tabs::run_request::Script{"SELECT 3\nDEL " + key + "\nHSET " + key + " f old"});
    ASSERT_TRUE(setup.log.back().ok) << setup.log.back().summary;

    const auto& shown = run_and_wait(app, tab, tabs::run_request::Script{"HGETALL " + key});
    ASSERT_EQ(shown.results.size(), 1U) << shown.log.back().summary;
    const auto& block = shown.results[0];
    // The target tells the submit which key to write to; without it the block would have no place
    // to send its edit.
    ASSERT_TRUE(block.edit_target.has_value());
    EXPECT_TRUE(block.editable);
    EXPECT_EQ(block.title, key);
    ASSERT_EQ(block.result.rows.size(), 1U);
    std::size_t value_col = 0;
    // The column is found by the value it holds, so the test does not depend on how the reply to
    // HGETALL is laid out as a table.
    for (std::size_t c = 0; c < block.result.columns.size(); ++c) {
        if (block.result.rows[0][c] == "old") {
            value_col = c;
        }
    }
    // The edit goes back to field f of the same key, and the block is then run again with the new
    // value.
    edit_and_submit(app, tab, 0, value_col, "new");
    EXPECT_EQ(app.status_kind, StatusKind::Success) << app.status_text;
    const auto& after = *app.find_tab(tab)->console();
    ASSERT_EQ(after.results.size(), 1U);
    EXPECT_EQ(after.results[0].result.rows[0][value_col], "new");
    // The write went to the database the block was read from.
    const auto& check = run_and_wait(app, tab, tabs::run_request::Script{"SELECT 0\nSELECT 3\nHGET " + key + " f"});
    // The script passes through database 0 and returns to 3 before it reads. back() takes the
    // reply to HGET whatever the two SELECTs leave before it.
    EXPECT_EQ(check.results.back().result.rows[0][0], "new");
    (void)run_and_wait(app, tab, tabs::run_request::Script{"DEL " + key});
}

// A find's rows are edited in their block and written to the documents they show.
TEST(WindowConsoles, MongoFindBlocksAreEditedAndWritten) {
    // The edited document is one the test inserts itself, in a collection named after the process,
    // so its starting value is known.
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    RealJobsApp real;
    auto& [files, runtime, spawner, app] = real;
    app.config.connections = {testing::mongo_test_config(url)};
    const TabId tab = connect_console(app, "mongo");
    ASSERT_TRUE(app.connections.contains("mongo"));
    const std::string coll = "ql_console_edit_" + std::to_string(::getpid());
    // The delete of everything asks for a confirmation, given here.
    app.run_nosql_console(tab, tabs::run_request::Script{"use ql_console_edits\ndb." + coll + ".deleteMany({})\ndb." + coll +
                                                         ".insertOne({_id: 1, name: \"old\"})"},
                          true);
    // This call does not go through run_and_wait, so the test drains and waits here.
    ASSERT_TRUE(wait_for([&] {
        app.drain_events();
        return !app.find_tab(tab)->slots[worker::Slot::Run].has_value();
    }));
    // An entry in the log shows that the script really ran; free slots alone would look the same
    // if it had never started.
    ASSERT_FALSE(app.find_tab(tab)->console()->log.empty());

    // There is no `use` in this script: it relies on the database chosen by the script before it,
    // which the console keeps.
    const auto& shown = run_and_wait(app, tab, tabs::run_request::Script{"db." + coll + ".find({})"});
    // The text after << is built only when the assertion fails. It lists each logged statement
    // with its summary, so the cause can be read from the test's output.
    ASSERT_EQ(shown.results.size(), 1U) << [&] {
        std::string all;
        for (const auto& e : shown.log) {
            all += e.sql + " => " + e.summary + "\n";
        }
        return all;
    }();
    const auto& block = shown.results[0];
    ASSERT_TRUE(block.edit_target.has_value()) << block.title;
    EXPECT_TRUE(block.editable);
    EXPECT_EQ(block.title, coll);
    // Starts at the number of columns, which stands for "not found". The assertion after the loop
    // then stops the test instead of editing a wrong column.
    std::size_t name_col = block.result.columns.size();
    for (std::size_t c = 0; c < block.result.columns.size(); ++c) {
        if (block.result.columns[c].name == "name") {
            name_col = c;
        }
    }
    ASSERT_LT(name_col, block.result.columns.size());
    edit_and_submit(app, tab, 0, name_col, "new");
    EXPECT_EQ(app.status_kind, StatusKind::Success) << app.status_text;
    const auto& after = *app.find_tab(tab)->console();
    ASSERT_EQ(after.results.size(), 1U);
    EXPECT_EQ(after.results[0].result.rows[0][name_col], "new");
    // The block shown after the new run has a target again, so it can be edited another time.
    EXPECT_TRUE(after.results[0].edit_target.has_value());
    // Dropping the collection is sent with the same confirmation argument as the deletion above,
    // so it runs without asking.
    app.run_nosql_console(tab, tabs::run_request::Script{"db." + coll + ".drop()"}, true);
    EXPECT_TRUE(wait_for([&] {
        app.drain_events();
        return !app.find_tab(tab)->slots[worker::Slot::Run].has_value();
    }));
}

// Builds the TDS token that ends a result. The "count" status says that the count field is
// meaningful; a reply of several results needs "more" as well, which the scripts write out by
// hand.
nlohmann::json done(int count, int cmd) {
    return nlohmann::json{{"token", "DONE"}, {"status", {"count"}}, {"curcmd", cmd}, {"count", count}};
}

// The scripted TDS peer's SQL Server.
engine::config::ConnectionConfig peer_config(std::uint16_t port) {
    // The port comes from the peer that was started, so the peer must be running before this is
    // called.
    engine::config::ConnectionConfig config;
    config.name = "mssql";
    config.db_type = engine::config::DbType::SQLServer;
    config.host = "127.0.0.1";
    config.port = port;
    config.username = "tester";
    config.password = "Pw-mssql-1";
    return config;
}

// SQL Server consoles on the scripted TDS peer: GO batches run in order, a batch with two
// result sets gives two blocks, and a failed batch stops the run.
TEST(WindowConsoles, SqlServerScriptsRunBatchByBatch) {
    // Describes a result of a single int column; the row token that follows it must then carry one
    // value.
    const auto column = [](const std::string& name) {
        return nlohmann::json{{"token", "COLMETADATA"}, {"columns", {{{"name", name}, {"type", "int"}}}}};
    };
    // The peer answers each statement from this list. In the first reply "more" tells the client
    // that a second result set follows; without it the client would take the reply as finished
    // after a. The last two entries answer the transaction clean-up, with 0 for no transaction
    // open.
    const nlohmann::json queries = nlohmann::json::array({
        {{"kind", "batch"},
         {"match", "SELECT 1 AS a; SELECT 2 AS b"},
         {"reply", nlohmann::json::array({column("a"), {{"token", "ROW"}, {"values", {1}}},
                                          nlohmann::json{{"token", "DONE"}, {"status", {"count", "more"}},
                                                         {"curcmd", 193}, {"count", 1}},
                                          column("b"), {{"token", "ROW"}, {"values", {2}}}, done(1, 193)})}},
        {{"kind", "batch"},
         {"match", "SELECT 3 AS c"},
         {"reply", nlohmann::json::array({column("c"), {{"token", "ROW"}, {"values", {3}}}, done(1, 193)})}},
        test::invalid_column_batch("SELECT bad"),
        {{"match", "IF @@TRANCOUNT > 0 ROLLBACK;"}, {"reply", nlohmann::json::array({done(0, 193)})}},
        {{"kind", "batch"},
         {"match", "IF @@TRANCOUNT > 0 BEGIN ROLLBACK; SELECT 1 END ELSE SELECT 0"},
         {"reply", nlohmann::json::array({column(""), {{"token", "ROW"}, {"values", {0}}}, done(1, 193)})}},
    });
    test::TdsPeerProcess peer(queries);
    // A port of 0 means that the process gave none, so there is nothing to connect to.
    ASSERT_NE(peer.port(), 0) << "the TDS peer did not start";
    const auto config = peer_config(peer.port());

    RealJobsApp real;
    auto& [files, runtime, spawner, app] = real;
    app.config.connections = {config};
    app.connect("mssql");
    ASSERT_TRUE(wait_for([&] {
        app.drain_events();
        return !app.connecting.contains("mssql");
    }));
    ASSERT_TRUE(app.connections.contains("mssql")) << app.status_text;
    const TabId tab = app.open_console_tab("mssql", "");

    const auto& ran = run_and_wait(app, tab, tabs::run_request::Script{"SELECT 1 AS a; SELECT 2 AS b\nGO\nSELECT 3 AS c\n"});
    // Two blocks come from the first batch and one from the second. GO only separates batches and
    // is not sent as SQL.
    ASSERT_EQ(ran.results.size(), 3U) << ran.log.back().summary;
    EXPECT_EQ(ran.results[0].result.columns[0].name, "a");
    EXPECT_EQ(ran.results[1].result.columns[0].name, "b");
    EXPECT_EQ(ran.results[2].result.rows[0][0], "3");
    std::vector<std::string> history;
    for (const auto& entry : app.history.entries) {
        history.push_back(entry.sql);
    }
    // The engine labels each result set with its own statement.
    EXPECT_EQ(history, (std::vector<std::string>{"SELECT 1 AS a", "SELECT 2 AS b", "SELECT 3 AS c"}));

    const auto& failed = run_and_wait(app, tab, tabs::run_request::Script{"SELECT bad\nGO\nSELECT 3 AS c"});
    // The failing batch is the first one, so no earlier block is there to keep.
    EXPECT_TRUE(failed.results.empty());
    EXPECT_EQ(failed.selected_result, 0U);
    // The message from the server must reach the log, where the user reads it.
    EXPECT_NE(failed.log.back().summary.find("Invalid column name 'bad'."), std::string::npos)
        << failed.log.back().summary;
    for (const auto& record : peer.records("batch")) {
        EXPECT_NE(record.value("text", ""), "SELECT 3 AS c\n") << "a batch after the failure ran";
    }
}


// Manual mode on SQL Server: a batch that opens the transaction itself gets no BEGIN
// TRANSACTION of ours and only its UPDATE counts; a later batch is counted too; a batch
// whose failure makes the server drop the transaction says so and leaves the mode closed.
TEST(WindowConsoles, SqlServerManualTransactionFollowsTheServersTranCount) {
    // Answers the question for the transaction count with `value`, for a limited number of times.
    // Two entries with the same match can thus follow each other: the count is 1 for the first two
    // questions and 0 afterwards.
    const auto trancount = [](int value, int times) {
        return nlohmann::json{{"kind", "batch"},
                              {"match", "SELECT @@TRANCOUNT"},
                              {"times", times},
                              {"reply", nlohmann::json::array({{{"token", "COLMETADATA"},
                                                                {"columns", {{{"name", ""}, {"type", "int"}}}}},
                                                               {{"token", "ROW"}, {"values", {value}}},
                                                               done(1, 193)})}};
    };
    // The order of the entries matters. The last pattern matches any text, including several
    // lines, so it must stay behind the specific ones. The UPDATE to 3 is answered with a deadlock
    // error, the case in which SQL Server rolls back the whole transaction.
    const nlohmann::json queries = nlohmann::json::array({
        {{"kind", "batch"}, {"match", "BEGIN TRAN; UPDATE t SET v = 1"}, {"reply", nlohmann::json::array({done(1, 197)})}},
        // One statement goes as a batch or a parameterised call, as the engine sees fit.
        {{"match", "UPDATE t SET v = 2"}, {"reply", nlohmann::json::array({done(1, 197)})}},
        {{"regex", "\\s*UPDATE t SET v = 3\\s*"},
         {"reply",
          {{{"token", "ERROR"}, {"number", 1205}, {"state", 1}, {"class", 13},
            {"message", "Transaction was deadlocked."}, {"server", "quietpeer"}, {"procedure", ""}, {"line", 1}},
           {{"token", "DONE"}, {"status", {"error"}}, {"curcmd", 197}}}}},
        trancount(1, 2),
        trancount(0, 5),
        // Anything else the connection sends on its own (probes, session set-up).
        {{"regex", "(?s).*"}, {"reply", nlohmann::json::array({done(0, 193)})}},
    });
    test::TdsPeerProcess peer(queries);
    ASSERT_NE(peer.port(), 0) << "the TDS peer did not start";
    const auto config = peer_config(peer.port());
    // There is no App in this test: the worker's function is called directly on the transaction,
    // so each result is there when the call returns.
    base::Runtime runtime;
    auto shared = engine::db::connect(std::nullopt, config, {}, runtime);
    ASSERT_TRUE(shared) << shared.error().text;
    // The manual transaction is opened from a connection that already exists, so `shared` has to
    // stay open until the end of the test.
    auto tx = engine::ops::open_manual_transaction(config, *shared, {}, runtime);
    ASSERT_TRUE(tx) << tx.error();

    auto first = worker::run_tsql_in_manual_transaction(**tx, "BEGIN TRAN; UPDATE t SET v = 1", {});
    ASSERT_EQ(first.size(), 1U);
    ASSERT_TRUE(first[0].result) << first[0].result.error();
    // load() gives a copy of the status at that moment. It has to be read again after each batch,
    // as the copy does not follow the transaction.
    auto status = (*tx)->status().load();
    EXPECT_TRUE(status.open);
    // The batch holds two statements, but BEGIN TRAN changes no data, so 1 is the right count.
    EXPECT_EQ(status.statement_count, 1U);
    for (const auto& record : peer.records("batch")) {
        EXPECT_NE(record.value("text", ""), "BEGIN TRANSACTION");
    }

    auto second = worker::run_tsql_in_manual_transaction(**tx, "UPDATE t SET v = 2", {});
    ASSERT_EQ(second.size(), 1U);
    ASSERT_TRUE(second[0].result) << second[0].result.error();
    // One from the first batch and one from this one: the count runs on across calls.
    EXPECT_EQ((*tx)->status().load().statement_count, 2U);

    // The peer would accept the UPDATE after GO, as it did just before, so its absence from the
    // results shows that the run stopped and not that it failed too.
    auto third = worker::run_tsql_in_manual_transaction(**tx, "UPDATE t SET v = 3\nGO\nUPDATE t SET v = 2", {});
    ASSERT_EQ(third.size(), 1U);  // the second batch never ran
    ASSERT_FALSE(third[0].result);
    // The server's own message comes first and the added sentence last, so only the end is
    // compared.
    EXPECT_TRUE(third[0].result.error().ends_with(
        "\nLe serveur a annulé la transaction : les instructions précédentes ne sont pas appliquées"))
        << third[0].result.error();
    status = (*tx)->status().load();
    EXPECT_FALSE(status.open);
    // Back to 0, because the two updates counted before were lost with the transaction.
    EXPECT_EQ(status.statement_count, 0U);
    // The transaction is ended while its connection is still open; only then is the connection
    // closed.
    engine::ops::rollback_abandoned_transaction(**tx);
    engine::db::close_connection(std::move(*shared));
}


// The connection test opens and closes its own connection; a refused login is reported as
// it comes; a reload of the table list drops the structures loaded before and shows the
// new table.
TEST(WindowConnections, TestAndTableReloadOnPostgres) {
    QL_REQUIRE_SERVER_ENV(host, "QL_TEST_PG_HOST");
    auto config = pg_config(host);
    base::Runtime runtime;
    // The job is a callable that is run here on the test's own thread, without an App or a
    // spawner. Its answer is one of several event types, and std::get throws if it is not the
    // expected one.
    auto tested = worker::job_connect_test(config, runtime, 4)({});
    const auto& ok = std::get<worker::ConnectionTested>(tested);
    // The id passed in comes back with the answer, which lets a receiver match it to the request.
    EXPECT_EQ(ok.job_id, 4U);
    EXPECT_TRUE(ok.result) << ok.result.error();
    // A copy that differs only in its password, so a failure can be put down to the login.
    auto refused = config;
    refused.password = "wrong-password";
    auto failed = worker::job_connect_test(refused, runtime, 5)({});
    ASSERT_FALSE(std::get<worker::ConnectionTested>(failed).result);

    NoFiles files;
    worker::RuntimeSpawner spawner(runtime);
    App app(files, spawner, &runtime);
    app.config.connections = {config};
    app.connect("pg");
    ASSERT_TRUE(wait_for([&] {
        app.drain_events();
        return !app.connecting.contains("pg");
    }));
    ASSERT_TRUE(app.connections.contains("pg")) << app.status_text;
    const std::string table = "ql_reload_" + std::to_string(::getpid());
    const TabId tab = app.open_console_tab("pg", "");
    // The table is made after the connection was opened, so the explorer's list has to be read
    // again to show it.
    const auto& created = run_and_wait(app, tab, tabs::run_request::Script{"CREATE TABLE " + table + " (id int)"});
    ASSERT_TRUE(created.log.back().ok) << created.log.back().summary;
    // Plants an entry for a table structure that is supposedly being loaded. No such job exists,
    // so only the reload can take the entry away.
    app.connections.at("pg").details_loading["\"public\".\"other\""] = 99;
    load_tables(app, "pg");
    // Checked before any drain: the reload forgets these entries when it is called, not when its
    // answer arrives.
    EXPECT_TRUE(app.connections.at("pg").details_loading.empty());
    // Looks in every schema, as the CREATE TABLE above names none and the server's search path
    // decides where the table goes.
    auto listed = [&] {
        for (const auto& schema : app.connections.at("pg").tables) {
            if (std::ranges::find(schema.tables, table) != schema.tables.end()) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(wait_for([&] {
        app.drain_events();
        return listed();
    }));
    (void)run_and_wait(app, tab, tabs::run_request::Script{"DROP TABLE " + table});
    // Ctrl+R on the console reloads the connection's tables.
    app.refresh_active_tab();
    // The table was still listed when it was dropped, so its name can only go once the new list
    // has been applied.
    EXPECT_TRUE(wait_for([&] {
        app.drain_events();
        return !listed();
    }));
}

// Tests the connection form's configuration, as the dialog does, until its answer lands.
void test_form(App& app, ConnectionForm& form) {
    // The form is moved into the App, so the caller's `form` must not be read until the last line
    // gives it back.
    app.open_modal(std::move(form));
    // The dialog is taken out of the App and the modal cleared before its outcome is settled.
    // settle_modal receives the dialog itself, and the wait below expects to find it in
    // `app.modal` again.
    Modal dialog = std::move(*app.modal);
    app.modal.reset();
    app.settle_modal(std::move(dialog), modal_outcome::ConnectionForm{1});
    ASSERT_TRUE(wait_for([&] {
        app.drain_events();
        // The form must still be the open modal here, as std::get throws on any other kind.
        // `testing` goes false once the answer has been applied, whether the test succeeded or
        // failed.
        return !std::get<ConnectionForm>(*app.modal).testing;
    }));
    form = std::get<ConnectionForm>(*app.modal);
}

// A URL pasted into the form, tested against the real servers with the right and a wrong
// password, saved with the password out of the configuration text, then connected.
TEST(WindowDialogs, ConnectionFormFromAPastedUrlTestsSavesAndConnects) {
    // Both servers are required before anything starts, so the test does not stop half way for
    // want of the second.
    QL_REQUIRE_SERVER_ENV(pg_url, "QL_TEST_PG_URL");
    QL_REQUIRE_SERVER_ENV(redis_url, "QL_TEST_REDIS_URL");
    RealJobsApp real;
    auto& [files, runtime, spawner, app] = real;

    auto form = dialogs::new_connection_form({});
    form.paste_url = pg_url;
    // Spreads the parts of the pasted URL over the form's fields. The TLS mode and the name are
    // set after it, so that they hold whatever the URL brought.
    dialogs::fill_from_url(form);
    ASSERT_FALSE(form.paste_error) << *form.paste_error;
    form.ssl_mode = engine::config::SslMode::Disable;  // the test server speaks no TLS
    form.name = "pg";
    test_form(app, form);
    EXPECT_TRUE(std::holds_alternative<dialogs::test_status::Succeeded>(form.test_status));

    // Copied before the field is changed, as it is needed for the wrong password, for the save and
    // for the search in the configuration text.
    const std::string right = form.password;
    form.password = right + "-wrong";
    test_form(app, form);
    // Null when the status is anything but Failed, so a test that wrongly succeeds is caught by
    // the next line. The pointer looks into `form` and is good only until the form is tested
    // again.
    const auto* failed = std::get_if<dialogs::test_status::Failed>(&form.test_status);
    ASSERT_NE(failed, nullptr);
    EXPECT_FALSE(failed->message.empty());
    EXPECT_EQ(failed->message.find(right + "-wrong"), std::string::npos);  // never shown back

    form.password = right;
    // The connection to save comes from the checked form, or an error text if a field is not
    // acceptable.
    auto saved = dialogs::validate_connection_form(form, app.config.connections);
    ASSERT_TRUE(saved) << saved.error();
    app.save_connection(*saved, std::nullopt);
    ASSERT_EQ(app.config.connections.size(), 1U);
    auto text = engine::config::config_to_toml(app.config, false);
    ASSERT_TRUE(text);
    // An empty string is found at position 0 of any text, so the search makes sense only when
    // there is a password.
    if (!right.empty()) {
        EXPECT_EQ(text->find(right), std::string::npos);  // passwords go to the secret store
    }
    // The configuration text leaves the password out, but the connection kept in memory still has
    // to be able to log in.
    app.connect("pg");
    ASSERT_TRUE(wait_for([&] {
        app.drain_events();
        return !app.connecting.contains("pg");
    }));
    EXPECT_TRUE(app.connections.contains("pg")) << app.status_text;

    auto redis = dialogs::new_connection_form({});
    redis.paste_url = redis_url;
    dialogs::fill_from_url(redis);
    // Nothing in the test sets the type, so it has to come from the URL.
    ASSERT_EQ(redis.db_type, engine::config::DbType::Redis);
    redis.name = "cache";
    test_form(app, redis);
    // The message is fetched only if the check fails; on success std::get<Failed> would throw.
    EXPECT_TRUE(std::holds_alternative<dialogs::test_status::Succeeded>(redis.test_status))
        << std::get<dialogs::test_status::Failed>(redis.test_status).message;
}

}  // namespace
}  // namespace ql::gui::app

namespace ql::gui::app {
namespace {

// Follows a Redis console through a cursor on an empty line, a whole script and a command that
// needs a confirmation. The console's database carries over from one run to the next, so the scope
// checks depend on the order of the steps.
TEST(WindowConsoles, NosqlConsolesRunThroughTheirEngineAndACursorOnABlankLineRunsNothing) {
    QL_REQUIRE_REDIS_CONFIG(config);
    RealJobsApp real;
    auto& [files, runtime, spawner, app] = real;
    app.config.connections = {*config};
    const TabId tab = connect_console(app, "redis");
    ASSERT_TRUE(app.connections.contains("redis"));
    const std::string key = "qlw:console:" + std::to_string(::getpid());
    // Two commands, an empty line and a third command, so the same text serves both for the cursor
    // and for the full run.
    const std::string text = "SELECT 5\nSET " + key + " one\n\nGET " + key;

    // find() gives the newline that ends the SET line; one further is the start of the empty line,
    // which belongs to no command.
    const auto& blank = run_and_wait(app, tab, tabs::run_request::AtCursor{text, text.find("\n\n") + 1});
    EXPECT_TRUE(blank.results.empty());
    ASSERT_FALSE(blank.log.empty());
    EXPECT_FALSE(blank.log.back().ok);
    // A position of 0 means that the summary starts with this text.
    EXPECT_EQ(blank.log.back().summary.find("Aucune instruction sous le curseur"), 0U) << blank.log.back().summary;

    const auto& all = run_and_wait(app, tab, tabs::run_request::Script{text});
    EXPECT_EQ(all.nosql_scope, "5");  // SELECT moved the console to database 5
    ASSERT_FALSE(all.results.empty()) << all.log.back().summary;
    // GET is the last command, so its reply is in the last block whatever the others leave.
    EXPECT_EQ(all.results.back().result.rows[0][0], "one");
    // A dangerous command waits for its confirmation; confirmed, it runs.
    const std::string flush = "SELECT 6\nFLUSHDB";
    // Called directly and not through run_and_wait, since no job starts: the request for a
    // confirmation is there when the call returns and the Run slot stays free.
    app.run_console_at_cursor(tab, tabs::run_request::Script{flush});
    ASSERT_TRUE(app.nosql_confirm_request);
    // One warning for two commands: SELECT is harmless and only FLUSHDB needs a confirmation.
    EXPECT_EQ(app.nosql_confirm_request->warnings.size(), 1U);
    EXPECT_FALSE(app.find_tab(tab)->slots[worker::Slot::Run].has_value());
    app.run_console_at_cursor(tab, tabs::run_request::AtCursor{flush, 2});  // the SELECT alone is harmless
    ASSERT_TRUE(wait_for([&] {
        app.drain_events();
        return !app.find_tab(tab)->slots[worker::Slot::Run].has_value();
    }));
    // The scope is now 6, so the SELECT ran on its own. The flush has still not been confirmed.
    EXPECT_EQ(app.find_tab(tab)->console()->nosql_scope, "6");
    // The key was written in database 5 and the console is now on 6, so it has to go back first;
    // otherwise DEL would look in the wrong database and leave the key behind.
    const auto& again = run_and_wait(app, tab, tabs::run_request::Script{"SELECT 5\nDEL " + key});
    EXPECT_TRUE(again.log.back().ok) << again.log.back().summary;
    EXPECT_EQ(again.nosql_scope, "5");
}

}  // namespace
}  // namespace ql::gui::app
