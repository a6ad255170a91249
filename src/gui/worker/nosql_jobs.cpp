/*
 * Builds the job bodies that browse, run, edit, export and import MongoDB and Redis data. A
 * builder moves its arguments into a closure; when run, the closure gets a driver handle from the
 * shared connection, checks the user's text, calls the engine and returns one event carrying the
 * caller's ids. Where a job has a single result, a failure at any step travels in that same event.
 * Transfers collect their errors in a summary instead, and the MongoDB ones go on with the next
 * collection. The last function starts a body as a task that a stop does not reach.
 */
#include "gui/worker/nosql_jobs.hpp"

#include "base/fs.hpp"
#include "engine/files/csv.hpp"
#include "engine/files/file_names.hpp"
#include "engine/nosql/mongo/client.hpp"
#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/exec.hpp"
#include "engine/nosql/mongo/flatten.hpp"
#include "engine/nosql/mongo/indexes.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "engine/nosql/redis/values.hpp"
#include "engine/services/export_import.hpp"
#include "engine/sql/scan_chars.hpp"
#include "gui/worker/table_jobs.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

namespace ql::gui::worker {

namespace mongo = engine::nosql::mongo;
namespace redis = engine::nosql::redis;

namespace {

// Serves as the label in messages and progress, and as the base of export file names, e.g.
// "shop.orders".
std::string target_text(const CollectionTarget& target) {
    return fmt::format("{}.{}", target.database, target.collection);
}

bool is_blank(std::string_view text) {
    return engine::sql::scan::trim_white_space(text).empty();
}

// A blank text is the empty document; anything else must parse as one.
std::expected<mongo::BsonDoc, std::string> argument_document(std::string_view label, std::string_view text) {
    if (is_blank(text)) {
        return mongo::BsonDoc{};
    }
    return mongo::parse_filter_argument(label, text);
}

// Hands out the client by value, or the engine's error text when the connection yields none.
// Callers then lease a driver client from it or pass it on to the engine.
std::expected<mongo::MongoClient, std::string> mongo_client(const Shared& connection) {
    auto client = engine::nosql::as_mongo_connection(*connection);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    return client->get();
}

// Pass the server's reply when the driver filled one, so that the message can draw on it as well
// as on the error.
std::string driver_text(const bson_error_t& error, const bson_t* reply = nullptr) {
    return mongo::mongo_error_message(error, reply);
}

// The driver's collection depends on the client it came from, so it must be destroyed before the
// lease ends. Callers declare the lease first, and reverse destruction order does the rest.
mongo::CollectionPtr collection_of(const mongo::MongoClient::Lease& lease, const CollectionTarget& target) {
    return mongo::CollectionPtr(
        mongoc_client_get_collection(lease.get(), target.database.c_str(), target.collection.c_str()));
}

// The estimated count of the whole collection for an empty filter, else the exact count.
std::expected<std::uint64_t, std::string> count_documents(const mongo::MongoClient& client,
                                                          const CollectionTarget& target, const mongo::BsonDoc& filter) {
    mongo::BsonDoc options;
    // The server gives up on the count after 30 000 ms, that is 30 seconds, instead of scanning a
    // huge collection without end.
    BSON_APPEND_INT64(options.raw(), "maxTimeMS", 30000);
    const auto lease = client.lease();
    const auto collection = collection_of(lease, target);
    bson_error_t error{};
    mongo::DriverReply reply;
    // The estimate comes from the collection's metadata and needs no scan, but it cannot apply a
    // filter. Both calls return -1 on failure, so the sign is tested before the cast to unsigned,
    // which would turn -1 into a huge count.
    const std::int64_t count =
        filter.empty()
            ? mongoc_collection_estimated_document_count(collection.get(), &options.get(), nullptr, &reply.doc, &error)
            : mongoc_collection_count_documents(collection.get(), &filter.get(), &options.get(), nullptr, &reply.doc,
                                                &error);
    if (count < 0) {
        return std::unexpected(driver_text(error, &reply.doc));
    }
    return static_cast<std::uint64_t>(count);
}

std::string write_failure(const std::filesystem::path& path) {
    return fmt::format("Écriture de {} impossible", path.string());
}

// A file the user chose to import: only a regular file is read, so a FIFO or a device
// cannot hang the job.
std::expected<std::string, std::string> read_import_file(const std::filesystem::path& path) {
    // The largest possible limit is passed, so a big import is not turned away for its size.
    auto text = base::read_settings_file(path, std::numeric_limits<std::size_t>::max());
    if (!text) {
        return std::unexpected(fmt::format("Lecture de {} impossible", path.string()));
    }
    return std::move(*text);
}

// The export is written in a private folder beside the file and only then takes the file's
// name, without replacing anything: a file already there is the user's and stays as it is,
// and a failed export leaves nothing behind.
std::expected<std::uint64_t, std::string> export_without_replacing(
    const mongo::MongoClient& client, const CollectionTarget& target, std::string_view filter,
    engine::nosql::mongo::TransferFormat format, const std::filesystem::path& path,
    const std::function<void(std::uint64_t)>& progress) {
    const auto taken = fmt::format("{} existe déjà", path.filename().string());
    std::error_code status_error;
    // The link itself is looked at, not its target, so a dangling symbolic link also counts as
    // taken. Checking here spares a long export that could not take its name; the rename below
    // settles the case of a file that appears meanwhile.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, status_error))) {
        return std::unexpected(taken);
    }
    // The folder sits in the destination's parent so that the final rename stays within one file
    // system; a rename across two would fail.
    std::string staging = (path.parent_path() / ".ql-export-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `staging` holds the real path from
    // here on. The folder it creates is open to its owner alone.
    if (::mkdtemp(staging.data()) == nullptr) {
        return std::unexpected(write_failure(path));
    }
    auto written = engine::nosql::mongo::mongo_export_to_file(
        client, target, filter, format, std::filesystem::path(staging) / path.filename(), progress);
    // The rename is tried only after a complete export. RENAME_NOREPLACE makes the existence test
    // and the move one atomic step, so a file created since the first check is kept and reported
    // through EEXIST.
    if (written && ::renameat2(AT_FDCWD, (std::filesystem::path(staging) / path.filename()).c_str(), AT_FDCWD,
                               path.c_str(), RENAME_NOREPLACE) != 0) {
        written = std::unexpected(errno == EEXIST ? taken : write_failure(path));
    }
    std::error_code ignored;
    // Runs on success, when the folder is already empty, and on failure, when it may hold a
    // partial file. A failed removal does not change the export's result.
    std::filesystem::remove_all(staging, ignored);
    return written;
}

}  // namespace

// Finds the line around the cursor and tests it for white space. In "a\n\nb", cursor 2 gives a
// line that starts and ends at 2, hence blank; cursor 1 still belongs to "a". A cursor past the
// end is brought back to the end of the text.
bool cursor_on_blank_line(std::string_view text, std::size_t cursor) {
    cursor = std::min(cursor, text.size());
    const auto before = text.substr(0, cursor).rfind('\n');
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    const auto end = text.find('\n', cursor);
    return is_blank(text.substr(start, (end == std::string_view::npos ? text.size() : end) - start));
}

JobBody job_run_nosql_command(Shared connection, std::string text, NosqlRunScope scope, std::string database,
                              TabId tab_id, JobId job_id) {
    return [connection = std::move(connection), text = std::move(text), scope, database = std::move(database),
            tab_id, job_id](std::stop_token stop) mutable {
        // The scope starts as the console's current database and is what the script request
        // receives, so a run that finds no statement sends the database back unchanged.
        NosqlOutcome outcome{tab_id, job_id, {}, database};
        // Stays empty when the scope is neither the cursor nor a selection, and the whole text is
        // then run.
        std::optional<engine::nosql::ByteRange> range;
        if (const auto* at = std::get_if<NosqlRunAtCursor>(&scope)) {
            // A cursor on a blank line, or on no statement, runs nothing: never the whole text.
            const auto found = cursor_on_blank_line(text, at->cursor)
                                   ? std::nullopt
                                   : engine::nosql::nosql_statement_at_cursor(connection->db_type(), text, at->cursor);
            // The tab is waiting for an answer, so finding nothing is sent as one error result and
            // not as an empty list.
            if (!found) {
                outcome.results.push_back({{}, 0, std::unexpected(std::string(NO_STATEMENT_AT_CURSOR)), {}, {}});
                return WorkerEvent(std::move(outcome));
            }
            range = *found;
        } else if (const auto* selection = std::get_if<NosqlRunSelection>(&scope)) {
            range = engine::nosql::ByteRange{selection->start, selection->end};
        }
        // A stop closes a Redis run's connection, which also ends a blocking command on the
        // server; MongoDB's driver cannot interrupt an operation under way.
        engine::nosql::NosqlScriptRequest request{range, *connection, text, outcome.scope, NOSQL_ROW_LIMIT};
        request.stop = std::move(stop);
        outcome.results = engine::nosql::run_nosql_script(std::move(request));
        return WorkerEvent(std::move(outcome));
    };
}

// Reads one page of documents. The three user texts are parsed before a client is leased, so a
// typing error is reported without reaching the server. The stop token goes unused: a find that
// has started runs to its end.
JobBody job_mongo_find(FindRequest request, Shared connection, TabId tab_id, JobId job_id) {
    return [request = std::move(request), connection = std::move(connection), tab_id, job_id](std::stop_token) {
        auto fail = [&](std::string text) {
            return WorkerEvent(DocumentsPage{tab_id, job_id, std::unexpected(std::move(text))});
        };
        auto client = mongo_client(connection);
        if (!client) {
            return fail(std::move(client.error()));
        }
        // Taken before parsing, so the time handed to the grid covers parsing, the query and
        // reading the documents.
        const auto start = std::chrono::steady_clock::now();
        auto filter = argument_document("Filtre", request.filter);
        if (!filter) {
            return fail(std::move(filter.error()));
        }
        auto sort = argument_document("Tri", request.sort);
        if (!sort) {
            return fail(std::move(sort.error()));
        }
        auto projection = argument_document("Projection", request.projection);
        if (!projection) {
            return fail(std::move(projection.error()));
        }
        mongo::BsonDoc options;
        // With skip 50 and limit 50, the page holds documents 51 to 100 of the sorted matches. A
        // limit of 0 adds no option, and everything after the skip is read.
        BSON_APPEND_INT64(options.raw(), "skip", static_cast<std::int64_t>(request.skip));
        if (request.limit > 0) {
            BSON_APPEND_INT64(options.raw(), "limit", request.limit);
        }
        // Blank sort and projection texts became empty documents; leaving them out keeps the
        // server's own order and whole documents.
        if (!sort->empty()) {
            BSON_APPEND_DOCUMENT(options.raw(), "sort", &sort->get());
        }
        if (!projection->empty()) {
            BSON_APPEND_DOCUMENT(options.raw(), "projection", &projection->get());
        }
        // Lease, collection and cursor are declared in this order so that they are released in
        // reverse: the cursor and the collection need the client still alive.
        const auto lease = client->lease();
        const auto collection = collection_of(lease, request.target);
        const mongo::CursorPtr cursor(
            mongoc_collection_find_with_opts(collection.get(), &filter->get(), &options.get(), nullptr));
        // No cap is needed while collecting, since the server already applies the request's limit.
        // That is also why the grid below is told that nothing was cut off.
        auto read = mongo::mongo_collect_cursor(cursor.get(), std::numeric_limits<std::uint64_t>::max());
        if (!read) {
            return fail(std::move(read.error()));
        }
        auto [grid, documents] = mongo::documents_to_grid(std::move(read->first), false, start);
        return WorkerEvent(DocumentsPage{tab_id, job_id, DocumentsGrid{std::move(grid), std::move(documents)}});
    };
}

// Counts the matches of the filter alone: sort, projection, skip and limit play no part, so the
// number is the total that the pages are drawn from. A blank filter gives the estimate.
JobBody job_mongo_count(FindRequest request, Shared connection, TabId tab_id, JobId job_id) {
    return [request = std::move(request), connection = std::move(connection), tab_id, job_id](std::stop_token) {
        auto fail = [&](std::string text) {
            return WorkerEvent(RowCount{tab_id, job_id, std::unexpected(std::move(text))});
        };
        auto client = mongo_client(connection);
        if (!client) {
            return fail(std::move(client.error()));
        }
        auto filter = argument_document("Filtre", request.filter);
        if (!filter) {
            return fail(std::move(filter.error()));
        }
        auto count = count_documents(*client, request.target, *filter);
        if (!count) {
            return fail(std::move(count.error()));
        }
        return WorkerEvent(RowCount{tab_id, job_id, *count});
    };
}

// Accepts an array of stages, or a lone document as a pipeline of one stage: {$match: {}} gives
// one stage, [{$match: {}}, {$limit: 5}] gives two, and [1] is refused because its element is not
// a document. An empty array gives an empty pipeline.
std::expected<std::vector<mongo::BsonDoc>, std::string> pipeline_stages(std::string_view text) {
    auto value = mongo::parse_shell_value(text);
    if (!value) {
        return std::unexpected(fmt::format("Pipeline : {}", value.error().message));
    }
    std::vector<mongo::BsonDoc> stages;
    if (value->type() == BSON_TYPE_DOCUMENT) {
        stages.push_back(value->as_doc());
    } else if (value->type() == BSON_TYPE_ARRAY) {
        // Kept in a named variable because the iterator points into its buffer for the whole loop.
        const mongo::BsonDoc array = value->as_doc();
        bson_iter_t it;
        if (bson_iter_init(&it, &array.get())) {
            while (bson_iter_next(&it)) {
                if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
                    return std::unexpected(std::string("Pipeline : chaque étape doit être un document"));
                }
                // The iterator's value is valid only until the next step, so the stage is taken
                // out as a document of its own now.
                stages.push_back(mongo::BsonValue(*bson_iter_value(&it)).as_doc());
            }
        }
    } else {
        return std::unexpected(std::string("Pipeline : tableau d'étapes attendu"));
    }
    // This check runs on the parsed stages, whichever of the two forms they came in, and before
    // the job sends a command. Stages such as $out and $merge change data, and this path has no
    // confirmation step.
    if (const auto stage = mongo::pipeline_output_stage(stages)) {
        return std::unexpected(fmt::format(
            "Pipeline : l'étape {} écrit dans une collection ; l'exécuter depuis la console              "
            "(confirmation demandée)",
            *stage));
    }
    return stages;
}

