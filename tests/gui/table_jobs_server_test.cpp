// The table dialogs' jobs against real PostgreSQL and MariaDB servers: batch export and
// import through a folder, files already there, emptying with a failing table, and a
// column change that must keep what the form does not show.
#include "gui/app/table_dialogs.hpp"
#include "gui/worker/table_jobs.hpp"

#include "../integration/server_env.hpp"

#include "engine/db/connector.hpp"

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

std::string env_or(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

engine::config::ConnectionConfig config_for(DbType type, const std::string& prefix) {
    engine::config::ConnectionConfig config;
    config.name = prefix;
    config.db_type = type;
    config.host = env_or(prefix + "_HOST");
    config.port = static_cast<std::uint16_t>(std::stoi(env_or(prefix + "_PORT")));
    config.username = env_or(prefix + "_USER");
    config.password = env_or(prefix + "_PASSWORD");
    config.database = env_or(prefix + "_DB");
    config.ssl_mode = engine::config::SslMode::Disable;
    return config;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class TableJobs : public ::testing::Test {
protected:
    std::shared_ptr<engine::db::DbConnection> connect(DbType type, const std::string& prefix) {
        auto connection = engine::db::connect(std::nullopt, config_for(type, prefix), {}, runtime_);
        EXPECT_TRUE(connection) << connection.error().text;
        return connection ? std::make_shared<engine::db::DbConnection>(std::move(*connection)) : nullptr;
    }
    void run(const engine::db::DbConnection& c, const std::string& sql) {
        auto r = engine::db::execute_query(std::nullopt, c, sql, {});
        ASSERT_TRUE(r) << sql << ": " << r.error().text;
    }
    std::string one(const engine::db::DbConnection& c, const std::string& sql) {
        auto r = engine::db::execute_query(std::nullopt, c, sql, {});
        EXPECT_TRUE(r) << sql;
        return r && !r->rows.empty() ? std::string(r->rows[0][0]) : std::string("?");
    }
    worker::TransferSummary done(worker::WorkerEvent event, const std::string& label) {
        auto* transfer = std::get_if<worker::TransferDone>(&event);
        EXPECT_NE(transfer, nullptr);
        EXPECT_EQ(transfer->label, label);
        EXPECT_TRUE(transfer->result);
        return transfer->result.value_or(worker::TransferSummary{});
    }
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("ql-table-jobs-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    base::Runtime runtime_;
    base::Channel<worker::WorkerEvent> events_;
    fs::path folder_;
};

TEST_F(TableJobs, ExportTwoTablesToCsvThenImportOneBack) {
    QL_REQUIRE_SERVER_ENV(host, "QL_TEST_PG_HOST");
    test::FixtureLock lock("gui-table-jobs-pg");
    auto pg = connect(DbType::Postgres, "QL_TEST_PG");
    ASSERT_TRUE(pg);
    run(*pg, "DROP SCHEMA IF EXISTS ql_batch CASCADE");
    run(*pg, "CREATE SCHEMA ql_batch");
    run(*pg, "CREATE TABLE ql_batch.users (id int PRIMARY KEY, name text)");
    run(*pg, "CREATE TABLE ql_batch.\"odd:name\" (id int PRIMARY KEY, note text)");
    run(*pg, "INSERT INTO ql_batch.users VALUES (1, 'ana'), (2, 'bo, \"b\"'), (3, NULL)");
    run(*pg, "INSERT INTO ql_batch.\"odd:name\" VALUES (7, 'x')");

    worker::ExportBatch batch{folder_, {{"ql_batch", "users"}, {"ql_batch", "odd:name"}},
                              engine::services::ExportFormat::Csv, false};
    auto exported = done(worker::job_export(pg, "pg", batch, 5, events_.sender(), {})({}), "Export");
    EXPECT_TRUE(exported.errors.empty()) << exported.errors.front();
    EXPECT_EQ(exported.items, 2U);
    EXPECT_EQ(exported.items_done, 2U);
    EXPECT_EQ(exported.rows, 4U);
    // The file name of a table holding ":" is made safe; nothing is written elsewhere.
    EXPECT_EQ(read_file(folder_ / "ql_batch.users.csv"), "id,name\n1,ana\n2,\"bo, \"\"b\"\"\"\n3,\n");
    EXPECT_TRUE(fs::is_regular_file(folder_ / "ql_batch.odd_name.csv"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator{}), 2);

    // Exporting again without the user's choice leaves the files as they are.
    std::ofstream(folder_ / "ql_batch.users.csv") << "mine\n";
    auto again = done(worker::job_export(pg, "pg", batch, 6, events_.sender(), {})({}), "Export");
    ASSERT_EQ(again.errors.size(), 2U);
    EXPECT_EQ(again.errors[0], "users: ql_batch.users.csv existe déjà");
    EXPECT_EQ(again.items_done, 0U);
    EXPECT_EQ(read_file(folder_ / "ql_batch.users.csv"), "mine\n");
    batch.replace_existing = true;
    auto replaced = done(worker::job_export(pg, "pg", batch, 7, events_.sender(), {})({}), "Export");
    EXPECT_EQ(replaced.items_done, 2U);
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
    auto summary = done(worker::job_truncate(pg, "pg",
                                             {"\"ql_empty\".\"a\"", "\"ql_empty\".\"missing\"", "\"ql_empty\".\"c\""},
                                             9, events_.sender(), {})({}),
                        "Vidage");
    EXPECT_EQ(summary.items, 3U);
    EXPECT_EQ(summary.items_done, 2U);
    EXPECT_EQ(summary.rows, 3U);
    ASSERT_EQ(summary.errors.size(), 1U);
    EXPECT_EQ(summary.errors[0].rfind("ql_empty.missing: ", 0), 0U) << summary.errors[0];
    EXPECT_EQ(one(*pg, "SELECT (SELECT count(*) FROM ql_empty.a) + (SELECT count(*) FROM ql_empty.c)"), "0");
    run(*pg, "DROP SCHEMA ql_empty CASCADE");
}

class NoFiles : public app::Storage {
public:
    std::expected<app::AppConfig, std::string> load_config() override { return app::AppConfig{}; }
    std::expected<void, std::string> save_config(const app::AppConfig&) override { return {}; }
    std::expected<app::QueryTabsState, std::string> load_consoles() override { return app::QueryTabsState{}; }
    std::expected<void, std::string> save_consoles(const app::QueryTabsState&) override { return {}; }
    std::expected<app::History, std::string> load_history() override { return app::History{}; }
    std::expected<void, std::string> save_history(const app::History&) override { return {}; }
};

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
    auto* dialog = std::get_if<dialogs::StructureDialog>(&*app.modal);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(wait_for(app, [&] { return app.connections["my"].table_details.contains("`ql_struct`"); }));
    auto view = app::structure_view(app, *dialog, true);
    ASSERT_EQ(view.load, dialogs::StructureView::Load::Loaded);
    ASSERT_NE(view.definitions, nullptr);

    for (const auto& [column, type] : {std::pair{0, "BIGINT"}, std::pair{1, "BIGINT"}}) {
        auto form = dialogs::modify_form(view.structure->columns[column], true, view.definitions);
        ASSERT_TRUE(form);
        auto& edited = std::get<dialogs::structure_form::ModifyColumn>(*form).column;
        // The form shows the type with what follows it; the user only changes the type.
        const auto space = edited.data_type.find(' ');
        edited.data_type = type + edited.data_type.substr(space);
        dialog->form = std::move(*form);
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
        view = app::structure_view(app, *dialog, true);
        ASSERT_EQ(view.load, dialogs::StructureView::Load::Loaded);
        // The reloaded structure is the server's, not the columns cached before the change.
        EXPECT_EQ(view.structure->columns[column].type_name.substr(0, 6), "bigint");
    }
    EXPECT_EQ(one(*my, "SELECT CONCAT(COLUMN_TYPE, '|', EXTRA, '|', COLUMN_COMMENT) FROM information_schema.COLUMNS "
                       "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'ql_struct' AND COLUMN_NAME = 'id'"),
              "bigint(20)|auto_increment|clé");
    EXPECT_EQ(one(*my, "SELECT CONCAT(COLUMN_TYPE, '|', COLUMN_DEFAULT, '|', IS_NULLABLE, '|', COLUMN_COMMENT) FROM "
                       "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'ql_struct' "
                       "AND COLUMN_NAME = 'qty'"),
              "bigint(20)|5|NO|it's \\ counted");
    run(*my, "DROP TABLE ql_struct");
}

}  // namespace
}  // namespace ql::gui
