// Connecting, listing tables and running the console from the terminal's state against
// real servers on loopback.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "engine/db/connector.hpp"
#include "engine/ops/query.hpp"
#include "engine/tds_peer_process.hpp"
#include "engine/ops/rows.hpp"
#include "server_env.hpp"
#include "flow_support.hpp"
#include "support.hpp"
#include "tui/actions/completion.hpp"
#include "tui/actions/connect.hpp"
#include "tui/event_loop.hpp"
#include "tui/actions/console.hpp"
#include "tui/key_handlers/panels.hpp"
#include "tui/actions/row_edit.hpp"
#include "tui/state/result_rows.hpp"
#include "tui/actions/structure.hpp"
#include "tui/actions/transfer.hpp"
#include "tui/key_handlers/dialogs.hpp"

namespace ql::tui {
namespace {

namespace cfg = ql::engine::config;
using Clock = std::chrono::steady_clock;

// The state keeps a plain pointer to the runtime, so the runtime must outlive it. The tests
// declare the runtime first, which makes C++ destroy the state before it.
AppState state_with(std::vector<cfg::ConnectionConfig> connections, base::Runtime& runtime) {
    cfg::AppConfig config;
    config.connections = std::move(connections);
    AppState state = new_app_state(std::move(config), false, true, cfg::QueryTabsState{});
    state.runtime = &runtime;
    return state;
}

// True means only that the attempt ended, not that it succeeded: a refused connection ends in true
// as well, with the reason in the status. That is why callers check state.connection next. It
// gives up after 60 seconds, polling every 10 ms.
bool wait_connected(AppState& state) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
        if (poll_connect(state)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Runs a statement the way the console does, but on the calling thread: the text goes into the
// active tab, prepare_run makes a job from it, execute_run does the work and apply_run writes the
// outcome into the state. Whatever the active tab held is overwritten, and the previous result may
// be replaced too.
RunOutcome run(AppState& state, const std::string& text, RunRequest kind, std::size_t cursor = 0) {
    state.query_tabs[state.active_tab].query = text;
    state.query_tabs[state.active_tab].cursor_position = cursor;
    auto job = prepare_run(state, kind);
    EXPECT_TRUE(job);
    RunOutcome out = execute_run(*job, {});
    // Copied before apply_run takes the outcome by move. The caller needs its own copy because a
    // failed run leaves the earlier result in the state, so the state alone cannot tell what this
    // run returned.
    RunOutcome copy{out.result ? std::optional(engine::ops::clone_query_result(*out.result)) : std::nullopt,
                    out.source, out.status};
    apply_run(state, std::move(out));
    return copy;
}

// Sends one key event per character to whatever dialog or panel has the focus. Each press uses a
// fresh LoopState, so nothing the loop keeps there passes from one character to the next.
void type(AppState& state, std::u32string_view text) {
    for (const char32_t c : text) {
        press(state, term::KeyEvent{term::Key::Char, c, 0, 0});
    }
}

TEST(TuiFlow, PostgresConnectBrowseRunAllAndAtCursor) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    base::Runtime runtime(0, 8);
    AppState state = state_with({config_from(url, cfg::DbType::Postgres, "pg")}, runtime);
    start_connect(state);
    EXPECT_EQ(state.status, "Connecting to pg...");
    start_connect(state);  // the same connection again: one attempt
    ASSERT_TRUE(wait_connected(state));
    ASSERT_TRUE(state.connection) << state.status;
    EXPECT_TRUE(state.status.starts_with("Loaded ")) << state.status;
    EXPECT_FALSE(state.busy);
    EXPECT_FALSE(state.connecting);
    ASSERT_TRUE(state.active_connection);

    // The process id keeps two test runs on one server apart. The DROP TABLE IF EXISTS below
    // covers a table left by an earlier process that had the same id.
    const std::string table = "tui_flow_" + std::to_string(::getpid());
    auto made = run(state,
                    "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                        " (id int PRIMARY KEY, name text); INSERT INTO " + table + " VALUES (1, 'a'), (2, NULL);",
                    RunRequest::All);
    ASSERT_TRUE(made.status.starts_with("Query executed: ")) << made.status;
    // The table was created after the connect flow loaded its list, so the list must be read again
    // before the name can appear in it.
    refresh_tables(state);
    bool listed = false;
    for (const auto& schema : state.schemas) {
        listed = listed || std::find(schema.tables.begin(), schema.tables.end(), table) != schema.tables.end();
    }
    EXPECT_TRUE(listed);

    // Completion loads the columns of the table the statement reads, in the background.
    state.query_tabs[0].query = "SELECT  FROM " + table;
    // "SELECT " is seven characters, so position 7 lies between the two spaces, where a column
    // name would be typed. The FROM clause after the cursor tells completion which table to read.
    state.query_tabs[0].cursor_position = 7;
    state.focus = Focus::Editor;
    press(state, term::KeyEvent{term::Key::Char, U' ', 0, term::kCtrl});
    ASSERT_EQ(state.column_loads.size(), 1u);
    const auto until = Clock::now() + std::chrono::seconds(60);
    // The load runs on the runtime, and its columns come into the state only through
    // poll_column_loads, which also takes finished loads off the list. If the minute runs out, the
    // lookup below fails instead of the loop hanging.
    while (!state.column_loads.empty() && Clock::now() < until) {
        poll_column_loads(state);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Looked up by the bare table name, as the statement wrote it, with the other two parts of the
    // key left empty.
    const auto columns = cached_columns_for_table(state.column_cache, {table, std::nullopt, std::nullopt});
    ASSERT_TRUE(columns);
    ASSERT_EQ(columns->size(), 2u);
    EXPECT_EQ((*columns)[1].name, "name");
    // No key was pressed since Ctrl+Space, so the column has to reach the open completion list
    // without the user asking again.
    EXPECT_TRUE(std::any_of(state.completions.begin(), state.completions.end(),
                            [](const auto& item) { return item.label == "name"; }));

    // Two statements on one line; the cursor in the second runs only that one, and its
    // result keeps its text as source.
    const std::string two = "SELECT 1; SELECT id, name FROM " + table + " ORDER BY id";
    // Three characters before the end is just after "BY", well inside the second statement, which
    // starts at offset 10 after "SELECT 1; ".
    auto second = run(state, two, RunRequest::AtCursor, two.size() - 3);
    ASSERT_TRUE(second.result) << second.status;
    EXPECT_EQ(second.result->rows.size(), 2u);
    EXPECT_TRUE(second.status.starts_with("Query executed: 2 rows in ")) << second.status;
    ASSERT_TRUE(state.result_sql);
    EXPECT_EQ(*state.result_sql, "SELECT id, name FROM " + table + " ORDER BY id");
    EXPECT_EQ(state.focus, Focus::Results);

    // Blank text still yields a job, as run() expects one; the refusal comes from executing it and
    // is reported like a server error.
    auto empty = run(state, "  \n ", RunRequest::All);
    EXPECT_EQ(empty.status, "Query error: Query is empty");
    auto bad = run(state, "SELEC nonsense", RunRequest::All);
    EXPECT_TRUE(bad.status.starts_with("Query error: ")) << bad.status;
    EXPECT_EQ(state.result->rows.size(), 2u);  // a failed run keeps the result

    // Position 3 is inside the word BEGIN, yet the whole block up to COMMIT must run as one unit.
    // Sending BEGIN alone would leave a transaction open on the connection. A block leaves no
    // source text for the result, hence the empty result_sql.
    auto block = run(state, "BEGIN; UPDATE " + table + " SET name = 'b' WHERE id = 1; COMMIT;", RunRequest::AtCursor, 3);
    EXPECT_TRUE(block.status.starts_with("Transaction committed: ")) << block.status;
    EXPECT_FALSE(state.result_sql);

    // A failed attempt after a successful one keeps the open connection.
    state.config.connections.push_back(config_from(url, cfg::DbType::Postgres, "broken"));
    // Only the port differs from the working entry. Nothing is expected to listen on port 1, so
    // the attempt fails at once with the same host and credentials.
    state.config.connections.back().port = 1;
    state.selected_connection = 1;
    start_connect(state);
    ASSERT_TRUE(wait_connected(state));
    EXPECT_TRUE(state.status.starts_with("Connection failed: ")) << state.status;
    EXPECT_TRUE(state.connection_error);
    ASSERT_TRUE(state.connection);
    EXPECT_EQ(state.active_connection->name, "pg");
    // Dropping the table cleans up and also proves that the kept connection still works after the
    // failed attempt, rather than merely being present in the state.
    auto after = run(state, "DROP TABLE " + table, RunRequest::All);
    EXPECT_TRUE(after.status.starts_with("Query executed: ")) << after.status;
    engine::db::close_connection(std::move(*state.connection));
}

TEST(TuiFlow, ACancelledAttemptNeverOpensALiveConnection) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    base::Runtime runtime(0, 8);
    AppState state = state_with({config_from(url, cfg::DbType::Postgres, "pg")}, runtime);
    start_connect(state);
    ASSERT_TRUE(state.connect_attempt);
    // Slot and task are taken before the cancel, so that the test can still wait for the
    // background work and look at what it left once the state has let go of the attempt.
    const auto slot = state.connect_attempt->slot;
    const auto task = state.connect_attempt->task;
    EXPECT_TRUE(cancel_connect(state));
    EXPECT_EQ(state.status, "Connexion annulée");
    EXPECT_FALSE(state.connecting);
    EXPECT_FALSE(cancel_connect(state));  // a second Esc does nothing more
    // Waiting for the task first matters: checked earlier, the absence of a connection would prove
    // nothing, since the attempt could still be running.
    task.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(poll_connect(state));
    EXPECT_FALSE(state.connection);
    // The slot is shared with the background task, so its outcome is read under the mutex. No
    // outcome at all and an outcome holding an error both pass; only one holding an open
    // connection fails.
    std::lock_guard lock(slot->mutex);
    EXPECT_FALSE(slot->outcome && *slot->outcome);  // nothing open was left behind
}

// F5 on SQL Server runs the console batch by batch (GO lines) on the scripted TDS peer: the
// shown result is the last batch with columns, its source is the console text, and the first
// failed batch stops the run, says which batch it was and what became of the ones before
// it, and leaves the current result in place.
TEST(TuiFlow, SqlServerRunAllShowsTheLastResultWithColumns) {
    using tds_replies::done;
    using tds_replies::select;
    nlohmann::json queries = nlohmann::json::array({
        {{"kind", "batch"}, {"match", "SELECT 1 AS a"}, {"reply", select("a", 1)}},
        {{"kind", "batch"}, {"match", "SELECT 2 AS b"}, {"reply", select("b", 2)}},
        // Sent as a batch or a parameterised call, as the engine sees fit.
        {{"match", "UPDATE t SET v = 2"}, {"reply", nlohmann::json::array({done(3, 197)})}},
    });
    // The peer takes a single list of replies at start, so the entries for the failing scripts
    // further down must be added before it is launched.
    for (auto& entry : tds_replies::failing_batches()) {
        queries.push_back(std::move(entry));
    }
    test::TdsPeerProcess peer(queries);
    ASSERT_NE(peer.port(), 0) << "the TDS peer did not start";
    base::Runtime runtime(0, 8);
    cfg::ConnectionConfig config;
    config.name = "mssql";
    config.db_type = cfg::DbType::SQLServer;
    config.host = "127.0.0.1";
    config.port = peer.port();
    config.username = "tester";
    config.password = "Pw-mssql-1";
    AppState state = state_with({config}, runtime);
    // Connects through the engine directly instead of start_connect: the scripted list holds no
    // reply for loading tables, and this test is only about runs.
    auto opened = engine::db::connect(std::nullopt, config, {}, runtime);
    ASSERT_TRUE(opened) << opened.error().text;
    state.connection.emplace(std::move(*opened));

    // The third batch returns a count and no columns, so the result to show is that of the second
    // batch: column "b", one row, value "2".
    const std::string script = "SELECT 1 AS a\nGO\nSELECT 2 AS b\nGO\nUPDATE t SET v = 2\n";
    auto out = run(state, script, RunRequest::All);
    ASSERT_TRUE(out.result) << out.status;
    EXPECT_TRUE(out.status.starts_with("Query executed: 1 rows in ")) << out.status;
    ASSERT_EQ(state.result->columns.size(), 1u);
    EXPECT_EQ(state.result->columns[0].name, "b");
    EXPECT_EQ(state.result->rows[0][0], "2");
    EXPECT_EQ(state.result_sql, script);
    EXPECT_EQ(state.focus, Focus::Results);
    std::vector<std::string> sent;
    for (const auto& record : peer.records("batch")) {
        sent.push_back(record.value("text", ""));
    }
    // Checked before taking begin() + 2, which would run past the end of a shorter list. Only the
    // first two texts are compared, because the UPDATE may be sent as another kind of request and
    // then has no place among the batches.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 2),
              (std::vector<std::string>{"SELECT 1 AS a", "SELECT 2 AS b"}));