// Follows the same path as the find: client, parsing, lease, then the grid. Results are capped
// here because a pipeline's text may set no limit.
JobBody job_mongo_aggregate(CollectionTarget target, std::string pipeline, Shared connection, TabId tab_id,
                            JobId job_id) {
    return [target = std::move(target), pipeline = std::move(pipeline), connection = std::move(connection), tab_id,
            job_id](std::stop_token) {
        auto fail = [&](std::string text) {
            return WorkerEvent(AggregateResult{tab_id, job_id, std::unexpected(std::move(text))});
        };
        auto client = mongo_client(connection);
        if (!client) {
            return fail(std::move(client.error()));
        }
        const auto start = std::chrono::steady_clock::now();
        auto stages = pipeline_stages(pipeline);
        if (!stages) {
            return fail(std::move(stages.error()));
        }
        const mongo::BsonDoc command = mongo::mongo_aggregate_command(target.collection, *stages, std::nullopt);
        const auto lease = client->lease();
        // Set when documents were left unread at the cap, and passed to the grid so that it can be
        // marked as cut off.
        bool more = false;
        auto documents = mongo::run_cursor_command(lease.get(), target.database, command.get(), NOSQL_ROW_LIMIT, &more);
        if (!documents) {
            return fail(mongo::mongo_error_message(documents.error()));
        }
        auto [grid, docs] = mongo::documents_to_grid(std::move(*documents), more, start);
        return WorkerEvent(AggregateResult{tab_id, job_id, DocumentsGrid{std::move(grid), std::move(docs)}});
    };
}

