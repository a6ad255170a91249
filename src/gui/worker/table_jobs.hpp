// Jobs that change or move whole tables on the user's confirmation in a dialog: loading a
// table's structure, one column change, emptying tables, and the folder export and import
// of a batch of tables. They all run on the shared connection, so their statements commit
// at once even while a manual transaction is open.
#pragma once

#include "engine/config/config.hpp"
#include "engine/db/connector.hpp"
#include "engine/ops/schema.hpp"
#include "engine/services/export_import.hpp"
#include "engine/services/table_cache.hpp"
#include "engine/sql/quoting.hpp"
#include "gui/worker/worker.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ql::gui::worker {

using SchemaTable = std::pair<std::string, std::string>;  // schema (may be empty), table

// The table as the engine's statements name it: schema and table each quoted, or the
// table alone when there is no schema.
[[nodiscard]] std::string quoted_table(const SchemaTable& table, engine::sql::IdentifierQuotes quotes);

// The folder of an export, with its missing parents; false (and the batch's one error) when
// it cannot be made.
[[nodiscard]] bool make_export_folder(const std::filesystem::path& folder, TransferSummary& summary);

// The table's structure (TableStructure); on MySQL and MariaDB also the columns' full
// definitions, which a column change must start from.
JobBody job_table_structure(std::shared_ptr<engine::db::DbConnection> connection, engine::services::TableCache cache,
                            std::string connection_name, std::string table, JobId job_id);

// Runs one structure change and drops the table's cached columns: SchemaChanged with the
// SQL that ran, or the error.
JobBody job_schema_op(std::shared_ptr<engine::db::DbConnection> connection, engine::services::TableCache cache,
                      std::string connection_name, std::string table, engine::ops::StructureChange change);

// DELETE FROM each table (quoted, qualified names) in turn; one failure stops none of the
// others. TransferDone "Vidage".
JobBody job_truncate(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                     std::vector<std::string> tables, JobId job_id, EventSender sender, Waker waker);

// One CSV file into one table, row after row; the progress counts the file's rows
// ("lignes") as they get their outcome. ImportDone.
JobBody job_import_file(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                        std::string table, std::filesystem::path path, JobId job_id,
                        std::shared_ptr<ProgressReporter> progress);

struct ExportBatch {
    std::filesystem::path folder;
    std::vector<SchemaTable> tables;
    engine::services::ExportFormat format = engine::services::ExportFormat::Csv;
    // The user saw the files already there and chose to replace them; otherwise such a
    // file is left alone and reported.
    bool replace_existing = false;
};

// One file per table in the folder, named from schema and table. TransferDone "Export".
JobBody job_export(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                   ExportBatch batch, JobId job_id, EventSender sender, Waker waker);

// One result already on screen (a copy) to the file the user chose: ExportDone with the
// rows written and the path. `table` is the INSERT target of the SQL format, as given.
JobBody job_export_result(engine::records::QueryResult result, std::filesystem::path path,
                          engine::services::ExportFormat format, std::string table,
                          engine::sql::IdentifierQuotes quotes, JobId job_id);

// Each table's CSV file from the folder (the name an export writes, else the bare table
// name); a refused row ends that table. TransferDone "Import".
JobBody job_import_csv(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                       std::filesystem::path folder, std::vector<SchemaTable> tables, JobId job_id,
                       EventSender sender, Waker waker);

}  // namespace ql::gui::worker