    // Only a count: that last result is shown.
    out = run(state, "UPDATE t SET v = 2", RunRequest::All);
    EXPECT_TRUE(out.status.starts_with("Query executed: 0 rows in ")) << out.status;
    ASSERT_TRUE(state.result);
    EXPECT_TRUE(state.result->columns.empty());

    // A later batch that fails says which one, and that the transaction the first one began
    // was rolled back with it; batches outside a transaction stay done.
    out = run(state, "BEGIN TRAN\nINSERT INTO t VALUES (1)\nGO\nINSERT INTO t VALUES (2)\nGO\nSELECT bad", RunRequest::All);
    EXPECT_EQ(out.status,
              "Query error in batch 3/3 (batches 1-2 ran; the transaction they left open was rolled back): "
              "Invalid column name 'bad'. (ligne 6 du script)");
    out = run(state, "INSERT INTO t VALUES (2)\nGO\nSELECT bad", RunRequest::All);
    EXPECT_EQ(out.status,
              "Query error in batch 2/2 (batch 1 ran and was kept): Invalid column name 'bad'. (ligne 3 du script)");

    // A failed first batch: its error, nothing after it runs, the last result stays.
    run(state, "SELECT 1 AS a", RunRequest::All);
    // Records from this index on belong to the failing run alone. Without the mark, the "SELECT 2
    // AS b" sent by the first script would look like a batch that ran after the failure.
    const std::size_t before = peer.records("batch").size();
    out = run(state, "SELECT bad\nGO\nSELECT 2 AS b", RunRequest::All);
    EXPECT_FALSE(out.result);
    EXPECT_TRUE(out.status.starts_with("Query error in batch 1/2: ")) << out.status;
    EXPECT_NE(out.status.find("Invalid column name 'bad'."), std::string::npos) << out.status;
    ASSERT_EQ(state.result->columns.size(), 1u);
    EXPECT_EQ(state.result->columns[0].name, "a");
    const auto after = peer.records("batch");
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(after[before].value("text", ""), "SELECT bad");
    // The whole tail is searched, not just the next record, because the engine sends batches of
    // its own, such as the rollback, around those of the script.
    for (std::size_t i = before; i < after.size(); ++i) {
        EXPECT_NE(after[i].value("text", ""), "SELECT 2 AS b") << "a batch after the failure ran";
    }
    engine::db::close_connection(std::move(*state.connection));
}

// A fresh SQLite file, connected through the connect flow.
AppState connected_sqlite(base::Runtime& runtime, const std::filesystem::path& file) {
    std::ofstream(file.string()).close();  // an empty file is an empty database
    cfg::ConnectionConfig config;
    config.name = "lite";
    config.db_type = cfg::DbType::SQLite;
    config.database = file.string();
    AppState state = state_with({config}, runtime);
    start_connect(state);
    // A gtest ASSERT can only be used in a function returning void, so this is an EXPECT and the
    // state is returned even on failure. Callers must check state.connection before using it.
    EXPECT_TRUE(wait_connected(state));
    return state;
}

TEST(TuiFlow, SqliteRunsEveryStatementOfAScript) {
    const auto file = std::filesystem::temp_directory_path() / ("ql-tui-flow-" + std::to_string(::getpid()) + ".db");
    base::Runtime runtime(0, 8);
    AppState state = connected_sqlite(runtime, file);
    ASSERT_TRUE(state.connection) << state.status;
    // One text with four statements. The final count can only be 2 if the CREATE and both INSERTs
    // ran before it, and the one result returned is that of the SELECT.
    auto out = run(state,
                   "CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT);\nINSERT INTO a (v) VALUES ('x');\n"
                   "INSERT INTO a (v) VALUES ('y');\nSELECT count(*) FROM a;",
                   RunRequest::All);
    ASSERT_TRUE(out.result) << out.status;
    ASSERT_EQ(out.result->rows.size(), 1u);
    EXPECT_EQ(out.result->rows[0][0], "2");
    refresh_tables(state);
    EXPECT_EQ(state.status, "Loaded 1 schemas, 1 tables");
    engine::db::close_connection(std::move(*state.connection));
    std::filesystem::remove(file);
}

// A script that fails part way says which statement failed (inside a BEGIN … COMMIT
// block, the block's own statement) and what became of the ones before it: kept, rolled
// back with the block, or rolled back with the transaction left open after autocommit was
// turned off, while those before that stay. The server's rows show each.
TEST(TuiFlow, AScriptThatFailsPartWaySaysWhatBecameOfTheStatementsBefore) {
    QL_REQUIRE_SERVER_ENV(pg_url, "QL_TEST_PG_URL");
    QL_REQUIRE_SERVER_ENV(my_url, "QL_TEST_MYSQL_URL");
    base::Runtime runtime(0, 8);
    const std::string t = "part_way_" + std::to_string(::getpid());
    // Each piece ends in "; " so that scripts can be built by joining them. The table's id is a
    // primary key, so inserting an id a second time is how each script is made to fail at a chosen
    // statement.
    const auto insert = [&](int id) { return "INSERT INTO " + t + " VALUES (" + std::to_string(id) + "); "; };
    struct Case {
        // status_start leaves out the server's own message, whose wording differs between the two
        // servers; kept lists the ids that must remain, joined by commas, and is empty when
        // nothing survives.
        cfg::DbType type;
        std::string url, script, status_start, kept;
    };
    // Counted as statements: 1 inserts 5, 2 is BEGIN, 3 inserts 6, 4 inserts 5 again and fails, 5
    // is COMMIT. So the failure is 4/5, statements 2-3 go with the block, and only the 5 from
    // statement 1 remains.
    const std::string block = insert(5) + "BEGIN; " + insert(6) + insert(5) + "COMMIT;";
    // BEGIN, COMMIT and SET autocommit count as statements in the numbers. The autocommit cases
    // use MySQL, where it is a session setting a script can change: once it is 0, each insert
    // joins an open transaction until a COMMIT.
    const Case cases[] = {
        {cfg::DbType::Postgres, pg_url, block,
         "Query error in statement 4/5 (statement 1 ran and was kept; statements 2-3 of its transaction block were "
         "rolled back): ",
         "5"},
        {cfg::DbType::MySQL, my_url, block,
         "Query error in statement 4/5 (statement 1 ran and was kept; statements 2-3 of its transaction block were "
         "rolled back): ",
         "5"},
        // The block's first statement after BEGIN fails: only BEGIN went with it.
        {cfg::DbType::Postgres, pg_url, insert(5) + insert(7) + "BEGIN; " + insert(5) + insert(6) + "COMMIT;",
         "Query error in statement 4/6 (statements 1-2 ran and were kept; statement 3 of its transaction block was "
         "rolled back): ",
         "5,7"},
        {cfg::DbType::MySQL, my_url, insert(1) + "SET autocommit = 0; " + insert(2) + insert(1),
         "Query error in statement 4/4 (statement 1 ran and was kept; statements 2-3 ran in the transaction left "
         "open, which was rolled back): ",
         "1"},
        // A COMMIT with autocommit off keeps what came before it.
        {cfg::DbType::MySQL, my_url, "SET autocommit = 0; " + insert(1) + "COMMIT; " + insert(2) + insert(1),
         "Query error in statement 5/5 (statements 1-3 ran and were kept; statement 4 ran in the transaction left "
         "open, which was rolled back): ",
         "1"},
        {cfg::DbType::MySQL, my_url, "SET autocommit = 0; " + insert(1) + insert(2) + insert(1),
         "Query error in statement 4/4 (statements 1-3 ran; the transaction they left open was rolled back): ", ""},
        {cfg::DbType::MySQL, my_url, insert(1) + insert(1),
         "Query error in statement 2/2 (statement 1 ran and was kept): ", "1"},
    };
    // Every case gets a new connection and a new table. SET autocommit = 0 lasts for the whole
    // session, so on a shared connection it would change what the following cases keep.
    for (const auto& c : cases) {
        AppState state = state_with({config_from(c.url, c.type, "db")}, runtime);
        start_connect(state);
        ASSERT_TRUE(wait_connected(state));
        ASSERT_TRUE(state.connection) << state.status;
        run(state, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id int PRIMARY KEY)", RunRequest::All);
        run(state, c.script, RunRequest::All);
        EXPECT_TRUE(state.status.starts_with(c.status_start)) << c.script << "\n" << state.status;
        // What the server kept, read through the same connection as the next run would.
        const auto left = run(state, "SELECT id FROM " + t + " ORDER BY id", RunRequest::All);
        ASSERT_TRUE(left.result) << left.status;
        // Joins the ids in order, for example rows 5 and 7 become "5,7". An empty table still has
        // to give a result, with zero rows, and leaves this string empty to match a case that
        // keeps nothing.
        std::string ids;
        for (std::size_t r = 0; r < left.result->rows.size(); ++r) {
            ids += (r == 0 ? "" : ",") + std::string(left.result->rows[r][0]);
        }
        EXPECT_EQ(ids, c.kept) << c.script;
        run(state, "DROP TABLE " + t, RunRequest::All);
        engine::db::close_connection(std::move(*state.connection));
    }
}

// The structure dialog on a table whose columns cannot be read: the status says so, and
// the log names the table and the reason. In a child, whose log goes to a folder of its own.
TEST(TuiFlow, ColumnsThatCannotBeReadAreLoggedWithTheirTable) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // gtest failures recorded in the child would not reach the parent, so it reports through
        // its exit code: 2 when the folder cannot be made, 3 for a wrong status, 4 for a missing
        // log line. It leaves with _exit, which skips the exit handlers inherited from the parent.
        std::string dir = (std::filesystem::temp_directory_path() / "ql-tui-log-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            ::_exit(2);
        }
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir.c_str(), 1);
        ::unsetenv("QUIETLIGHTHOUSE_LOG");
        // The folder must be in the environment before logging starts, since that is where
        // debug.log is looked for below. Both variables change in the child only, so the other
        // tests keep their settings.
        base::init_logging();
        int code = 0;
        {
            // The inner block destroys the state and the runtime before the folder holding the
            // database and the log is removed.
            base::Runtime runtime(0, 2);
            AppState state = connected_sqlite(runtime, std::filesystem::path(dir) / "x.db");
            // A schema the file does not have: reading its table's columns fails.
            state.schemas = {SchemaEntry{"nope", {"t"}, true}};
            state.selected_table = {0, 1};
            state.focus = Focus::Tables;
            open_schema_dialog(state);
            press(state, term::KeyEvent{term::Key::Char, U'v', 0, 0});
            std::ifstream in(std::filesystem::path(dir) / "debug.log");
            const std::string log((std::istreambuf_iterator<char>(in)), {});
            if (state.status != "Failed to fetch table columns") {
                code = 3;
            } else if (log.find("Failed to fetch columns for \"nope\".\"t\": ") == std::string::npos) {
                code = 4;
            }
            engine::db::close_connection(std::move(*state.connection));
        }
        std::filesystem::remove_all(dir);
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to read, so this is checked before WEXITSTATUS
    // is used.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the status, 4: the log line";
}

