// The writes the window asks of a MongoDB or Redis connection outside consoles and grids
// (collections, databases, indexes, FLUSHDB, creating and changing keys): the request, the
// status text it ends with, what the window reloads after it, and the job that runs it.
#pragma once

#include "engine/db/connector.hpp"
#include "engine/nosql/mongo/bson_value.hpp"
#include "engine/nosql/mongo/edits.hpp"
#include "engine/nosql/redis/edits.hpp"
#include "engine/nosql/redis/values.hpp"
#include "gui/worker/worker.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ql::gui::worker {

namespace nosql_write {
struct CreateCollection {
    std::string db;
    std::string collection;
};
struct DropCollection {
    std::string db;
    std::string collection;
};
struct ClearCollection {
    std::string db;
    std::string collection;
};
struct DropDatabase {
    std::string db;
};
struct CreateIndex {
    std::string db;
    std::string collection;
    engine::nosql::mongo::BsonDoc keys;
    engine::nosql::mongo::BsonDoc options;
};
struct DropIndex {
    std::string db;
    std::string collection;
    std::string name;
};
struct FlushDb {
    std::uint8_t db = 0;
};
struct CreateKey {
    std::uint8_t db = 0;
    std::string key;  // bytes
    engine::nosql::redis::RedisValue value;
    std::optional<std::int64_t> ttl;  // none: persistent
};
struct KeyOps {
    std::uint8_t db = 0;
    std::string key;  // bytes
    std::vector<engine::nosql::redis::RedisEdit> ops;
};
}  // namespace nosql_write
using NosqlWriteRequest =
    std::variant<nosql_write::CreateCollection, nosql_write::DropCollection, nosql_write::ClearCollection,
                 nosql_write::DropDatabase, nosql_write::CreateIndex, nosql_write::DropIndex, nosql_write::FlushDb,
                 nosql_write::CreateKey, nosql_write::KeyOps>;

// The status text of a success, formatted before the write runs (keys shown readable).
[[nodiscard]] std::string nosql_write_success_text(const NosqlWriteRequest& request);
// What the window reloads once the write has run.
[[nodiscard]] NosqlRefresh nosql_write_refresh(const NosqlWriteRequest& request);

// Runs the write on the connection: one NosqlOpDone with the status text or the error.
// A new key never replaces a key of the same name.
JobBody job_nosql_destructive(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                              NosqlWriteRequest request);

// The indexes of one collection: IndexList with the job id.
JobBody job_mongo_indexes(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                          std::string db, std::string collection, JobId job_id);

}  // namespace ql::gui::worker
