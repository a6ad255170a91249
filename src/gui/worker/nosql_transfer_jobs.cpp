/*
 * Builds the job bodies that copy MongoDB collections to files, load files into MongoDB
 * collections and load one file into a Redis database. Each builder returns a closure holding its
 * own copies of the arguments, so the job can run after the caller has returned. A TransferSummary
 * local to the run gathers counts and error texts and leaves in the final TransferDone. In the
 * MongoDB jobs a failed item adds an error and the loop goes on to the next one, while a client
 * that can't be obtained ends the job at once.
 */
#include "gui/worker/nosql_transfer_jobs.hpp"

#include "gui/worker/table_jobs.hpp"

#include "base/fs.hpp"
#include "engine/nosql/mongo/flatten.hpp"
#include "engine/nosql/nosql.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "engine/nosql/redis/transfer.hpp"
#include "engine/services/export_import.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ql::gui::worker {

namespace {

namespace mongo = engine::nosql::mongo;
namespace redis = engine::nosql::redis;

// Converts by number and not by name, so it holds only while both enums give the same value to the
// same format.
redis::TransferFormat redis_format(engine::nosql::TransferFormat format) {
    return static_cast<redis::TransferFormat>(static_cast<std::uint8_t>(format));
}

// Loads the whole file into memory, in binary mode so that the bytes reach the Redis import
// unchanged.
std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(fmt::format("Lecture de {} impossible", path.string()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Only a read error on the input counts. An empty file sets the fail bit on the output stream
    // instead, so it comes back as an empty string and not as an error.
    if (in.bad()) {
        return std::unexpected(fmt::format("Lecture de {} impossible", path.string()));
    }
    return text.str();
}

// The engine writes "<collection>.<ext>" into a folder: it writes into a private folder of
// its own, and the file then takes its place without replacing anything.
std::expected<std::uint64_t, std::string> export_into(const mongo::MongoClient& client, const std::string& db,
                                                     const std::string& collection, const MongoExportBatch& batch,
                                                     const std::filesystem::path& file) {
    // mkdtemp overwrites the six X in place, hence a mutable string. The folder is made inside the
    // target folder because a rename can't cross file systems.
    std::string staging = (batch.folder / ".ql-export-XXXXXX").string();
    if (::mkdtemp(staging.data()) == nullptr) {
        return std::unexpected(fmt::format("Écriture de {} impossible", file.string()));
    }
    auto written = engine::nosql::mongo_export_collection(client, mongo::collection_target_new(db, collection),
                                                          batch.filter, batch.format, staging);
    // Each branch below replaces this placeholder. Keeping the outcome in a variable, with no
    // early return, lets the staging folder be removed on success and failure alike.
    std::expected<std::uint64_t, std::string> result = std::unexpected(std::string());
    if (!written) {
        result = std::unexpected(written.error());
    } else if (::renameat2(AT_FDCWD, written->first.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
        // RENAME_NOREPLACE tests and moves in one step, so a file that appeared after the caller's
        // own check ends up here as EEXIST instead of being overwritten.
        result = std::unexpected(errno == EEXIST ? fmt::format("{} existe déjà", file.filename().string())
                                                 : fmt::format("Écriture de {} impossible", file.string()));
    } else {
        result = written->second;
    }
    // Whatever a failed export left in the folder goes with it. A removal that fails doesn't
    // change the outcome of the export.
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
    return result;
}

}  // namespace

JobBody job_mongo_export(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                         MongoExportBatch batch, JobId job_id, EventSender sender, Waker waker) {
    // The stop token is left unnamed: once started, the loop visits every collection of the batch.
    return [=](std::stop_token) -> WorkerEvent {
        TransferSummary summary;
        summary.items = batch.collections.size();
        // Copies the summary as it stands at the call, so an error must be added before done() is
        // called.
        auto done = [&] { return TransferDone{connection_name, "Export", job_id, summary}; };
        if (!make_export_folder(batch.folder, summary)) {
            return done();
        }
        auto client = engine::nosql::as_mongo_connection(*connection);
        if (!client) {
            summary.errors.push_back(client.error());
            return done();
        }
        ProgressReporter progress(sender, waker, job_id);
        for (std::size_t i = 0; i < batch.collections.size(); ++i) {
            const auto& [db, collection] = batch.collections[i];
            const std::string label = fmt::format("{}.{}", db, collection);
            // Reported before the work, so i is the number of collections already dealt with: 0,
            // 1, 2 out of 3.
            progress.report(i, batch.collections.size(), label);
            // "<base>.<collection>.<ext>", so that namesakes of two databases never meet;
            // a file already there is the user's and stays as it is.
            const auto file = batch.folder / fmt::format("{}.{}", engine::services::sanitize_file_name(label),
                                                         engine::nosql::transfer_extension(batch.format));
            // symlink_status doesn't follow links, so a link to nowhere also counts as an existing
            // file. If the status can't be read, the test is false and the rename in export_into
            // decides.
            std::error_code status_error;
            if (std::filesystem::exists(std::filesystem::symlink_status(file, status_error))) {
                summary.errors.push_back(fmt::format("{}: {} existe déjà", label, file.filename().string()));
                continue;
            }
            auto written = export_into(client->get(), db, collection, batch, file);
            if (!written) {
                summary.errors.push_back(fmt::format("{}: {}", label, written.error()));
                continue;
            }
            // Reached only once the file has its final name. Three collections with one file
            // already present give items 3, items_done 2 and one error.
            ++summary.items_done;
            summary.rows += *written;
        }
        return done();
    };
}

JobBody job_mongo_import(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                         MongoImportBatch batch, JobId job_id, EventSender sender, Waker waker) {
    return [=](std::stop_token) -> WorkerEvent {
        TransferSummary summary;
        summary.items = batch.files.size();
        auto done = [&] { return TransferDone{connection_name, "Import", job_id, summary}; };
        auto client = engine::nosql::as_mongo_connection(*connection);
        if (!client) {
            summary.errors.push_back(client.error());
            return done();
        }
        ProgressReporter progress(sender, waker, job_id);
        for (std::size_t i = 0; i < batch.files.size(); ++i) {
            const auto& item = batch.files[i];
            const std::string label = fmt::format("{}.{}", item.database, item.collection);
            progress.report(i, batch.files.size(), label);
            // The path is named here instead of the label, because its extension is what failed.
            // The test comes first, so such a file never gets to the import.
            if (!engine::nosql::transfer_format_from_path(item.path)) {
                summary.errors.push_back(fmt::format("{} : format inconnu", item.path.string()));
                continue;
            }
            auto report = engine::nosql::mongo_import_file(
                client->get(), mongo::collection_target_new(item.database, item.collection), item.path, batch.options);
            if (!report) {
                summary.errors.push_back(fmt::format("{}: {}", label, report.error()));
                continue;
            }
            // Rows count even when the file had errors: 95 inserted, 2 replaced and 3 errors add
            // 97 rows, yet the file isn't counted as done.
            summary.rows += report->inserted + report->replaced;
            if (report->errors.empty()) {
                ++summary.items_done;
            } else {
                // One line per file: the number of errors and the text of the first.
                summary.errors.push_back(fmt::format("{} : {} erreur(s), première : {}", label, report->errors.size(),
                                                     report->errors.front()));
            }
        }
        return done();
    };
}

JobBody job_redis_import(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                         std::filesystem::path file, std::uint8_t db, bool overwrite, JobId job_id, EventSender sender,
                         Waker waker) {
    // Unlike the MongoDB jobs, this one hands its stop token on to the engine.
    return [=](std::stop_token stop) -> WorkerEvent {
        TransferSummary summary;
        summary.items = 1;
        // Adds the error under the database number and builds the event, so each early exit is a
        // single return.
        auto fail = [&](const std::string& error) {
            summary.errors.push_back(fmt::format("db{}: {}", db, error));
            return TransferDone{connection_name, "Import", job_id, summary};
        };
        auto handle = engine::nosql::as_redis_connection(*connection);
        if (!handle) {
            return fail(handle.error());
        }
        // The format comes from the extension alone and is settled before the file is read.
        const auto format = engine::nosql::transfer_format_from_path(file);
        if (!format) {
            return fail(fmt::format("{} : format inconnu", file.string()));
        }
        auto text = read_whole(file);
        if (!text) {
            return fail(text.error());
        }
        ProgressReporter progress(sender, waker, job_id);
        progress.report(0, 1, "");
        auto report = redis::redis_import_text(*handle, db, *text, redis_format(*format), overwrite, stop);
        if (!report) {
            return fail(report.error());
        }
        // Keys written before or between failures still count as rows, while items_done stays 0 as
        // soon as one entry failed.
        summary.rows = report->created + report->replaced;
        if (report->failures.empty()) {
            summary.items_done = 1;
        } else {
            const auto& [record, message] = report->failures.front();
            summary.errors.push_back(fmt::format("db{} : {} erreur(s), première : entrée {} : {}", db,
                                                 report->failures.size(), record, message));
        }
        return TransferDone{connection_name, "Import", job_id, summary};
    };
}

}  // namespace ql::gui::worker