// Edit, add and delete a row of a PostgreSQL table through the dialogs' keys, then the
// same in debug mode, where nothing reaches the server.
TEST(TuiFlow, PostgresRowEditing) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    base::Runtime runtime(0, 8);
    AppState state = state_with({config_from(url, cfg::DbType::Postgres, "pg")}, runtime);
    start_connect(state);
    ASSERT_TRUE(wait_connected(state));
    ASSERT_TRUE(state.connection) << state.status;
    const std::string table = "tui_rows_" + std::to_string(::getpid());
    run(state,
        "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
            " (id serial PRIMARY KEY, name text, note text DEFAULT 'd'); INSERT INTO " + table +
            " (name, note) VALUES (NULL, 'x'), ('b', 'it''s');",
        RunRequest::All);
    // The ORDER BY is needed because PostgreSQL may return an updated row in another position. The
    // checks below rely on row 0 being the same row before and after the edit.
    const std::string select = "SELECT id, name, note FROM " + table + " ORDER BY id";
    auto loaded = run(state, select, RunRequest::All);
    ASSERT_TRUE(loaded.result) << loaded.status;
    ASSERT_EQ(state.focus, Focus::Results);

    // Enter: the first row; its NULL name shows as NULL, the cursor after the id.
    press(state, key(term::Key::Enter));
    ASSERT_EQ(state.modal, TuiModal::EditRow) << state.status;
    EXPECT_EQ((*state.row_values)[1], "NULL");
    // Passes over the name field without typing. The dialog shows its NULL as the word "NULL", and
    // saving must not turn that display into text.
    press(state, key(term::Key::Tab));
    press(state, key(term::Key::Tab));  // note
    // Typed after the existing "x". The quote and the statement behind it have to be stored as
    // plain characters, which the reread below confirms by comparing the whole cell.
    type(state, U"'; DROP TABLE x; --");
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.status, "Row updated (1 row(s) affected)");
    EXPECT_EQ(state.modal, TuiModal::None);
    EXPECT_EQ(state.result->rows[0][1], base::NULL_MARK);  // untouched NULL stays NULL
    // The line above checked the copy of the row held in the state, which the save updates in
    // place. Reading again shows what the server really stored.
    auto reread = run(state, select, RunRequest::All);
    EXPECT_EQ(reread.result->rows[0][2], "x'; DROP TABLE x; --");
    EXPECT_EQ(reread.result->rows[0][1], base::NULL_MARK);

    // "a": id is left to the server, an empty note takes the default.
    press(state, term::KeyEvent{term::Key::Char, U'a', 0, 0});
    ASSERT_EQ(state.modal, TuiModal::AddRow) << state.status;
    // Field 1 is name. The form starts there because id, at index 0, is a serial column whose
    // value comes from its sequence.
    EXPECT_EQ(state.row_field, 1u);
    type(state, U"new");
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.status, "Row inserted (1 row(s) affected). Press F5 to refresh.");
    auto three = run(state, select, RunRequest::All);
    ASSERT_EQ(three.result->rows.size(), 3u);
    EXPECT_EQ(three.result->rows[2][2], "d");

    // "d" on the second row: the question shows its key; Enter and "Y" do nothing.
    press(state, key(term::Key::Down));
    press(state, term::KeyEvent{term::Key::Char, U'd', 0, 0});
    ASSERT_EQ(state.modal, TuiModal::DeleteRow) << state.status;
    // Copied into a string of its own, since the deletion removes this row from state.result and
    // the id is compared once more after that.
    const std::string second_id(state.result->rows[1][0]);
    EXPECT_EQ(delete_row_key_text(state), "id = " + second_id);
    press(state, key(term::Key::Enter));
    press(state, term::KeyEvent{term::Key::Char, U'Y', 0, 0});
    EXPECT_EQ(state.modal, TuiModal::DeleteRow);
    press(state, term::KeyEvent{term::Key::Char, U'y', 0, 0});
    EXPECT_EQ(state.status, "Row deleted (1 row(s) affected)");
    EXPECT_EQ(state.result->rows.size(), 2u);
    auto two = run(state, select, RunRequest::All);
    ASSERT_EQ(two.result->rows.size(), 2u);
    EXPECT_NE(two.result->rows[1][0], second_id);

    // Debug mode: the statement lands in a console of its own (the query stays in its
    // tab), the server keeps its rows.
    state.debug = true;
    // Saved before the key, to show later that the debug statement opened a second tab instead of
    // overwriting the query in the first.
    const std::string query_text = state.query_tabs[state.active_tab].query;
    press(state, term::KeyEvent{term::Key::Char, U'd', 0, 0});
    press(state, term::KeyEvent{term::Key::Char, U'y', 0, 0});
    EXPECT_EQ(state.status, "Debug: DELETE query copied to editor (not executed)");
    ASSERT_EQ(state.query_tabs.size(), 2u);
    EXPECT_EQ(state.active_tab, 1u);
    EXPECT_EQ(state.query_tabs[0].query, query_text);
    EXPECT_TRUE(state.query_tabs[1].query.starts_with("DELETE FROM")) << state.query_tabs[1].query;
    EXPECT_TRUE(state.query_tabs[1].is_modified);
    state.debug = false;
    // This runs in the new tab and replaces the DELETE text there, so the checks on that text had
    // to come first. The count of 2 shows that the confirmed deletion never reached the server.
    auto still = run(state, "SELECT count(*) FROM " + table, RunRequest::All);
    EXPECT_EQ(still.result->rows[0][0], "2");
    run(state, "DROP TABLE " + table, RunRequest::All);
    engine::db::close_connection(std::move(*state.connection));
}

