/*
 * Fills the export and import dialog for MongoDB and Redis, then runs the confirmed transfer and
 * turns its outcome into one status line. The two opening functions build a TuiNosqlTransfer,
 * store it in state.nosql.transfer and show the modal; tui_nosql_transfer later takes a copy of it
 * and picks one of five runners by mode and engine. The runners do not throw errors of their own
 * at the caller: they return the text to show, whether the run worked or not. For MongoDB,
 * checked_transfer_targets names the files for both directions, so an import looks for the names
 * an export writes.
 */
#include "tui/actions/nosql_transfer.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <bson/bson.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/marks.hpp"
#include "base/text.hpp"
#include "engine/files/csv.hpp"
#include "engine/files/file_names.hpp"
#include "engine/nosql/mongo/flatten.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/connection.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "engine/nosql/redis/transfer.hpp"
#include "engine/ops/rows.hpp"
#include "engine/services/export_import.hpp"
#include "tui/actions/nosql.hpp"
#include "tui/state/nosql_json.hpp"
#include "tui/state/text_edit.hpp"
#include "tui/state/tree.hpp"

namespace ql::tui {

namespace cfg = engine::config;
namespace nosql = engine::nosql;
namespace mongo = engine::nosql::mongo;
namespace redis = engine::nosql::redis;
namespace svc = engine::services;
namespace files = engine::files;
namespace fs = std::filesystem;
using nosql::mongo::TransferFormat;

namespace {

// The open connection decides the engine; the chosen connection's settings serve only when none is
// open. With neither, the result is empty, and both opening functions then return without showing
// anything.
std::optional<cfg::DbType> engine_kind(const AppState& state) {
    if (state.connection) {
        return state.connection->db_type();
    }
    return state.active_connection ? std::optional(state.active_connection->db_type) : std::nullopt;
}

std::string extension(TransferFormat format) {
    return std::string(nosql::mongo::transfer_extension(format));
}

// Keeps the status to one line: the number of errors and the first message only. With the text "5
// document(s) importé(s)" and errors {"a", "b"} it gives "5 document(s) importé(s) — 2 erreur(s) :
// a".
std::string append_error_report(std::string text, const std::vector<std::string>& errors) {
    if (errors.empty()) {
        return text;
    }
    return fmt::format("{} — {} erreur(s) : {}", text, errors.size(), errors.front());
}

// Looks at the path itself and does not follow a symbolic link, so a link whose target is gone
// still counts as present. The error code keeps an unreadable path from throwing; such a path
// counts as absent.
bool exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The text comes back even when reading failed, so callers must test ok before using it. ok is
// false when the file does not open, when reading breaks off, or when the content is not valid
// UTF-8.
std::string read_file(const fs::path& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ok = ok && !in.bad() && base::is_valid_utf8(text);
    return text;
}

// Needs state.result to be set; run_result_export checks that first.
std::string result_text(const AppState& state, TransferFormat format) {
    const auto& result = *state.result;
    if (format == TransferFormat::Csv) {
        // The change is made on a clone, so the result on screen keeps its marks. A field that a
        // document does not have is written like a null, since a CSV column needs some cell in
        // every row: the cells {"a", ABSENT_MARK} are written as {"a", NULL_MARK}.
        auto copy = engine::ops::clone_query_result(result);
        engine::records::RowStore rows;
        for (std::size_t r = 0; r < copy.rows.size(); ++r) {
            std::vector<std::string> cells;
            const auto row = copy.rows[r];
            for (std::size_t c = 0; c < row.size(); ++c) {
                cells.emplace_back(row[c] == base::ABSENT_MARK ? base::NULL_MARK : row[c]);
            }
            rows.append_row(cells);
        }
        copy.rows = std::move(rows);
        return files::write_csv(copy, true);
    }
    nlohmann::json array = nlohmann::json::array();
    // The original documents are preferred to the cells on screen because they keep their BSON
    // types. They are used only when there is one document for each row; otherwise each row is
    // rebuilt from its cells.
    const auto* docs =
        state.nosql.edit_target ? std::get_if<mongo::DocumentsTarget>(&*state.nosql.edit_target) : nullptr;
    if (docs != nullptr && docs->documents.size() == result.rows.size()) {
        for (const auto& doc : docs->documents) {
            std::size_t length = 0;
            // libbson allocates this string, so it must be released with bson_free, and only after
            // the parse has read it through the view. The parse is told not to throw, so a failure
            // gives a discarded value and does not skip the release.
            char* json = bson_as_canonical_extended_json(&doc.get(), &length);
            array.push_back(nlohmann::json::parse(std::string_view(json, length), nullptr, false));
            bson_free(json);
        }
    } else {
        for (std::size_t r = 0; r < result.rows.size(); ++r) {
            array.push_back(row_as_json(result, r));
        }
    }
    // The replace handler puts a substitution character in place of invalid UTF-8. With the
    // default handler, one such byte in a cell would throw and stop the whole export.
    return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Works from the result in memory and needs no connection, which is why tui_nosql_transfer picks
// this runner before it tests for one.
std::string run_result_export(AppState& state, const TuiNosqlTransfer& t) {
    if (!state.result) {
        return "Aucun résultat";
    }
    const std::string path = trimmed_text(t.path);
    if (auto written = base::write_atomic(path, result_text(state, t.format)); !written) {
        return fmt::format("Écriture de {} : {}", path, written.error());
    }
    return fmt::format("{} ligne(s) exportée(s) vers {} ({})", state.result->rows.size(), path,
                       transfer_format_name(t.format));
}

// Exports the ticked collections one after another, and a failure in one does not stop the next.
// state.connection must be set, as the caller has checked.
std::string run_mongo_export(AppState& state, const TuiNosqlTransfer& t, const std::function<void(TransferProgress)>& progress) {
    auto client = nosql::as_mongo_connection(*state.connection);
    if (!client) {
        return client.error();
    }
    const fs::path folder = trimmed_text(t.path);
    std::error_code ec;
    // A folder that already exists is not an error here; only a path that cannot be made or is not
    // a folder ends the run.
    fs::create_directories(folder, ec);
    if (ec) {
        return fmt::format("Dossier {} : {}", folder.string(), ec.message());
    }
    const auto targets = checked_transfer_targets(t);
    // The filter is written for one collection's fields, so it applies only when exactly one is
    // ticked. With two or more, each collection is exported without it.
    const std::string filter = targets.size() == 1 ? trimmed_text(t.pattern) : std::string();
    // Each collection is written in a private folder first and then renamed into place, so
    // no other file of the folder is ever touched.
    std::string scratch_template = (folder / ".ql-export-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in the string itself, so scratch
    // must be built from it after the call. The folder lies inside the destination, which keeps
    // the later rename on one file system.
    if (::mkdtemp(scratch_template.data()) == nullptr) {
        return fmt::format("Dossier {} : {}", folder.string(), std::error_code(errno, std::generic_category()).message());
    }
    const fs::path scratch = scratch_template;
    std::vector<std::string> errors;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto& [db, coll, file] = targets[i];
        const std::string label = fmt::format("{}.{}", db, coll);
        progress(TransferProgress{i, targets.size(), label});
        auto done = nosql::mongo::mongo_export_collection(
            client->get(), mongo::collection_target_new(db, coll), filter, t.format, scratch);
        if (!done) {
            errors.push_back(fmt::format("{} : {}", label, done.error()));
            continue;
        }
        // Only a finished file gets its final name, replacing an older one in a single step. If
        // the rename fails, the older file stays and the documents are not added to the total.
        fs::rename(done->first, file, ec);
        if (ec) {
            errors.push_back(fmt::format("{} : Écriture de {} impossible", label, file));
            continue;
        }
        total += done->second;
    }
    // Clears what failed exports or renames left behind. The error code is not read again, so a
    // leftover folder does not change the outcome.
    fs::remove_all(scratch, ec);
    // Each collection adds at most one error, because both failures continue with the next one.
    // The subtraction therefore gives the collections that were written: 4 ticked and 1 error
    // gives 3.
    return append_error_report(fmt::format("{} document(s) exporté(s) de {} collection(s) vers {}", total,
                                           targets.size() - errors.size(), folder.string()),
                               errors);
}

// Imports the file of each ticked collection in turn and goes on after a failure. Like the export,
// it relies on the caller having checked state.connection.
std::string run_mongo_import(AppState& state, const TuiNosqlTransfer& t, const std::function<void(TransferProgress)>& progress) {
    auto client = nosql::as_mongo_connection(*state.connection);
    if (!client) {
        return client.error();
    }
    const auto targets = checked_transfer_targets(t);
    std::vector<std::string> errors;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto& [db, coll, file] = targets[i];
        const std::string label = fmt::format("{}.{}", db, coll);
        progress(TransferProgress{i, targets.size(), label});
        // A ticked row may have no file, since the ticks do not depend on what the folder holds.
        // It is reported by name and the other collections still run.
        if (!exists(file)) {
            errors.push_back(fmt::format("{} : fichier absent ({})", label, file));
            continue;
        }
        const nosql::mongo::ImportOptions options{t.keep_text, t.iso_dates, t.overwrite};
        auto report = nosql::mongo::mongo_import_file(client->get(), mongo::collection_target_new(db, coll),
                                                      file, options);
        if (!report) {
            errors.push_back(fmt::format("{} : {}", label, report.error()));
            continue;
        }
        // A file can be imported in part: its document errors are listed, and the documents that
        // did go in still count. One collection can thus add several errors, so the summary gives
        // no number of collections.
        for (const auto& error : report->errors) {
            errors.push_back(fmt::format("{} : {}", label, error));
        }
        total += report->inserted + report->replaced;
    }
    return append_error_report(fmt::format("{} document(s) importé(s)", total), errors);
}

// Lists the matching keys first, then reads their values batch by batch into the file. The list of
// keys is held in memory whole; only the values are streamed.
std::string run_redis_export(AppState& state, const TuiNosqlTransfer& t, const std::function<void(TransferProgress)>& progress) {
    auto handle = nosql::as_redis_connection(*state.connection);
    if (!handle) {
        return handle.error();
    }
    const auto db = selected_redis_database(t);
    if (!db) {
        return "Aucune base Redis";
    }
    progress(TransferProgress{0, 1, fmt::format("db{}", *db)});
    std::string pattern = trimmed_text(t.pattern);
    // A cleared pattern field means all keys of the database.
    if (pattern.empty()) {
        pattern = "*";
    }
    auto keys = redis::redis_scan_all_keys(*handle, *db, pattern);
    if (!keys) {
        return fmt::format("Export de db{} : {}", *db, keys.error());
    }
    const std::string path = trimmed_text(t.path);
    const auto write_failed = [&] { return fmt::format("Export de db{} : Écriture de {} impossible", *db, path); };
    // Each batch of keys goes to the file as soon as it is read: memory holds one batch, not
    // the whole file.
    base::StreamedFile file(path, base::StreamedFile::MissingFolders::Make);
    if (!file.ok()) {
        return write_failed();
    }
    // The cast goes by number, so the values of the MongoDB and Redis TransferFormat enums must
    // stay in the same order. The callback hands each piece of text straight to the open file.
    auto exported = redis::redis_export_keys_to(*handle, *db, *keys, static_cast<redis::TransferFormat>(t.format),
                                                [&file](std::string_view text) { file.write(text); });
    if (!exported) {
        return fmt::format("Export de db{} : {}", *db, exported.error());
    }
    // Reached only once the whole export has succeeded. A write that failed inside the callback
    // has no return value there, so this is where the run learns whether the file was completed.
    if (!file.commit()) {
        return write_failed();
    }
    std::string done = fmt::format("{} clé(s) de db{} exportée(s) vers {}", exported->written, *db, path);
    // Warnings do not make the export fail: they follow the number of keys written, with only the
    // first one spelled out.
    if (const auto& warnings = exported->warnings; !warnings.empty()) {
        done += fmt::format(" — {} avertissement(s) : {}", warnings.size(), warnings.front());
    }
    return done;
}

std::string run_redis_import(AppState& state, const TuiNosqlTransfer& t, const std::function<void(TransferProgress)>& progress) {
    auto handle = nosql::as_redis_connection(*state.connection);
    if (!handle) {
        return handle.error();
    }
    const auto db = selected_redis_database(t);
    if (!db) {
        return "Aucune base Redis";
    }
    const std::string path = trimmed_text(t.path);
    // The file's own extension decides how it is read, and t.format is not consulted. An unknown
    // extension stops the run before the file is opened.
    const auto format = nosql::mongo::transfer_format_from_path(path);
    if (!format) {
        return "Extension attendue : .json, .jsonl ou .csv";
    }
    progress(TransferProgress{0, 1, fmt::format("db{}", *db)});
    bool ok = false;
    // The whole file is read and checked as UTF-8 before the import call, so an unreadable file
    // changes no key.
    const std::string text = read_file(path, ok);
    if (!ok) {
        return fmt::format("Import dans db{} : Lecture de {} impossible", *db, path);
    }
    auto report = redis::redis_import_text(*handle, *db, text, static_cast<redis::TransferFormat>(*format), t.overwrite);
    if (!report) {
        return fmt::format("Import dans db{} : {}", *db, report.error());
    }
    std::vector<std::string> errors;
    // Each failure carries the number of its entry, which lets the user find it in the file. The
    // entries that went in are counted separately below.
    for (const auto& [number, message] : report->failures) {
        errors.push_back(fmt::format("entrée {} : {}", number, message));
    }
    return append_error_report(fmt::format("{} clé(s) importée(s) dans db{}", report->created + report->replaced, *db),
                               errors);
}

}  // namespace

// The files a run would replace.
std::vector<std::string> files_to_replace(const TuiNosqlTransfer& t) {
    std::vector<std::string> out;
    if (t.mode == TransferMode::Import) {
        return out;
    }
    // A folder export can replace one file for each ticked collection, so each target is tested.
    // The other exports write a single file, the path itself.
    if (mongo_folder(t)) {
        for (const auto& [db, coll, file] : checked_transfer_targets(t)) {
            if (exists(file)) {
                out.push_back(file);
            }
        }
    } else if (exists(trimmed_text(t.path))) {
        out.push_back(trimmed_text(t.path));
    }
    return out;
}

// Uses the name of the chosen database, such as "db3.json" for "db3" in JSON. An index past the
// list, as when it is empty, falls back to "db0".
std::string default_redis_export_name(const TuiNosqlTransfer& t) {
    const std::string db = t.database_index < t.databases.size() ? t.databases[t.database_index] : "db0";
    return fmt::format("{}.{}", db, extension(t.format));
}

// Keeps the order of the checklist and leaves out unticked rows. The file name depends on
// t.format, so changing the format changes the files that an import looks for.
std::vector<std::tuple<std::string, std::string, std::string>> checked_transfer_targets(const TuiNosqlTransfer& t) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    const fs::path folder = trimmed_text(t.path);
    for (const auto& item : t.items) {
        if (item.checked) {
            out.emplace_back(item.database, item.collection,
                             (folder / svc::table_export_file_name(item.database, item.collection, extension(t.format)))
                                 .string());
        }
    }
    return out;
}

