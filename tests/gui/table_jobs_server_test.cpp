// The table dialogs' jobs against real PostgreSQL and MariaDB servers: batch export and
// import through a folder, files already there, emptying with a failing table, and a
// column change that must keep what the form does not show.
#include "gui/app/table_data.hpp"
#include "gui/app/table_dialogs.hpp"
#include "gui/worker/table_jobs.hpp"

#include "../integration/server_env.hpp"

#include "engine/db/connector.hpp"
#include "engine/ops/rows.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ql::gui {
namespace {

namespace fs = std::filesystem;
using engine::config::DbType;
using Clock = std::chrono::steady_clock;

// An unset variable reads as an empty string, the same as one set to nothing, so callers cannot
// tell the two apart.
std::string env_or(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

// The prefix selects the server: "QL_TEST_PG" makes this read QL_TEST_PG_HOST, QL_TEST_PG_PORT,
// QL_TEST_PG_USER, QL_TEST_PG_PASSWORD and QL_TEST_PG_DB. The prefix also becomes the connection's
// name.
engine::config::ConnectionConfig config_for(DbType type, const std::string& prefix) {
    engine::config::ConnectionConfig config;
    config.name = prefix;
    config.db_type = type;
    config.host = env_or(prefix + "_HOST");
    // std::stoi throws on an empty string, so the port variable has to be set whenever a test gets
    // this far; there is no default port.
    config.port = static_cast<std::uint16_t>(std::stoi(env_or(prefix + "_PORT")));
    config.username = env_or(prefix + "_USER");
    config.password = env_or(prefix + "_PASSWORD");
    config.database = env_or(prefix + "_DB");
    config.ssl_mode = engine::config::SslMode::Disable;
    return config;
}

// Binary mode keeps line endings as they are on disk, so tests can compare exact bytes. A file
// that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class TableJobs : public ::testing::Test {
protected:
    // Returns null after recording the failure. It uses EXPECT because gtest's ASSERT macros only
    // work in functions returning void, so each test asserts on the pointer before using it.
    std::shared_ptr<engine::db::DbConnection> connect(DbType type, const std::string& prefix) {
        auto connection = engine::db::connect(std::nullopt, config_for(type, prefix), {}, runtime_);
        EXPECT_TRUE(connection) << connection.error().text;
        return connection ? std::make_shared<engine::db::DbConnection>(std::move(*connection)) : nullptr;
    }
    // A failing ASSERT here leaves only this helper: the test is marked as failed, but its body
    // goes on with the next statement.
    void run(const engine::db::DbConnection& c, const std::string& sql) {
        auto r = engine::db::execute_query(std::nullopt, c, sql, {});
        ASSERT_TRUE(r) << sql << ": " << r.error().text;
    }
    // Gives the first cell of the first row as text. A failed query or an empty result gives "?",
    // which matches none of the expected values, so the comparison in the test fails too.
    std::string one(const engine::db::DbConnection& c, const std::string& sql) {
        auto r = engine::db::execute_query(std::nullopt, c, sql, {});
        EXPECT_TRUE(r) << sql;
        return r && !r->rows.empty() ? std::string(r->rows[0][0]) : std::string("?");
    }
    // Unwraps the final event of a job and checks its label. If the job as a whole failed, the
    // caller gets a default summary. Failures of single tables do not come this way: they are
    // listed in the summary's errors.
    worker::TransferSummary done(worker::WorkerEvent event, const std::string& label) {
        auto* transfer = std::get_if<worker::TransferDone>(&event);
        EXPECT_NE(transfer, nullptr);
        EXPECT_EQ(transfer->label, label);
        EXPECT_TRUE(transfer->result);
        return transfer->result.value_or(worker::TransferSummary{});
    }
    void SetUp() override {
        // The process id and the test name keep concurrent runs apart. In a parameterized test the
        // name contains a slash, as in "…AfterAsking/Postgres", so the folder is then nested one
        // level deeper.
        folder_ = fs::temp_directory_path() / ("ql-table-jobs-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left. The folder is not created
        // here, so a test that writes to it directly must make it first.
        fs::remove_all(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Connections and app objects that use the runtime are locals of the test bodies, so they are
    // destroyed before this member is.
    base::Runtime runtime_;
    // Jobs get a sender for this channel, but the tests read the outcome from the event the job
    // returns and never drain the channel.
    base::Channel<worker::WorkerEvent> events_;
    fs::path folder_;
};

TEST_F(TableJobs, ExportTwoTablesToCsvThenImportOneBack) {
    QL_REQUIRE_SERVER_ENV(host, "QL_TEST_PG_HOST");
    test::FixtureLock lock("gui-table-jobs-pg");
    auto pg = connect(DbType::Postgres, "QL_TEST_PG");
    ASSERT_TRUE(pg);
    // A failed ASSERT ends a test before its final DROP, so leftovers of an earlier run are
    // removed at the start as well.
    run(*pg, "DROP SCHEMA IF EXISTS ql_batch CASCADE");
    run(*pg, "CREATE SCHEMA ql_batch");
    run(*pg, "CREATE TABLE ql_batch.users (id int PRIMARY KEY, name text)");
    run(*pg, "CREATE TABLE ql_batch.\"odd:name\" (id int PRIMARY KEY, note text)");
    // The values exercise CSV quoting: bo, "b" holds a comma and quotes, so it must be written as
    // "bo, ""b""" with the inner quotes doubled. The NULL must become an empty field, giving the
    // line "3,".
    run(*pg, "INSERT INTO ql_batch.users VALUES (1, 'ana'), (2, 'bo, \"b\"'), (3, NULL)");
    run(*pg, "INSERT INTO ql_batch.\"odd:name\" VALUES (7, 'x')");

    worker::ExportBatch batch{folder_, {{"ql_batch", "users"}, {"ql_batch", "odd:name"}},
                              engine::services::ExportFormat::Csv, false};
    // job_export returns a callable; calling it right here runs the job on the test's own thread
    // and returns its final event, so no waiting is needed.
    auto exported = done(worker::job_export(pg, "pg", batch, 5, events_.sender(), {})({}), "Export");
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(exported.errors.empty()) << exported.errors.front();
    EXPECT_EQ(exported.items, 2U);
    EXPECT_EQ(exported.items_done, 2U);
    // Rows are summed over the tables: three users and one row of odd:name.
    EXPECT_EQ(exported.rows, 4U);
    // The file name of a table holding ":" is made safe; nothing is written elsewhere.
    EXPECT_EQ(read_file(folder_ / "ql_batch.users.csv"), "id,name\n1,ana\n2,\"bo, \"\"b\"\"\"\n3,\n");
    EXPECT_TRUE(fs::is_regular_file(folder_ / "ql_batch.odd_name.csv"));
    // Exactly two entries also proves that no temporary file stays behind in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator{}), 2);

    // Exporting again without the user's choice leaves the files as they are.
    std::ofstream(folder_ / "ql_batch.users.csv") << "mine\n";
    auto again = done(worker::job_export(pg, "pg", batch, 6, events_.sender(), {})({}), "Export");
    // Both files exist from the first export, so each table yields its own error and none counts
    // as done. The ASSERT guards the index on the next line.
    ASSERT_EQ(again.errors.size(), 2U);
    EXPECT_EQ(again.errors[0], "users: ql_batch.users.csv existe déjà");
    EXPECT_EQ(again.items_done, 0U);
    EXPECT_EQ(read_file(folder_ / "ql_batch.users.csv"), "mine\n");
    batch.replace_existing = true;
    auto replaced = done(worker::job_export(pg, "pg", batch, 7, events_.sender(), {})({}), "Export");
    EXPECT_EQ(replaced.items_done, 2U);
    // Eight bytes are just the header "id,name" and its newline, enough to show that "mine" was
    // overwritten.
    EXPECT_EQ(read_file(folder_ / "ql_batch.users.csv").substr(0, 8), "id,name\n");

    // Import back into an emptied table; a table without a file is reported and skipped.
    run(*pg, "DELETE FROM ql_batch.users");
    run(*pg, "CREATE TABLE ql_batch.nofile (id int)");
    auto imported = done(worker::job_import_csv(pg, "pg", folder_, {{"ql_batch", "users"}, {"ql_batch", "nofile"}},
                                                8, events_.sender(), {})({}),
                         "Import");
    ASSERT_EQ(imported.errors.size(), 1U);
    EXPECT_EQ(imported.errors[0], "nofile: ql_batch.nofile.csv introuvable");
    EXPECT_EQ(imported.items_done, 1U);
    EXPECT_EQ(imported.rows, 3U);
    // Without coalesce, joining a NULL name would make the whole string NULL and string_agg would
    // skip that row. With it, the result shows that the empty CSV field came back as NULL and not
    // as an empty string.
    EXPECT_EQ(one(*pg, "SELECT string_agg(id || ':' || coalesce(name, 'NULL'), '|' ORDER BY id) FROM ql_batch.users"),
              "1:ana|2:bo, \"b\"|3:NULL");
    run(*pg, "DROP SCHEMA ql_batch CASCADE");
}

TEST_F(TableJobs, EmptyingGoesOnPastAFailingTableAndCountsRows) {
    QL_REQUIRE_SERVER_ENV(host, "QL_TEST_PG_HOST");
    test::FixtureLock lock("gui-table-jobs-pg");
    auto pg = connect(DbType::Postgres, "QL_TEST_PG");
    ASSERT_TRUE(pg);
    run(*pg, "DROP SCHEMA IF EXISTS ql_empty CASCADE");
    run(*pg, "CREATE SCHEMA ql_empty");
    run(*pg, "CREATE TABLE ql_empty.a (id int)");
    run(*pg, "CREATE TABLE ql_empty.c (id int)");
    run(*pg, "INSERT INTO ql_empty.a VALUES (1), (2)");
    run(*pg, "INSERT INTO ql_empty.c VALUES (3)");
    // The job takes names already quoted for SQL. The missing table stands in the middle, so
    // emptying "c" proves that the job went on after the error.
    auto summary = done(worker::job_truncate(pg, "pg",
                                             {"\"ql_empty\".\"a\"", "\"ql_empty\".\"missing\"", "\"ql_empty\".\"c\""},
                                             9, events_.sender(), {})({}),
                        "Vidage");
    EXPECT_EQ(summary.items, 3U);
    EXPECT_EQ(summary.items_done, 2U);
    // Two rows from "a" and one from "c"; the failed table adds nothing.
    EXPECT_EQ(summary.rows, 3U);
    ASSERT_EQ(summary.errors.size(), 1U);
    // rfind with position 0 tests for a prefix. The error names the table without its quotes; the
    // server's own wording after it is left unchecked.
    EXPECT_EQ(summary.errors[0].rfind("ql_empty.missing: ", 0), 0U) << summary.errors[0];
    EXPECT_EQ(one(*pg, "SELECT (SELECT count(*) FROM ql_empty.a) + (SELECT count(*) FROM ql_empty.c)"), "0");
    run(*pg, "DROP SCHEMA ql_empty CASCADE");
}

// Storage that loads defaults and drops every save, so the app under test neither reads nor
// changes a user's settings, consoles or history. The app receives it by reference, so it is
// declared before the app and outlives it.
class NoFiles : public app::Storage {
public:
    std::expected<app::AppConfig, std::string> load_config() override { return app::AppConfig{}; }
    std::expected<void, std::string> save_config(const app::AppConfig&) override { return {}; }
    std::expected<app::QueryTabsState, std::string> load_consoles() override { return app::QueryTabsState{}; }
    std::expected<void, std::string> save_consoles(const app::QueryTabsState&) override { return {}; }
    std::expected<app::History, std::string> load_history() override { return app::History{}; }
    std::expected<void, std::string> save_history(const app::History&) override { return {}; }
};

// Stands in for the window's event loop: background results reach the app only when drain_events
// runs, so a plain sleep would never see them. It polls every 20 ms for up to 20 seconds, then
// tries the predicate one last time.
template <typename Pred>
bool wait_for(app::App& app, Pred pred) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        app.drain_events();
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// The structure dialog on MariaDB: changing a column's type through the form keeps its
// default, AUTO_INCREMENT and comment, which MODIFY COLUMN would otherwise drop.
TEST_F(TableJobs, MariaDbColumnChangeKeepsDefaultAutoIncrementAndComment) {
    QL_REQUIRE_SERVER_ENV(host, "QL_TEST_MYSQL_HOST");
    test::FixtureLock lock("gui-table-jobs-mysql");
    auto my = connect(DbType::MySQL, "QL_TEST_MYSQL");
    ASSERT_TRUE(my);
    run(*my, "DROP TABLE IF EXISTS ql_struct");
    run(*my, "CREATE TABLE ql_struct (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY COMMENT 'clé',"
             " qty INT NOT NULL DEFAULT 5 COMMENT 'it''s \\\\ counted')");

    NoFiles files;
    worker::RuntimeSpawner spawner(runtime_);
    app::App app(files, spawner, &runtime_);
    app::OpenConnection open;
    open.config = config_for(DbType::MySQL, "QL_TEST_MYSQL");
    open.engine = my;
    open.tables = {engine::ops::TableGroup{env_or("QL_TEST_MYSQL_DB"), {"ql_struct"}}};
    app.connections["my"] = std::move(open);

    app::open_structure_dialog(app, "my", "`ql_struct`", "ql_struct");
    // This points into app.modal, so it is valid only until the modal is moved out or reset.
    auto* dialog = std::get_if<dialogs::StructureDialog>(&*app.modal);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(wait_for(app, [&] { return app.connections["my"].table_details.contains("`ql_struct`"); }));
    auto view = app::structure_view(app, *dialog, true);
    ASSERT_EQ(view.load, dialogs::StructureView::Load::Loaded);
    ASSERT_NE(view.definitions, nullptr);

    // Columns are picked by position in the table: 0 is id, with AUTO_INCREMENT, and 1 is qty,
    // with the default.
    for (const auto& [column, type] : {std::pair{0, "BIGINT"}, std::pair{1, "BIGINT"}}) {
        auto form = dialogs::modify_form(view.structure->columns[column], true, view.definitions);
        ASSERT_TRUE(form);
        auto& edited = std::get<dialogs::structure_form::ModifyColumn>(*form).column;
        // The form shows the type with what follows it; the user only changes the type.
        const auto space = edited.data_type.find(' ');
        // Keeps everything from the first space on: "int(11) NOT NULL" would become "BIGINT NOT
        // NULL". The text must contain a space, since substr throws when given npos.
        edited.data_type = type + edited.data_type.substr(space);
        dialog->form = std::move(*form);
        // The modal is taken out and cleared before its outcome is settled, because settling puts
        // the dialog back while the change runs. The old pointer is dead from here, so it is
        // fetched again below.
        app::Modal taken = std::move(*app.modal);
        app.modal.reset();
        app.settle_modal(std::move(taken), app::modal_outcome::Structure{dialogs::kStructureApply});
        dialog = std::get_if<dialogs::StructureDialog>(&*app.modal);
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(dialog->busy);
        ASSERT_TRUE(wait_for(app, [&] { return !dialog->busy; }));
        ASSERT_FALSE(dialog->error) << *dialog->error;
        EXPECT_EQ(app.status_text, "Structure de ql_struct modifiée");
        ASSERT_TRUE(wait_for(app, [&] { return app.connections["my"].table_details.contains("`ql_struct`"); }));
        // The view is taken anew because the next turn builds its form from these columns and
        // definitions.
        view = app::structure_view(app, *dialog, true);
        ASSERT_EQ(view.load, dialogs::StructureView::Load::Loaded);
        // The reloaded structure is the server's, not the columns cached before the change.
        EXPECT_EQ(view.structure->columns[column].type_name.substr(0, 6), "bigint");
    }
    EXPECT_EQ(one(*my, "SELECT CONCAT(COLUMN_TYPE, '|', EXTRA, '|', COLUMN_COMMENT) FROM information_schema.COLUMNS "
                       "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'ql_struct' AND COLUMN_NAME = 'id'"),
              "bigint(20)|auto_increment|clé");
    // CONCAT gives NULL as soon as one part is NULL, so a lost default would spoil the whole
    // string and not just its own part.
    EXPECT_EQ(one(*my, "SELECT CONCAT(COLUMN_TYPE, '|', COLUMN_DEFAULT, '|', IS_NULLABLE, '|', COLUMN_COMMENT) FROM "
                       "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'ql_struct' "
                       "AND COLUMN_NAME = 'qty'"),
              "bigint(20)|5|NO|it's \\ counted");
    run(*my, "DROP TABLE ql_struct");
}

// A table-data tab of the window on PostgreSQL and MariaDB, with no display: it pages,
// filters and sorts, submits two cell edits and a deletion; in manual mode, going back to
// automatic with statements pending asks first, and the answer commits or rolls back
// before the mode changes; the page on screen is written to a CSV or SQL file.
class TableDataTab : public TableJobs, public ::testing::WithParamInterface<DbType> {
protected:
    static std::string prefix() { return GetParam() == DbType::Postgres ? "QL_TEST_PG" : "QL_TEST_MYSQL"; }
};

TEST_P(TableDataTab, PagesSubmitsAndEndsManualModeOnlyAfterAsking) {
    const std::string host_variable = prefix() + "_HOST";
    QL_REQUIRE_SERVER_ENV(host, host_variable.c_str());
    auto db = connect(GetParam(), prefix());
    ASSERT_TRUE(db);
    // The process id in the name lets several runs share one server, which is why this test takes
    // no fixture lock.
    const std::string table = "ql_tab_" + std::to_string(::getpid());
    run(*db, "DROP TABLE IF EXISTS " + table);
    run(*db, "CREATE TABLE " + table + " (id INT PRIMARY KEY, name VARCHAR(40), n INT)");
    std::string values;
    for (int i = 1; i <= 700; ++i) {
        // Row i holds n = i * 10, so a filter on n translates directly into a range of ids.
        values += fmt::format("{}({}, 'r{}', {})", i == 1 ? "" : ", ", i, i, i * 10);
    }
    run(*db, "INSERT INTO " + table + " VALUES " + values);
    const auto rows = [&](const std::string& where) { return one(*db, "SELECT COUNT(*) FROM " + table + " WHERE " + where); };

    NoFiles files;
    worker::RuntimeSpawner spawner(runtime_);
    app::App app(files, spawner, &runtime_);
    app::OpenConnection open;
    open.config = config_for(GetParam(), prefix());
    open.config.name = "db";
    open.engine = db;
    app.connections["db"] = std::move(open);
    auto& connection = app.connections["db"];

    const auto id = app::open_table_tab(app, "db", table);
    ASSERT_TRUE(id);
    auto& state = app.data_tabs.at(*id);
    // A change can start a load and a count besides the submit, so all three slots must be idle
    // before the page is read. The tab is looked up on each call, and a tab that is gone never
    // counts as settled.
    const auto settled = [&] {
        const auto* tab = app.find_tab(*id);
        return tab != nullptr && !tab->slots[worker::Slot::Load] && !tab->slots[worker::Slot::Count] &&
               !tab->slots[worker::Slot::Submit];
    };
    ASSERT_TRUE(wait_for(app, settled));
    ASSERT_TRUE(state.loaded) << state.error.value_or("");
    // The page stops at 500 rows, while the separate count sees all 700.
    EXPECT_EQ(state.loaded->rows.size(), 500U);
    EXPECT_EQ(state.row_count, 700U);

    // The padding spaces must do no harm. n > 6000 keeps ids 601 to 700, hence 100 rows.
    state.where_input = " n > 6000 ";
    app::request_table_change(app, *id, tabs::change::ApplyFilter{});
    ASSERT_TRUE(wait_for(app, settled));
    EXPECT_EQ(state.row_count, 100U);
    // The change is worked out from the tab's current state, so the first click must settle before
    // the second is computed. After two clicks on the id header the order is descending: 700, 699,
    // 698.
    app::request_table_change(app, *id, *tabs::sort_by_header(state, 0));
    ASSERT_TRUE(wait_for(app, settled));
    app::request_table_change(app, *id, *tabs::sort_by_header(state, 0));
    ASSERT_TRUE(wait_for(app, settled));
    ASSERT_EQ(state.loaded->rows[0][0], "700");

    // Arguments after the row kind are row and column positions on the page: the name of id 700,
    // then n of id 699. With the deletion of id 698 that makes the three changes reported below.
    grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 0, 1, "first");
    grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 1, 2, "-1");
    grid::delete_grid_row(state.grid, {grid::RowKind::Row, 2});
    ASSERT_TRUE(app::submit_table(app, *id));
    ASSERT_TRUE(wait_for(app, settled));
    EXPECT_EQ(app.status_text, "3 modification(s) appliquée(s)");
    EXPECT_EQ(rows("id = 700 AND name = 'first'"), "1");
    EXPECT_EQ(rows("id = 699 AND n = -1"), "1");
    EXPECT_EQ(rows("id = 698"), "0");

    // Manual mode, then back to automatic with a statement pending: a question, no switch.
    // Each answer ends the transaction its way, and only then is the mode automatic.
    for (const bool commit : {false, true}) {
        // Rolling back comes first, so the second turn ends with "committed" stored in the table,
        // where the SQL export further down looks for it.
        app::set_transaction_mode(app, "db", 1);
        ASSERT_TRUE(wait_for(app, [&] { return connection.tx_mode == app::TxMode::Manual; })) << app.status_text;
        ASSERT_TRUE(wait_for(app, settled));
        const std::string name = commit ? "committed" : "rolled back";
        grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 0, 1, name);
        ASSERT_TRUE(app::submit_table(app, *id));
        ASSERT_TRUE(wait_for(app, settled));
        EXPECT_EQ(app.status_text, "1 modification(s) appliquée(s) (en attente de Commit)");

        app::set_transaction_mode(app, "db", 0);
        // Asking for automatic mode must not switch yet; the mode stays manual until the question
        // is answered.
        EXPECT_EQ(connection.tx_mode, app::TxMode::Manual);
        ASSERT_TRUE(app.modal);
        ASSERT_TRUE(std::holds_alternative<app::EndTransactionDialog>(*app.modal));
        // The count runs outside the pending transaction and must not see the new name; otherwise
        // the check after the answer would prove nothing about commit or rollback.
        EXPECT_EQ(rows("name = '" + name + "'"), "0");
        app::Modal dialog = std::move(*app.modal);
        app.modal.reset();
        app.settle_modal(std::move(dialog), app::modal_outcome::EndTransaction{"db", commit});
        ASSERT_TRUE(wait_for(app, [&] { return connection.tx_mode == app::TxMode::Automatic; })) << app.status_text;
        EXPECT_EQ(app.status_text, "db : mode de transaction automatique");
        EXPECT_EQ(rows("name = '" + name + "'"), commit ? "1" : "0");
        // The next turn edits row 0 of the page again, so any reload must be over first.
        ASSERT_TRUE(wait_for(app, settled));
    }

    // The page on screen to a file: the extension picks the format, the status reports it.
    app::request_page_export(app, *id);
    ASSERT_TRUE(app.result_export_request);
    EXPECT_EQ(app::proposed_export_name(app.result_export_request->table), table + ".csv");
    // Taken from the loaded page and not written as a number: the filter now matches only 98 rows,
    // since id 698 is deleted and id 699 has n = -1.
    const std::uint64_t shown = state.loaded->rows.size();
    fs::create_directories(folder_);
    // The upper-case extension checks that the choice of format ignores case.
    for (const char* file : {"page.csv", "page.SQL"}) {
        const fs::path path = folder_ / file;
        (void)app::export_result_to_file(app, "db", engine::ops::clone_query_result(app.result_export_request->result),
                                         table, path);
        // Read before wait_for drains any event, so the status still announces the start of the
        // export.
        EXPECT_EQ(app.status_text, fmt::format("Export vers {}…", path.string()));
        ASSERT_TRUE(wait_for(app, [&] { return app.result_exports.empty(); }));
        EXPECT_EQ(app.status_text, fmt::format("{} ligne(s) exportée(s) vers {}", shown, path.string()));
        const std::string text = read_file(path);
        if (path.extension() == ".csv") {
            EXPECT_TRUE(text.starts_with("id,name,n")) << text.substr(0, 80);
        } else {
            EXPECT_NE(text.find("INSERT INTO"), std::string::npos) << text.substr(0, 200);
            EXPECT_NE(text.find("'committed'"), std::string::npos);
        }
    }
    // A file that cannot be written is reported as such.
    (void)app::export_result_to_file(app, "db", engine::ops::clone_query_result(*state.loaded), table,
                                     folder_ / "missing" / "page.csv");
    // The parent folder "missing" does not exist, so the file cannot be opened. The export must
    // leave the list of running ones on failure too, or this wait would time out.
    ASSERT_TRUE(wait_for(app, [&] { return app.result_exports.empty(); }));
    EXPECT_TRUE(app.status_text.starts_with("Export impossible : ")) << app.status_text;
    EXPECT_EQ(app.status_kind, app::StatusKind::Error);
    run(*db, "DROP TABLE " + table);
}

// The suffix becomes part of the test name, which gtest limits to letters, digits and underscores,
// and through SetUp part of the folder path.
INSTANTIATE_TEST_SUITE_P(Engines, TableDataTab, ::testing::Values(DbType::Postgres, DbType::MySQL),
                         [](const auto& param_info) { return std::string(param_info.param == DbType::Postgres ? "Postgres" : "MariaDB"); });

}  // namespace
}  // namespace ql::gui
