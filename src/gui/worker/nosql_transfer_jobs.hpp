// The document and key transfer jobs: MongoDB collections to files and files into
// collections, and one file into a Redis database (the export of a database is
// job_redis_export of nosql_jobs, which streams).
// Each reports progress and ends with one TransferDone.
#pragma once

#include "engine/db/connector.hpp"
#include "engine/nosql/mongo_transfer.hpp"
#include "gui/worker/worker.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ql::gui::worker {

struct MongoExportBatch {
    std::vector<std::pair<std::string, std::string>> collections;  // (database, collection)
    std::string filter;                                             // one filter for every collection
    std::filesystem::path folder;
    engine::nosql::TransferFormat format = engine::nosql::TransferFormat::Json;
};
struct MongoImportBatch {
    struct Item {
        std::filesystem::path path;
        std::string database;
        std::string collection;
    };
    std::vector<Item> files;
    engine::nosql::ImportOptions options;
};

// A file already in the folder is left alone and reported: the user never chose to replace it.
JobBody job_mongo_export(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                         MongoExportBatch batch, JobId job_id, EventSender sender, Waker waker);
JobBody job_mongo_import(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                         MongoImportBatch batch, JobId job_id, EventSender sender, Waker waker);
JobBody job_redis_import(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                         std::filesystem::path file, std::uint8_t db, bool overwrite, JobId job_id, EventSender sender,
                         Waker waker);

}  // namespace ql::gui::worker