// Matches the checklist with the import folder, and does nothing for Redis or for an export. It
// can be called again after the path or format changes: marks are worked out afresh, and a row
// added earlier is found as listed and not added twice.
void sync_import_checklist(TuiNosqlTransfer& t) {
    if (t.engine != cfg::DbType::MongoDB || t.mode != TransferMode::Import) {
        return;
    }
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable folder sets the error code and leaves the list short or empty, so
    // rows are marked as not found and nothing throws. Names that are not valid UTF-8 are passed
    // over.
    for (fs::directory_iterator it(trimmed_text(t.path), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (base::is_valid_utf8(name)) {
            names.push_back(std::move(name));
        }
    }
    // What a folder holds only marks and adds rows: the ticks, and so what is imported, stay
    // the user's own.
    const std::string ext = extension(t.format);
    std::vector<std::string> claimed;
    for (auto& item : t.items) {
        const std::string wanted = svc::table_export_file_name(item.database, item.collection, ext);
        item.file_found = std::find(names.begin(), names.end(), wanted) != names.end();
        claimed.push_back(wanted);
    }
    const std::string suffix = "." + ext;
    for (const auto& name : names) {
        // A file a listed collection already reads (its name made safe) is not a new one.
        if (!name.ends_with(suffix) || std::find(claimed.begin(), claimed.end(), name) != claimed.end()) {
            continue;
        }
        const std::string rest = name.substr(0, name.size() - suffix.size());
        // The first dot separates database from collection, because a MongoDB database name cannot
        // contain one while a collection name can. "shop.orders.old.json" gives the database
        // "shop" and the collection "orders.old". A name with no dot, or with nothing after it, is
        // skipped.
        const auto dot = rest.find('.');
        if (dot == std::string::npos || dot + 1 >= rest.size()) {
            continue;
        }
        const std::string db = rest.substr(0, dot), coll = rest.substr(dot + 1);
        const bool listed = std::any_of(t.items.begin(), t.items.end(), [&](const TransferItem& i) {
            return i.database == db && i.collection == coll;
        });
        const bool known_db = std::any_of(t.items.begin(), t.items.end(),
                                          [&](const TransferItem& i) { return i.database == db; });
        // Only databases already in the list gain rows, so an unrelated "package.config.json" does
        // not bring in a database called "package". The new row starts unticked and marked as
        // found.
        if (!listed && known_db) {
            t.items.push_back(TransferItem{db, coll, false, true});
        }
    }
}

// Opens the transfer dialog on the result shown. It suggests a file name taken from the collection
// or key behind the result, or "export" when there is no edit target.
void export_nosql_result(AppState& state) {
    const auto kind = engine_kind(state);
    if (kind != cfg::DbType::MongoDB && kind != cfg::DbType::Redis) {
        return;
    }
    if (!state.result) {
        set_status_message(state, "Aucun résultat à exporter : exécuter une commande d'abord");
        return;
    }
    std::string base = "export";
    if (state.nosql.edit_target) {
        if (const auto* docs = std::get_if<mongo::DocumentsTarget>(&*state.nosql.edit_target)) {
            base = engine::files::sanitize_file_name(fmt::format("{}.{}", docs->database, docs->collection));
        } else if (const auto* key = std::get_if<nosql::RedisKeyTarget>(&*state.nosql.edit_target)) {
            // A Redis key can hold any bytes, so it is first made displayable and then made fit
            // for a file name.
            base = engine::files::sanitize_file_name(redis::display_bytes(key->key));
        }
    }
    TuiNosqlTransfer t;
    t.path = base + ".json";
    t.path_cursor = t.path.size();
    t.mode = TransferMode::ResultExport;
    t.engine = *kind;
    t.focus = TransferField::Path;
    state.nosql.transfer = std::move(t);
    state.modal = TuiModal::NoSqlTransfer;
}

// Fills the dialog from the loaded schemas and the current tree selection. Redis gets a list of
// databases and one file path; MongoDB gets a checklist of collections and a folder.
void open_nosql_transfer(AppState& state, TransferMode mode) {
    const auto kind = engine_kind(state);
    if (kind != cfg::DbType::MongoDB && kind != cfg::DbType::Redis) {
        return;
    }
    if (state.schemas.empty()) {
        set_status_message(state, "Aucune base : se connecter d'abord");
        return;
    }
    const auto [schema, child] = state.selected_table;
    const std::optional<std::string> selected_db =
        schema < state.schemas.size() ? std::optional(state.schemas[schema].name) : std::nullopt;
    TuiNosqlTransfer t;
    t.mode = mode;
    t.engine = *kind;
    if (*kind == cfg::DbType::Redis) {
        for (const auto& entry : state.schemas) {
            if (redis::parse_db_index(entry.name)) {
                if (entry.name == selected_db) {
                    // Taken before the push, the size is the index the entry is about to get.
                    // Skipped names do not count: if the selected entry is the second that parses
                    // as a database, the index is 1.
                    t.database_index = t.databases.size();
                }
                t.databases.push_back(entry.name);
            }
        }
        if (mode == TransferMode::Import) {
            t.focus = TransferField::Path;
        } else {
            t.pattern = "*";
            t.pattern_cursor = 1;
            // The name depends on the database list, index and format in t, so this must come
            // after the loop above.
            t.path = default_redis_export_name(t);
            t.path_cursor = t.path.size();
        }
    } else {
        const auto selected = selected_collection(state);
        bool first = true;
        for (const auto& entry : state.schemas) {
            if (is_hidden_schema(state, entry.name)) {
                continue;
            }
            for (const auto& coll : entry.tables) {
                // Only the collection selected in the tree starts ticked, and the list cursor is
                // placed on it. With no such selection nothing is ticked and the cursor keeps its
                // default.
                const bool ticked = selected && selected->first == entry.name && selected->second == coll;
                if (ticked && first) {
                    t.item_index = t.items.size();
                    first = false;
                }
                t.items.push_back(TransferItem{entry.name, coll, ticked});
            }
        }
        t.path = ".";
        t.path_cursor = 1;
        t.focus = TransferField::Items;
    }
    // Must follow the items and the path, since it reads both. For Redis and for exports it
    // returns at once.
    sync_import_checklist(t);
    state.nosql.transfer = std::move(t);
    state.modal = TuiModal::NoSqlTransfer;
}

void tui_nosql_transfer(AppState& state, const Redraw& redraw) {
    if (!state.nosql.transfer) {
        close_modal(state);
        return;
    }
    // The run works on a copy, so a redraw or a change to the dialog's state cannot alter the
    // targets halfway. Progress goes to the stored dialog, which is tested each time because it
    // may be gone by then.
    const TuiNosqlTransfer t = *state.nosql.transfer;
    const auto progress = [&](TransferProgress p) {
        if (state.nosql.transfer) {
            state.nosql.transfer->progress = std::move(p);
        }
        redraw();
    };
    std::string outcome;
    if (t.mode == TransferMode::ResultExport) {
        outcome = run_result_export(state, t);
    } else if (!state.connection) {
        // The runners below dereference state.connection without testing it, so this check must
        // stay ahead of them.
        outcome = "Not connected";
    } else if (t.engine == cfg::DbType::MongoDB) {
        outcome = t.mode == TransferMode::Export ? run_mongo_export(state, t, progress) : run_mongo_import(state, t, progress);
    } else {
        outcome = t.mode == TransferMode::Export ? run_redis_export(state, t, progress) : run_redis_import(state, t, progress);
    }
    close_modal(state);
    set_status_message(state, outcome);
}

}  // namespace ql::tui