JobBody job_mongo_indexes(std::string connection_name, CollectionTarget target, Shared connection, JobId job_id) {
    return [name = std::move(connection_name), target = std::move(target), connection = std::move(connection),
            job_id](std::stop_token) {
        // The answer is addressed by connection, database, collection and job id, not by a tab.
        // Both the client error and the engine's result end up in its `result`.
        IndexList list{name, target.database, target.collection, job_id, {}};
        auto client = mongo_client(connection);
        if (!client) {
            list.result = std::unexpected(std::move(client.error()));
        } else {
            list.result = mongo::mongo_index_infos(*client, target);
        }
        return WorkerEvent(std::move(list));
    };
}

// A stop request is not looked at, so edits under way are carried through to the end or to the
// first failure the engine returns.
JobBody job_mongo_update(CollectionTarget target, std::vector<mongo::DocumentEdit> edits, Shared connection,
                         TabId tab_id, JobId job_id) {
    return [target = std::move(target), edits = std::move(edits), connection = std::move(connection), tab_id,
            job_id](std::stop_token) {
        SubmitDone done{tab_id, job_id, {}};
        auto client = mongo_client(connection);
        if (!client) {
            done.result = std::unexpected(std::move(client.error()));
        } else {
            std::size_t count = 0;
            if (auto applied = mongo::mongo_apply_edits(*client, target, edits, &count); applied) {
                done.result = static_cast<std::uint64_t>(*applied);
            } else {
                done.result = std::unexpected(std::move(applied.error()));
            }
            // Copied on failure as well as on success: with 5 edits and an error after 2 were
            // counted, the event holds the error and `applied` 2. Without a client it stays 0.
            done.applied = count;
        }
        return WorkerEvent(std::move(done));
    };
}

