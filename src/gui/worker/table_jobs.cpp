/*
 * Builds the worker bodies for table exports, imports, structure reads and changes, and emptying.
 * Calling a job function only captures its arguments; the database or file work runs when the
 * returned body is called, and failures these jobs detect travel back inside the event. The batch
 * jobs work through their tables in order and gather the outcome in one TransferSummary, where a
 * failed table adds an error and the next one still runs. A successful structure change also drops
 * the table's cache entry, which the structure job reads through.
 */
#include "gui/worker/table_jobs.hpp"

#include "engine/records/result.hpp"
#include "engine/ops/rows.hpp"
#include "engine/services/column_definitions.hpp"
#include "engine/sql/quoting.hpp"

#include <fmt/format.h>

#include <system_error>

namespace ql::gui::worker {

namespace {

using engine::config::DbType;

bool is_nosql(DbType type) { return type == DbType::MongoDB || type == DbType::Redis; }

// Used both as the error of a single schema change and as the one entry a refused batch reports.
std::string sql_unavailable(DbType type) {
    return fmt::format("Opération SQL indisponible pour {}", engine::records::db_type_name(type));
}

// MongoDB and Redis have no tables: the batch reports that once and touches nothing.
bool refused_without_sql(DbType type, TransferSummary& summary) {
    if (!is_nosql(type)) {
        return false;
    }
    summary.errors.push_back(sql_unavailable(type));
    // True tells the caller to return its summary at once: items keeps the number of tables asked
    // for, items_done is still 0.
    return true;
}

}  // namespace

// An empty schema gives a bare quoted name, which the server then resolves by its own default;
// otherwise schema and name are passed separately to be quoted as a qualified name.
std::string quoted_table(const SchemaTable& table, engine::sql::IdentifierQuotes quotes) {
    const auto& [schema, name] = table;
    return schema.empty() ? engine::sql::quote_identifier(name, quotes.open, quotes.close)
                          : engine::ops::quote_qualified_name(schema, name, quotes.open, quotes.close);
}

// Creates missing parents too. On failure the reason is already in the summary, so the caller only
// has to stop.
bool make_export_folder(const std::filesystem::path& folder, TransferSummary& summary) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The error code decides, not the return value: create_directories also returns false when the
    // folder already exists, which is fine here.
    if (error) {
        summary.errors.push_back(fmt::format("{}: {}", folder.string(), error.message()));
        return false;
    }
    return true;
}

// Writes a result already in memory, so it needs no connection and runs no query again. The quotes
// are passed in because there is no connection to derive them from.
JobBody job_export_result(engine::records::QueryResult result, std::filesystem::path path,
                          engine::services::ExportFormat format, std::string table,
                          engine::sql::IdentifierQuotes quotes, JobId job_id) {
    // Held by pointer so that copying the body copies a reference to the rows and not the rows
    // themselves.
    auto shared = std::make_shared<engine::records::QueryResult>(std::move(result));
    // The stop token is unnamed because the write does not use it: a stop request does not
    // interrupt this export.
    return [shared, path = std::move(path), format, table = std::move(table), quotes,
            job_id](std::stop_token) -> WorkerEvent {
        auto written = engine::services::write_export_file(path, *shared, format, table, quotes);
        if (!written) {
            return ExportDone{job_id, std::unexpected(std::move(written.error()))};
        }
        return ExportDone{job_id, ExportWritten{*written, path.string()}};
    };
}

JobBody job_table_structure(std::shared_ptr<engine::db::DbConnection> connection, engine::services::TableCache cache,
                            std::string connection_name, std::string table, JobId job_id) {
    return [=](std::stop_token stop) -> WorkerEvent {
        // The definitions start empty and stay so unless the MySQL step below fills them; failing
        // to read them does not turn a good structure into an error.
        TableStructure event{connection_name, table, job_id,
                             engine::services::table_structure(*connection, cache, table, stop), {}};
        if (event.result && connection->db_type() == DbType::MySQL) {
            // Without them a MODIFY COLUMN would silently drop the default, AUTO_INCREMENT
            // and comment; the dialog refuses the change when they are missing.
            if (auto definitions = engine::services::column_definitions(
                    *connection, cache, engine::sql::split_qualified_name(table), stop)) {
                event.definitions = std::move(*definitions);
            }
        }
        return event;
    };
}