// Opens the structure dialog on `table` through the tables panel's keys.
void open_structure(AppState& state, const std::string& table) {
    // Searches the list already in the state, so refresh_tables must have run since the table was
    // created. If the name is not found, the selection stays as it was and the key acts on that.
    // If several schemas have it, the last one wins.
    for (std::size_t s = 0; s < state.schemas.size(); ++s) {
        const auto& tables = state.schemas[s].tables;
        const auto at = std::find(tables.begin(), tables.end(), table);
        if (at != tables.end()) {
            state.schemas[s].expanded = true;
            state.selected_table = {s, static_cast<std::size_t>(at - tables.begin()) + 1};
        }
    }
    state.focus = Focus::Tables;
    press(state, term::KeyEvent{term::Key::Char, U's', 0, 0});
}

// MariaDB: changing a column's type keeps its default and AUTO_INCREMENT; the statement
// targets the chosen column; debug mode shows the statement and runs nothing.
TEST(TuiFlow, MariaDbStructureChangesKeepDefinitions) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MYSQL_URL");
    base::Runtime runtime(0, 8);
    AppState state = state_with({config_from(url, cfg::DbType::MySQL, "my")}, runtime);
    start_connect(state);
    ASSERT_TRUE(wait_connected(state));
    ASSERT_TRUE(state.connection) << state.status;
    const std::string table = "tui_struct_" + std::to_string(::getpid());
    auto made = run(state,
                    "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                        " (id INT AUTO_INCREMENT PRIMARY KEY, qty INT NOT NULL DEFAULT 5, note VARCHAR(20) DEFAULT 'it''s')",
                    RunRequest::All);
    ASSERT_TRUE(made.status.starts_with("Query executed")) << made.status;
    refresh_tables(state);
    open_structure(state, table);
    ASSERT_EQ(state.modal, TuiModal::SchemaDialog) << state.status;
    press(state, term::KeyEvent{term::Key::Char, U'm', 0, 0});
    ASSERT_TRUE(state.schema_stage) << state.status;
    // Each of the three columns: widen its type, keep the rest.
    for (int column = 0; column < 3; ++column) {
        // The first column uses the dialog opened before the loop. For later ones it is opened
        // again, which also rereads the table after the last change, and the selection is moved
        // down once per column from the top.
        if (column > 0) {
            open_structure(state, table);
            press(state, term::KeyEvent{term::Key::Char, U'm', 0, 0});
            for (int i = 0; i < column; ++i) {
                press(state, key(term::Key::Down));
            }
        }
        press(state, key(term::Key::Enter));
        // The pointer looks into the stage held by the state, so it is valid only until that stage
        // changes. It is used before the Enter that submits the form and not after.
        const auto* form = std::get_if<schema_stage::ModifyColumn>(&*state.schema_stage);
        ASSERT_NE(form, nullptr);
        if (column == 1) {
            EXPECT_EQ(form->column.default_value, "5");
        }
        // Defaults are kept as SQL text, with the outer quotes and the doubled inner one, so they
        // can go back into the ALTER statement unchanged. The numeric default above has no quotes
        // for the same reason.
        if (column == 2) {
            EXPECT_EQ(form->column.default_value, "'it''s'");
        }
        // Type: replace "int…" by "bigint…" (or widen the varchar).
        for (int i = 0; i < 40; ++i) {
            // Forty is more than the length of the types used here, and the extra presses do
            // nothing in an empty field. Any characters left over would end up in front of the new
            // type.
            press(state, key(term::Key::Backspace));
        }
        // The backspaces clear the field entirely, so AUTO_INCREMENT has to be typed again along
        // with the type of the id column.
        type(state, column == 0 ? U"BIGINT AUTO_INCREMENT" : column == 1 ? U"BIGINT" : U"VARCHAR(40)");
        press(state, key(term::Key::Enter));
        EXPECT_TRUE(state.status.ends_with("modified successfully")) << state.status;
    }
    auto check = run(state,
                     "SELECT COLUMN_NAME, DATA_TYPE, COLUMN_DEFAULT, EXTRA FROM information_schema.COLUMNS "
                     "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" + table + "' ORDER BY ORDINAL_POSITION",
                     RunRequest::All);
    ASSERT_TRUE(check.result) << check.status;
    ASSERT_EQ(check.result->rows.size(), 3u);
    EXPECT_EQ(check.result->rows[0][1], "bigint");
    EXPECT_NE(std::string(check.result->rows[0][3]).find("auto_increment"), std::string::npos);
    EXPECT_EQ(check.result->rows[1][1], "bigint");
    EXPECT_EQ(check.result->rows[1][2], "5");
    EXPECT_EQ(check.result->rows[2][1], "varchar");
    // Only a fragment is searched for, because servers differ in whether COLUMN_DEFAULT shows a
    // text default with its SQL quotes or without them.
    EXPECT_NE(std::string(check.result->rows[2][2]).find("it"), std::string::npos);

    // Debug mode: the ALTER lands in the console.
    state.debug = true;
    open_structure(state, table);
    press(state, term::KeyEvent{term::Key::Char, U'd', 0, 0});
    // One step down from id to qty, the column that the generated statement must name.
    press(state, key(term::Key::Down));
    press(state, key(term::Key::Enter));
    press(state, term::KeyEvent{term::Key::Char, U'y', 0, 0});
    EXPECT_EQ(state.status, "Debug: DROP COLUMN query copied to editor (not executed)");
    EXPECT_EQ(state.query_tabs[state.active_tab].query,
              "ALTER TABLE `" + state.active_connection->database + "`.`" + table + "` DROP COLUMN `qty`");
    state.debug = false;
    run(state, "DROP TABLE " + table, RunRequest::All);
    engine::db::close_connection(std::move(*state.connection));
}