JobBody job_redis_keys_page(std::string pattern, std::optional<redis::RedisType> type_filter, Shared connection,
                            std::uint64_t cursor, TabId tab_id, JobId job_id, std::uint8_t db) {
    return [pattern = std::move(pattern), type_filter = std::move(type_filter), connection = std::move(connection),
            cursor, tab_id, job_id, db](std::stop_token stop) {
        KeysPage page{tab_id, job_id, {}};
        auto handle = engine::nosql::as_redis_connection(*connection);
        if (!handle) {
            page.result = std::unexpected(std::move(handle.error()));
            return WorkerEvent(std::move(page));
        }
        // An empty pattern becomes "*", which matches any key. Cursor 0 starts a scan; later pages
        // pass back the cursor of the page before.
        auto scanned = redis::redis_scan_page(*handle, db, pattern.empty() ? "*" : pattern, type_filter, cursor,
                                              SCAN_COUNT, stop);
        if (!scanned) {
            page.result = std::unexpected(std::move(scanned.error()));
        } else {
            // The pair holds the next cursor first and the keys second. Redis may return a page
            // without keys while the cursor is not 0, so the end of the scan must be judged by the
            // cursor and not by the page's size.
            page.result = KeyList{std::move(scanned->second), scanned->first};
        }
        return WorkerEvent(std::move(page));
    };
}