// The body holds its own reference to the connection, so the connection outlives the caller's copy
// until the job is done with it.
JobBody job_schema_op(std::shared_ptr<engine::db::DbConnection> connection, engine::services::TableCache cache,
                      std::string connection_name, std::string table, engine::ops::StructureChange change) {
    return [=](std::stop_token stop) -> WorkerEvent {
        const DbType type = connection->db_type();
        if (is_nosql(type)) {
            return SchemaChanged{connection_name, table, std::unexpected(sql_unavailable(type))};
        }
        auto result = engine::services::execute_ddl(*connection, cache, change, type, stop);
        // A refused change leaves this entry in place.
        if (result) {
            // The dialog reads the columns under its own reference of the table.
            cache.remove(table);
        }
        return SchemaChanged{connection_name, table, std::move(result)};
    };
}

JobBody job_import_file(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                        std::string table, std::filesystem::path path, JobId job_id,
                        std::shared_ptr<ProgressReporter> progress) {
    return [=](std::stop_token stop) -> WorkerEvent {
        // Opened inside the body, so a missing or unreadable file is reported through ImportDone
        // like any other failure.
        auto file = engine::services::ImportFile::open(path);
        if (!file) {
            return ImportDone{connection_name, table, job_id,
                              std::unexpected(engine::services::import_file_error_text(file.error()))};
        }
        // Read before the import starts, to give the progress reports a fixed total.
        const std::uint64_t rows = file->rows();
        engine::services::ImportOptions options;
        // The callback borrows rows and progress by reference; both live until the body returns,
        // so it must not be kept beyond the import_csv call.
        options.progress = [&](std::uint64_t done, const engine::services::ImportSummary&) {
            progress->report(done, rows, "lignes");
        };
        auto summary = engine::services::import_csv(*connection, *file, table, stop, options);
        return ImportDone{connection_name, table, job_id, std::move(summary)};
    };
}

// Empties tables with DELETE, whose affected-row count feeds the summary. Tables go in list order,
// so where foreign keys restrict deletion the referencing table has to come before the one it
// points at. If the second of three tables fails, items is 3, items_done is 2, rows adds up the
// other two, and errors holds one line.
JobBody job_truncate(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                     std::vector<std::string> tables, JobId job_id, EventSender sender, Waker waker) {
    return [=](std::stop_token stop) -> WorkerEvent {
        TransferSummary summary;
        summary.items = tables.size();
        if (refused_without_sql(connection->db_type(), summary)) {
            return TransferDone{connection_name, "Vidage", job_id, summary};
        }
        ProgressReporter progress(sender, waker, job_id);
        for (std::size_t i = 0; i < tables.size(); ++i) {
            // The normalized name is for display only. The statement below takes the entry exactly
            // as given, so it must arrive already quoted where its name needs it.
            const std::string label = engine::sql::normalize_qualified_name(tables[i]);
            // Sent before the table is handled, so i counts the tables already passed: three
            // tables report 0, 1 and 2 of 3, and TransferDone marks the end.
            progress.report(i, tables.size(), label);
            auto result =
                engine::db::execute_query(std::nullopt, *connection, fmt::format("DELETE FROM {}", tables[i]), stop);
            if (result) {
                ++summary.items_done;
                summary.rows += result->rows_affected;
            } else {
                summary.errors.push_back(fmt::format("{}: {}", label, result.error().text));
            }
        }
        return TransferDone{connection_name, "Vidage", job_id, summary};
    };
}