TEST(TuiFlow, SqliteRefusesToChangeAColumn) {
    const auto file = std::filesystem::temp_directory_path() / ("ql-tui-struct-" + std::to_string(::getpid()) + ".db");
    base::Runtime runtime(0, 8);
    AppState state = connected_sqlite(runtime, file);
    ASSERT_TRUE(state.connection) << state.status;
    run(state, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", RunRequest::All);
    refresh_tables(state);
    open_structure(state, "t");
    ASSERT_EQ(state.modal, TuiModal::SchemaDialog);
    press(state, term::KeyEvent{term::Key::Char, U'm', 0, 0});
    press(state, key(term::Key::Enter));
    // The refusal comes when a column is chosen, before any form opens, so schema_stage is empty.
    // The dialog itself stays open, which is why "a" works right after.
    EXPECT_EQ(state.status, "SQLite cannot change a column's definition: recreate the table to change it");
    EXPECT_FALSE(state.schema_stage);
    // Adding a column works.
    press(state, term::KeyEvent{term::Key::Char, U'a', 0, 0});
    type(state, U"extra");
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.status, "Column 'extra' added successfully");
    // The new column has to be in the list without a call to refresh_tables, and in table order,
    // with the added one last.
    EXPECT_EQ(state.known_names, (std::vector<std::string>{"id", "v", "extra"}));
    engine::db::close_connection(std::move(*state.connection));
    std::filesystem::remove(file);
}