JobBody job_redis_key_value(std::string key, Shared connection, std::uint64_t offset, TabId tab_id, JobId job_id,
                            std::uint8_t db) {
    return [key = std::move(key), connection = std::move(connection), offset, tab_id, job_id,
            db](std::stop_token stop) {
        KeyValue value{tab_id, job_id, key, {}};
        auto handle = engine::nosql::as_redis_connection(*connection);
        if (!handle) {
            value.value = std::unexpected(std::move(handle.error()));
            return WorkerEvent(std::move(value));
        }
        // The key's facts are read first because they decide what follows. An error means that the
        // question failed, while a success holding nothing means that the key does not exist.
        auto info = redis::redis_key_infos(*handle, db, key, stop);
        if (!info) {
            value.value = std::unexpected(std::move(info.error()));
        } else if (!*info) {
            // A missing key is a normal answer, since keys can expire or be deleted after being
            // listed; it is not sent as an error.
            value.value = KeyGone{};
        } else if ((*info)->key_type.kind == redis::RedisType::Kind::Other) {
            // Tested before the value is read: a module type returns from here with its facts and
            // without a read.
            value.value = ModuleKey{std::move(**info)};
        } else if (auto page = redis::redis_read_value(*handle, db, key, offset, KEY_VALUE_PAGE, std::nullopt, stop);
                   !page) {
            value.value = std::unexpected(std::move(page.error()));
        } else {
            // The page starts at `offset`, and the facts travel with it so that both can be shown
            // together.
            value.value = KeyValuePage{std::move(**info), std::move(*page)};
        }
        return WorkerEvent(std::move(value));
    };
}

