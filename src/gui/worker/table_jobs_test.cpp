#include "gui/worker/table_jobs.hpp"

#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace ql::gui::worker {
namespace {

// A file import into a SQLite table reports its rows as "lignes" and ends at all of them.
TEST(ImportFileJob, ReportsTheRowsOfTheFileAsTheyAreImported) {
    const auto dir = std::filesystem::temp_directory_path() / ("ql_import_job_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto db_path = dir / "t.db";
    const auto csv_path = dir / "rows.csv";
    std::ofstream(db_path).close();  // an empty file is an empty database
    {
        std::ofstream csv(csv_path);
        csv << "id,name\n";
        for (int i = 1; i <= 250; ++i) {
            csv << i << ",n" << i << "\n";
        }
    }
    base::Runtime runtime;
    engine::config::ConnectionConfig config;
    config.db_type = engine::config::DbType::SQLite;
    config.database = db_path.string();
    auto handle = engine::db::connect(std::nullopt, config, {}, runtime);
    ASSERT_TRUE(handle) << handle.error().text;
    auto connection = std::make_shared<engine::db::DbConnection>(std::move(*handle));
    ASSERT_TRUE(engine::db::execute_query(std::nullopt, *connection, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)", {}));

    base::Channel<WorkerEvent> channel;
    auto reporter = std::make_shared<ProgressReporter>(channel.sender(), Waker{}, 9);
    auto event = job_import_file(connection, "lite", "\"t\"", csv_path, 9, reporter)(std::stop_token{});
    const auto* done = std::get_if<ImportDone>(&event);
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(done->result) << done->result.error();
    EXPECT_EQ(done->result->inserted, 250U);
    std::vector<Progress> reports;
    for (auto& e : channel.drain()) {
        reports.push_back(std::get<Progress>(e));
    }
    ASSERT_FALSE(reports.empty());
    for (const auto& p : reports) {
        EXPECT_EQ(p.job_id, 9U);
        EXPECT_EQ(p.total, 250U);
        EXPECT_EQ(p.label, "lignes");
    }
    EXPECT_EQ(reports.back().done, 250U);

    // A file that cannot be read ends the job with the reason, before any row.
    auto missing = job_import_file(connection, "lite", "\"t\"", dir / "nope.csv", 10, reporter)(std::stop_token{});
    ASSERT_FALSE(std::get<ImportDone>(missing).result);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ql::gui::worker