JobBody job_export(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                   ExportBatch batch, JobId job_id, EventSender sender, Waker waker) {
    return [=](std::stop_token stop) -> WorkerEvent {
        TransferSummary summary;
        summary.items = batch.tables.size();
        // Captures the summary by reference and copies it when called, so each return carries the
        // errors and counts gathered so far.
        auto done = [&] { return TransferDone{connection_name, "Export", job_id, summary}; };
        // Without the folder no table could be written, so this failure ends the whole batch
        // instead of being repeated per table.
        if (!make_export_folder(batch.folder, summary)) {
            return done();
        }
        if (refused_without_sql(connection->db_type(), summary)) {
            return done();
        }
        const auto quotes = engine::sql::identifier_quotes(connection->db_type());
        const auto extension = engine::services::export_format_extension(batch.format);
        ProgressReporter progress(sender, waker, job_id);
        for (std::size_t i = 0; i < batch.tables.size(); ++i) {
            const auto& [schema, table] = batch.tables[i];
            progress.report(i, batch.tables.size(), table);
            const std::string quoted = quoted_table(batch.tables[i], quotes);
            const auto file = batch.folder / engine::services::table_export_file_name(schema, table, extension);
            std::error_code status_error;
            // symlink_status looks at the link itself, so even a link whose target is gone counts
            // as an existing file and is not written through. The error code overload keeps a
            // failed lookup from throwing out of the job.
            if (!batch.replace_existing &&
                std::filesystem::exists(std::filesystem::symlink_status(file, status_error))) {
                summary.errors.push_back(
                    fmt::format("{}: {} existe déjà", table, file.filename().string()));
                // A file left alone counts as an error and not as an item done; the remaining
                // tables are still exported.
                continue;
            }
            auto rows = engine::services::export_table(*connection, quoted, file, batch.format, quotes, stop);
            if (rows) {
                ++summary.items_done;
                summary.rows += *rows;
            } else {
                summary.errors.push_back(fmt::format("{}: {}", table, rows.error()));
            }
        }
        return done();
    };
}

JobBody job_import_csv(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                       std::filesystem::path folder, std::vector<SchemaTable> tables, JobId job_id,
                       EventSender sender, Waker waker) {
    return [=](std::stop_token stop) -> WorkerEvent {
        TransferSummary summary;
        summary.items = tables.size();
        if (refused_without_sql(connection->db_type(), summary)) {
            return TransferDone{connection_name, "Import", job_id, summary};
        }
        const auto quotes = engine::sql::identifier_quotes(connection->db_type());
        ProgressReporter progress(sender, waker, job_id);
        for (std::size_t i = 0; i < tables.size(); ++i) {
            const auto& [schema, table] = tables[i];
            progress.report(i, tables.size(), table);
            // Looks for the file by schema and table; when there is none, the message gives the
            // name the export would have used for a csv of that table.
            const auto file = engine::services::find_import_csv(folder, schema, table);
            if (!file) {
                summary.errors.push_back(fmt::format(
                    "{}: {} introuvable", table, engine::services::table_export_file_name(schema, table, "csv")));
                continue;
            }
            const std::string quoted = quoted_table(tables[i], quotes);
            // The first refused row ends the table; the rows before it stay.
            auto imported = engine::services::import_csv_file(*connection, *file, quoted, stop,
                                                              [](const std::string&) { return false; });
            // This is a failure of the import as a whole, with no row counts to add; refused rows
            // are reported through imported->errors below.
            if (!imported) {
                summary.errors.push_back(fmt::format("{}: {}", table, imported.error()));
                continue;
            }
            // Rows are added before the errors are checked because those already imported stay. If
            // the eighth of ten new rows is refused, rows grows by 7, the table is not counted in
            // items_done, and the refusal becomes its error line.
            summary.rows += imported->inserted + imported->updated;
            if (imported->errors.empty()) {
                ++summary.items_done;
            } else {
                summary.errors.push_back(fmt::format("{}: {}", table, imported->errors.front()));
            }
        }
        return TransferDone{connection_name, "Import", job_id, summary};
    };
}

}  // namespace ql::gui::worker