// The edits go to the engine in one call and the stop token is left unused. On failure the event
// carries just the error: unlike the document update, no count of applied edits is filled in.
JobBody job_redis_save_edits(std::string key, std::vector<redis::RedisEdit> edits, Shared connection, TabId tab_id,
                             JobId job_id, std::uint8_t db) {
    return [key = std::move(key), edits = std::move(edits), connection = std::move(connection), tab_id, job_id,
            db](std::stop_token) {
        SubmitDone done{tab_id, job_id, {}};
        auto handle = engine::nosql::as_redis_connection(*connection);
        if (!handle) {
            done.result = std::unexpected(std::move(handle.error()));
        } else if (auto applied = redis::redis_apply_edits(*handle, db, key, edits); applied) {
            done.result = static_cast<std::uint64_t>(*applied);
        } else {
            done.result = std::unexpected(std::move(applied.error()));
        }
        return WorkerEvent(std::move(done));
    };
}

JobBody job_mongo_export(std::vector<CollectionTarget> targets, std::filesystem::path folder,
                         std::string filter, engine::nosql::mongo::TransferFormat format,
                         std::string connection_name, Shared connection,
                         std::shared_ptr<ProgressReporter> progress, JobId job_id) {
    return [targets = std::move(targets), folder = std::move(folder), filter = std::move(filter), format,
            name = std::move(connection_name), connection = std::move(connection), progress = std::move(progress),
            job_id](std::stop_token) {
        TransferSummary summary;
        summary.items = targets.size();
        // Moves the summary into the event, so it may be called once only, as the job's last step.
        auto done = [&] { return WorkerEvent(TransferDone{name, "Export", job_id, std::move(summary)}); };
        // The folder is prepared once for the whole run. On failure the event carries what the
        // summary holds by then, with no item done.
        if (!make_export_folder(folder, summary)) {
            return done();
        }
        auto client = mongo_client(connection);
        if (!client) {
            summary.errors.push_back(std::move(client.error()));
            return done();
        }
        for (const auto& target : targets) {
            const std::string label = target_text(target);
            // "<base>.<collection>.<ext>", so that namesakes of two databases never meet.
            const auto path = folder / fmt::format("{}.{}", engine::files::sanitize_file_name(label),
                                                   engine::nosql::mongo::transfer_extension(format));
            // The estimate only sizes the progress bar; the export itself reads to the end.
            std::uint64_t estimate = 0;
            // A filter that does not parse, or a count that fails, leaves the estimate at 0 and
            // does not stop the export here.
            if (auto parsed = argument_document("Filtre", filter)) {
                estimate = count_documents(*client, target, *parsed).value_or(0);
            }
            progress->report(0, estimate, label);
            auto written = export_without_replacing(*client, target, filter, format, path, [&](std::uint64_t n) {
                // The total grows with the count when the estimate was too low: with an estimate
                // of 100, document 120 is reported as 120 of 120.
                progress->report(n, std::max(estimate, n), label);
            });
            // One collection's failure is noted under its name and the others are still exported.
            if (!written) {
                summary.errors.push_back(fmt::format("{}: {}", label, written.error()));
                continue;
            }
            // Brings the bar to its end when the estimate was too high: 90 documents written
            // against an estimate of 100 are reported as 90 of 90.
            progress->report(*written, *written, label);
            ++summary.items_done;
            summary.rows += *written;
        }
        return done();
    };
}