// Finds a table's position in a transfer dialog's own list, which is what the tick boxes are
// indexed by. A missing table marks the test as failed and gives 0, because a function returning a
// value cannot use ASSERT; state serves only the failure message.
std::size_t table_index(const AppState& state, const std::string& schema, const std::string& table,
                        const std::vector<TableChoice>& tables) {
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (tables[i].schema == schema && tables[i].table == table) {
            return i;
        }
    }
    ADD_FAILURE() << table << " not listed (" << state.schemas.size() << " schemas)";
    return 0;
}

// Asks the engine directly instead of using run(), so the tabs, the status and result_sql stay as
// the transfer under test left them. Anything but exactly one row fails the test and gives an
// empty string.
std::string scalar(AppState& state, const std::string& sql) {
    auto r = engine::db::execute_query(std::nullopt, *state.connection, sql, {});
    EXPECT_TRUE(r && r->rows.size() == 1) << sql;
    return r && r->rows.size() == 1 ? std::string(r->rows[0][0]) : std::string();
}

// Export two tables into a new folder, import one back through the real key, empty them
// after the explicit question: the transfer dialogs on PostgreSQL.
TEST(TuiFlow, PostgresExportImportAndEmptyTables) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    base::Runtime runtime(0, 8);
    AppState state = state_with({config_from(url, cfg::DbType::Postgres, "pg")}, runtime);
    start_connect(state);
    ASSERT_TRUE(wait_connected(state));
    ASSERT_TRUE(state.connection) << state.status;
    const std::string pid = std::to_string(::getpid());
    const std::string a = "tx_a_" + pid, b = "tx_b_" + pid;
    auto made = run(state,
                    "DROP TABLE IF EXISTS " + a + ", " + b + "; CREATE TABLE " + a +
                        " (code text PRIMARY KEY, id int, name text); INSERT INTO " + a +
                        " VALUES ('A1', 1, 'one'), ('B2', 2, 'two'); CREATE TABLE " + b +
                        " (n int); INSERT INTO " + b + " SELECT generate_series(1, 3);",
                    RunRequest::All);
    ASSERT_TRUE(made.status.starts_with("Query executed: ")) << made.status;
    refresh_tables(state);
    const auto folder = std::filesystem::temp_directory_path() / ("ql-tx-" + pid);
    std::filesystem::remove_all(folder);
    // A destructor removes the folder, so this also happens when a failed ASSERT returns from the
    // test early.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } const cleanup{folder};

    // Batch export into a folder two levels deep that does not exist yet.
    open_batch_export(state);
    auto& ex = *state.batch_export;
    ex.folder = (folder / "deep" / "er").string();
    ex.tables[table_index(state, "public", a, ex.tables)].ticked = true;
    ex.tables[table_index(state, "public", b, ex.tables)].ticked = true;
    std::vector<std::string> shown;
    // Called while the transfer runs, at the points where the screen would be redrawn. Both the
    // dialog and its progress are checked, since either can be absent at such a moment.
    const auto record = [&] {
        if (state.batch_export && state.batch_export->progress) {
            shown.push_back(state.batch_export->progress->current);
        }
    };
    // The key only leaves the transfer pending and returns true; run_pending_transfer then does
    // the work. The split lets the loop draw the progress between steps, which the callback stands
    // in for here.
    ASSERT_TRUE(handle_transfer_key(state, key(term::Key::Enter)));
    run_pending_transfer(state, record);
    EXPECT_EQ(state.status, "Batch export complete: 2 tables exported to " + (folder / "deep" / "er").string());
    EXPECT_EQ(shown, (std::vector<std::string>{a, b, "Done"}));
    std::ifstream exported(folder / "deep" / "er" / ("public." + a + ".csv"));
    std::string header, row;
    std::getline(exported, header);
    EXPECT_EQ(header, "code,id,name");
    std::getline(exported, row);
    EXPECT_EQ(row, "A1,1,one");

    // Import by the real key: "id" 1 belongs to A1, but the file's row is keyed B2.
    const auto csv = folder / "a.csv";
    // The header is in another order than the table's columns, so values must be matched by name.
    // Row "1,B2,changed" updates B2, giving name "changed" and id 1, while matching on id would
    // have altered A1. Row "99,C3,new" has no match and is inserted, which makes three rows.
    std::ofstream(csv) << "id,code,name\n1,B2,changed\n99,C3,new\n";
    // The import dialog takes its table from the source of the current result, so this is set
    // before the dialog is opened.
    state.result_sql = "SELECT * FROM public." + a;
    open_import_modal(state);
    ASSERT_EQ(state.import_state->table, "public." + a);
    state.import_state->file = csv.string();
    ASSERT_TRUE(handle_transfer_key(state, key(term::Key::Enter)));
    run_pending_transfer(state, [] {});
    EXPECT_EQ(state.status, "Import complete: 2 rows (1 updated, 1 inserted) into public." + a);
    EXPECT_EQ(scalar(state, "SELECT name FROM " + a + " WHERE code = 'A1'"), "one");
    EXPECT_EQ(scalar(state, "SELECT name || id FROM " + a + " WHERE code = 'B2'"), "changed1");
    EXPECT_EQ(scalar(state, "SELECT count(*) FROM " + a), "3");

    // 25 rows: progress at items 1, 11, 21 and 25; a failing row does not stop the rest.
    std::string lines = "n\n";
    // Line i = 4 is not a number and fails on the int column; the other 24 are 100 to 128 without
    // 104 and go in. The table has no primary key to match rows on, so all of them count as
    // inserted.
    for (int i = 0; i < 25; ++i) {
        lines += (i == 4 ? std::string("oops") : std::to_string(100 + i)) + "\n";
    }
    std::ofstream(folder / "b.csv") << lines;
    open_import_modal(state);
    state.import_state->file = (folder / "b.csv").string();
    state.import_state->table = b;
    std::vector<std::size_t> steps;
    ASSERT_TRUE(handle_transfer_key(state, key(term::Key::Enter)));
    run_pending_transfer(state, [&] {
        if (state.import_state && state.import_state->progress) {
            steps.push_back(state.import_state->progress->first);
        }
    });
    // Progress is reported on the first row, then every tenth one after it, and on the last, so
    // that a large file does not cause a redraw for each row.
    EXPECT_EQ(steps, (std::vector<std::size_t>{1, 11, 21, 25}));
    EXPECT_TRUE(state.status.starts_with("Import partial: 24/25 rows (0 updated, 24 inserted). Last error: "))
        << state.status;

    // One table: the question shows its rows; Enter alone does nothing.
    for (std::size_t s = 0; s < state.schemas.size(); ++s) {
        if (state.schemas[s].name == "public") {
            state.schemas[s].expanded = true;
            const auto& tables = state.schemas[s].tables;
            state.selected_table = {s, static_cast<std::size_t>(std::find(tables.begin(), tables.end(), b) -
                                                                tables.begin()) + 1};
        }
    }
    state.focus = Focus::Tables;
    press(state, term::KeyEvent{term::Key::Char, U't', 0, 0});
    ASSERT_EQ(state.modal, TuiModal::Truncate);
    // The three rows from generate_series plus the 24 imported ones.
    EXPECT_EQ(state.truncate_rows, std::optional<std::uint64_t>(27));
    press(state, key(term::Key::Enter));
    // Enter is the key that opens and submits other dialogs, so here it must leave nothing
    // pending; only "y" empties the table.
    EXPECT_FALSE(state.pending_action);
    press(state, term::KeyEvent{term::Key::Char, U'y', 0, 0});
    run_pending_transfer(state, [] {});
    EXPECT_EQ(state.status, "Truncated \"public\".\"" + b + "\": 27 row(s) deleted");

    // Both tables: the question counts the rows of each before "y".
    open_batch_truncate(state);
    // A reference into the dialog's state, so it may be used only while the dialog is open. The
    // checks on tr.confirm therefore all come before the "y" that starts the work.
    auto& tr = *state.batch_truncate;
    tr.tables[table_index(state, "public", a, tr.tables)].ticked = true;
    tr.tables[table_index(state, "public", b, tr.tables)].ticked = true;
    // False because Enter has only raised the question and no transfer is pending yet; the "y"
    // below returns true.
    EXPECT_FALSE(handle_transfer_key(state, key(term::Key::Enter)));
    ASSERT_TRUE(tr.confirm);
    EXPECT_EQ(tr.confirm->tables, 2u);
    // Table a holds A1, B2 and C3, and table b was emptied just before, so 3 + 0.
    EXPECT_EQ(tr.confirm->rows, 3u);
    EXPECT_EQ(tr.confirm->uncounted, 0u);
    ASSERT_TRUE(handle_transfer_key(state, term::KeyEvent{term::Key::Char, U'y', 0, 0}));
    run_pending_transfer(state, [] {});
    EXPECT_EQ(state.status, "Batch truncate complete: 2/2 tables, 3 total rows deleted");

    // And back from the exported files.
    open_batch_import(state);
    auto& im = *state.batch_import;
    im.folder = (folder / "deep" / "er").string();
    im.tables[table_index(state, "public", a, im.tables)].ticked = true;
    im.tables[table_index(state, "public", b, im.tables)].ticked = true;
    ASSERT_TRUE(handle_transfer_key(state, key(term::Key::Enter)));
    run_pending_transfer(state, [] {});
    // The files date from before the import and the truncations: two rows of a and three of b. The
    // row C3, added later, does not come back.
    EXPECT_EQ(state.status, "Batch import complete: 2 tables, 5 rows from " + (folder / "deep" / "er").string());
    EXPECT_EQ(scalar(state, "SELECT count(*) FROM " + a), "2");

    auto dropped = run(state, "DROP TABLE " + a + ", " + b, RunRequest::All);
    EXPECT_TRUE(dropped.status.starts_with("Query executed: ")) << dropped.status;
    engine::db::close_connection(std::move(*state.connection));
}

}  // namespace
}  // namespace ql::tui
