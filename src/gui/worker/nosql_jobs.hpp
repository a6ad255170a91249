// The window's jobs on MongoDB and Redis connections: console runs, documents and keys
// browsing and editing, and the transfers to and from files. Writes (document updates, key
// saves, the confirmed operations of nosql_write) run to their end and always report,
// whatever the tab asks meanwhile; transfers belong to no tab and nothing aborts them.
#pragma once

#include "engine/nosql/mongo/edits.hpp"
#include "engine/nosql/mongo/transfer.hpp"
#include "engine/nosql/nosql.hpp"
#include "engine/nosql/redis/edits.hpp"
#include "engine/nosql/redis/transfer.hpp"
#include "gui/worker/events.hpp"
#include "gui/worker/worker.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ql::gui::worker {

using Shared = std::shared_ptr<engine::db::DbConnection>;
using engine::nosql::mongo::CollectionTarget;

inline constexpr std::uint64_t NOSQL_ROW_LIMIT = 1000;
inline constexpr std::uint64_t KEY_VALUE_PAGE = 500;
inline constexpr std::uint64_t SCAN_COUNT = 1000;

// Which statements of a console text run: all of them, or the one at the cursor.
struct NosqlRunAll {};
struct NosqlRunAtCursor {
    std::size_t cursor = 0;
};
struct NosqlRunSelection {
    std::size_t start = 0;
    std::size_t end = 0;
};
using NosqlRunScope = std::variant<NosqlRunAll, NosqlRunAtCursor, NosqlRunSelection>;

// What a run at the cursor says when the cursor stands on no statement.
inline constexpr std::string_view NO_STATEMENT_AT_CURSOR = "Aucune instruction sous le curseur : rien n'a été exécuté";

[[nodiscard]] bool cursor_on_blank_line(std::string_view text, std::size_t cursor);

JobBody job_run_nosql_command(Shared connection, std::string text, NosqlRunScope scope, std::string database,
                              TabId tab_id, JobId job_id);

struct FindRequest {
    CollectionTarget target;
    std::string filter;
    std::string sort;
    std::string projection;
    std::uint64_t skip = 0;
    std::uint32_t limit = 500;  // 0: no limit
};
JobBody job_mongo_find(FindRequest request, Shared connection, TabId tab_id, JobId job_id);
JobBody job_mongo_count(FindRequest request, Shared connection, TabId tab_id, JobId job_id);
JobBody job_mongo_aggregate(CollectionTarget target, std::string pipeline, Shared connection, TabId tab_id,
                            JobId job_id);
JobBody job_mongo_indexes(std::string connection_name, CollectionTarget target, Shared connection, JobId job_id);
JobBody job_mongo_update(CollectionTarget target, std::vector<engine::nosql::mongo::DocumentEdit> edits,
                         Shared connection, TabId tab_id, JobId job_id);
// The stages of a pipeline text, or the text of why it does not run.
[[nodiscard]] std::expected<std::vector<engine::nosql::mongo::BsonDoc>, std::string> pipeline_stages(
    std::string_view text);

JobBody job_redis_keys_page(std::string pattern, std::optional<engine::nosql::redis::RedisType> type_filter,
                            Shared connection, std::uint64_t cursor, TabId tab_id, JobId job_id, std::uint8_t db);
JobBody job_redis_key_value(std::string key, Shared connection, std::uint64_t offset, TabId tab_id, JobId job_id,
                            std::uint8_t db);
JobBody job_redis_save_edits(std::string key, std::vector<engine::nosql::redis::RedisEdit> edits, Shared connection,
                             TabId tab_id, JobId job_id, std::uint8_t db);

// The transfers of the NoSQL export and import dialog. Each reports progress, records one
// error per failed collection, file or key set and goes on with the next, and ends with one
// TransferDone. Exports stream to the file: no collection or key set is held whole.
struct MongoImportItem {
    std::filesystem::path path;
    CollectionTarget target;
};
// One "<base>.<collection>.<ext>" file per collection in the folder; a file already there is
// left alone and reported, since the user never chose to replace it.
JobBody job_mongo_export(std::vector<CollectionTarget> targets, std::filesystem::path folder,
                         std::string filter, engine::nosql::mongo::TransferFormat format,
                         std::string connection_name, Shared connection,
                         std::shared_ptr<ProgressReporter> progress, JobId job_id);
JobBody job_mongo_import(std::vector<MongoImportItem> items, engine::nosql::mongo::ImportOptions options,
                         std::string connection_name, Shared connection,
                         std::shared_ptr<ProgressReporter> progress, JobId job_id);
// The chosen file is replaced only once the export is whole; the first failure ends it.
JobBody job_redis_export(std::string pattern, std::filesystem::path path, std::uint8_t db,
                         engine::nosql::redis::TransferFormat format, std::string connection_name, Shared connection,
                         std::shared_ptr<ProgressReporter> progress, JobId job_id);
JobBody job_redis_import(std::filesystem::path path, std::uint8_t db, bool replace, std::string connection_name,
                         Shared connection, std::shared_ptr<ProgressReporter> progress, JobId job_id);

// Spawns a job that writes: its stop token never fires inside and its event is always
// sent, so a later job of the same tab cannot cut a write short nor silence its report.
TaskPtr spawn_write_job(Spawner& spawner, EventSender sender, Waker waker, JobBody body, FaultEvent fault);

}  // namespace ql::gui::worker