JobBody job_mongo_import(std::vector<MongoImportItem> items, engine::nosql::mongo::ImportOptions options,
                         std::string connection_name, Shared connection,
                         std::shared_ptr<ProgressReporter> progress, JobId job_id) {
    return [items = std::move(items), options, name = std::move(connection_name), connection = std::move(connection),
            progress = std::move(progress), job_id](std::stop_token) {
        TransferSummary summary;
        summary.items = items.size();
        // One client serves the whole list, so without it no file is opened and the job ends with
        // a single error.
        auto client = mongo_client(connection);
        if (!client) {
            summary.errors.push_back(std::move(client.error()));
            return WorkerEvent(TransferDone{name, "Import", job_id, std::move(summary)});
        }
        for (const auto& item : items) {
            const std::string label = target_text(item.target);
            // The format comes from the file's path. An unknown one skips this item alone, before
            // the file is read.
            const auto format = engine::nosql::mongo::transfer_format_from_path(item.path);
            if (!format) {
                summary.errors.push_back(fmt::format("{} : format inconnu", item.path.string()));
                continue;
            }
            auto text = read_import_file(item.path);
            if (!text) {
                summary.errors.push_back(fmt::format("{}: {}", label, text.error()));
                continue;
            }
            // The parser can return usable documents along with errors for others; only a failure
            // of the whole parse skips the item.
            auto parsed = engine::nosql::mongo::parse_mongo_import(*text, *format, options.keep_text,
                                                                   options.parse_dates);
            if (!parsed) {
                summary.errors.push_back(fmt::format("{}: {}", label, parsed.error()));
                continue;
            }
            // Taken now because the documents are moved into the import call below, while the
            // progress callback still needs their number.
            const std::uint64_t count = parsed->documents.size();
            progress->report(0, count, label);
            auto report = engine::nosql::mongo::mongo_import_documents(
                *client, item.target, std::move(parsed->documents), options.replace,
                [&](std::uint64_t handled) { progress->report(handled, count, label); });
            // Documents that got through count even when others failed. With 8 parsed, 7 inserted,
            // 2 parse errors and 1 write error, `rows` grows by 7, the item is not counted as
            // done, and one line reports 3 errors.
            summary.rows += report.inserted + report.replaced;
            std::vector<std::string> problems = std::move(parsed->errors);
            // Write errors go after the parse errors, so the first problem quoted is a parse error
            // if there was one.
            std::ranges::move(report.errors, std::back_inserter(problems));
            if (problems.empty()) {
                ++summary.items_done;
            } else {
                summary.errors.push_back(
                    fmt::format("{} : {} erreur(s), première : {}", label, problems.size(), problems.front()));
            }
        }
        return WorkerEvent(TransferDone{name, "Import", job_id, std::move(summary)});
    };
}

JobBody job_redis_export(std::string pattern, std::filesystem::path path, std::uint8_t db,
                         redis::TransferFormat format, std::string connection_name, Shared connection,
                         std::shared_ptr<ProgressReporter> progress, JobId job_id) {
    return [pattern = std::move(pattern), path = std::move(path), db, format, name = std::move(connection_name),
            connection = std::move(connection), progress = std::move(progress), job_id](std::stop_token stop) {
        TransferSummary summary;
        summary.items = 1;
        // Gathers the steps that can fail into one function, so that their early returns share the
        // handling below, which adds the database number to the error.
        auto run = [&]() -> std::expected<std::uint64_t, std::string> {
            auto handle = engine::nosql::as_redis_connection(*connection);
            if (!handle) {
                return std::unexpected(std::move(handle.error()));
            }
            // The key names are all collected first, which gives the progress its total; the
            // values are read later, during the export itself.
            auto keys = redis::redis_scan_all_keys(*handle, db, pattern.empty() ? "*" : pattern, stop);
            if (!keys) {
                return std::unexpected(std::move(keys.error()));
            }
            // Each key goes to the file as soon as it is read: memory holds one batch at a time.
            base::StreamedFile file(path);
            if (!file.ok()) {
                return std::unexpected(write_failure(path));
            }
            auto exported = redis::redis_export_keys_to(
                *handle, db, *keys, format, [&file](std::string_view text) { file.write(text); },
                [&](std::size_t done, std::size_t total, std::string_view key) {
                    // Redis keys may hold arbitrary bytes, so a displayable form goes to the
                    // progress label.
                    progress->report(done, total, redis::display_bytes(key));
                },
                stop);
            if (!exported) {
                return std::unexpected(std::move(exported.error()));
            }
            // Reached only after the export has succeeded, so a failed or stopped run that returns
            // an error does not commit the file.
            if (!file.commit()) {
                return std::unexpected(write_failure(path));
            }
            // The file is written; what it could not carry is said beside the count.
            for (auto& warning : exported->warnings) {
                summary.errors.push_back(fmt::format("db{}: {}", db, std::move(warning)));
            }
            return exported->written;
        };
        // Warnings do not undo success: a file written with 3 warnings gives one item done and 3
        // lines in `errors`.
        if (auto written = run(); written) {
            summary.items_done = 1;
            summary.rows = *written;
        } else {
            summary.errors.push_back(fmt::format("db{}: {}", db, written.error()));
        }
        return WorkerEvent(TransferDone{name, "Export", job_id, std::move(summary)});
    };
}

JobBody job_redis_import(std::filesystem::path path, std::uint8_t db, bool replace, std::string connection_name,
                         Shared connection, std::shared_ptr<ProgressReporter> progress, JobId job_id) {
    return [path = std::move(path), db, replace, name = std::move(connection_name), connection = std::move(connection),
            progress = std::move(progress), job_id](std::stop_token stop) {
        TransferSummary summary;
        summary.items = 1;
        // Moves the summary away, so each path calls it once, as its return value; `fail` adds its
        // line first and then goes through it.
        auto done = [&] { return WorkerEvent(TransferDone{name, "Import", job_id, std::move(summary)}); };
        auto fail = [&](const std::string& text) {
            summary.errors.push_back(fmt::format("db{}: {}", db, text));
            return done();
        };
        auto handle = engine::nosql::as_redis_connection(*connection);
        if (!handle) {
            return fail(handle.error());
        }
        const auto mongo_format = engine::nosql::mongo::transfer_format_from_path(path);
        if (!mongo_format) {
            return fail(fmt::format("{} : format inconnu", path.string()));
        }
        // The format is recognised by the MongoDB helper and carried over by its number, so both
        // enumerations must give the same formats the same values. Adding or reordering entries in
        // one requires the same change in the other.
        const auto format = static_cast<redis::TransferFormat>(static_cast<std::uint8_t>(*mongo_format));
        auto text = read_import_file(path);
        if (!text) {
            return fail(text.error());
        }
        auto entries = redis::parse_redis_import(*text, format);
        if (!entries) {
            return fail(entries.error());
        }
        std::vector<std::string> failures;
        std::uint64_t written = 0;
        // Nothing aborts an import but the window closing; each key is written whole, so the
        // keys before that stay as they are.
        for (std::size_t i = 0; i < entries->size() && !stop.stop_requested(); ++i) {
            // An entry that could not be parsed is skipped and the rest go on. Its position is
            // reported from 1, so index 0 is "entrée 1".
            auto& entry = (*entries)[i];
            if (!entry) {
                failures.push_back(fmt::format("entrée {} : {}", i + 1, entry.error()));
                continue;
            }
            const std::string shown = redis::display_bytes(entry->key);
            // Reports the keys handled before this one: the first of 5 shows 0 of 5. The display
            // form is kept for the failure text too.
            progress->report(i, entries->size(), shown);
            auto wrote =
                redis::redis_write_keys(*handle, db, entry->key, std::move(entry->value), entry->ttl, replace, stop);
            if (!wrote) {
                failures.push_back(fmt::format("{} : {}", shown, wrote.error()));
            } else {
                ++written;
            }
        }
        // Failed entries count as handled, so the bar ends full, with no key name beside it.
        progress->report(entries->size(), entries->size(), "");
        // Only keys that were written count. Of 5 entries with one unreadable and one refused by
        // the write, `rows` is 3 and the summary line reports 2 errors.
        summary.rows = written;
        if (failures.empty()) {
            summary.items_done = 1;
        } else {
            summary.errors.push_back(
                fmt::format("db{} : {} erreur(s), première : {}", db, failures.size(), failures.front()));
        }
        return done();
    };
}

// Runs a body that writes and sends its event even when it throws, so whoever waits for the answer
// is not left waiting. `fault` turns the error text into the kind of event expected.
TaskPtr spawn_write_job(Spawner& spawner, EventSender sender, Waker waker, JobBody body, FaultEvent fault) {
    return spawner.spawn([sender = std::move(sender), waker = std::move(waker), body = std::move(body),
                          fault = std::move(fault)](std::stop_token) {
        std::optional<WorkerEvent> event;
        try {
            // The body gets an empty token, on which a stop can never be requested; the task's own
            // token is ignored, so a write is not cut short half way.
            event.emplace(body(std::stop_token{}));
        } catch (const std::exception& e) {
            event.emplace(fault(std::string("Erreur interne : ") + e.what()));
        } catch (...) {
            // Catches what does not derive from std::exception, which has no text to quote, so
            // that it does not leave the task.
            event.emplace(fault("Erreur interne"));
        }
        // Sent before the wake-up: woken first, the window could look for the event and find none
        // yet.
        sender.send(std::move(*event));
        if (waker) {
            waker();
        }
    });
}

}  // namespace ql::gui::worker
