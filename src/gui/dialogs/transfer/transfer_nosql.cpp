/*
 * Holds the logic behind the import and export dialog for MongoDB and Redis, apart from its
 * drawing. A dialog is built for one connection and mode, files and choices are added to it, and
 * validation yields either a message to show or nothing. The request builder runs that same
 * validation first and then turns the state into one of four request types. Import targets are
 * kept as editable "base.collection" text and parsed again whenever they are checked or used.
 */
#include "gui/dialogs/transfer/transfer_nosql.hpp"

#include "engine/sql/quoting.hpp"
#include "engine/sql/scan_chars.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ql::gui::dialogs {

namespace {

using engine::nosql::mongo::transfer_format_from_path;

}  // namespace

std::string file_label(const std::filesystem::path& path) { return path.filename().string(); }

// The target, if given, is the collection the dialog was opened on: it is ticked in the list and
// supplies the default database. Without one, the database is preset only when there is exactly
// one to choose from.
NosqlTransferDialog new_nosql_transfer_dialog(std::string connection, TransferMode mode,
                                              const std::vector<engine::ops::TableGroup>& databases,
                                              const std::optional<std::pair<std::string, std::string>>& target) {
    NosqlTransferDialog d;
    d.connection = std::move(connection);
    d.mode = mode;
    nosql_kind::Mongo mongo;
    for (const auto& group : databases) {
        for (const auto& collection : group.tables) {
            mongo.collections.push_back(
                CollectionChoice{group.name, collection, target && target->first == group.name &&
                                                             target->second == collection});
        }
    }
    if (target) {
        mongo.database = target->first;
    } else if (databases.size() == 1) {
        mongo.database = databases.front().name;
    }
    // Kept for imports only; add_import_files then sends each added file to this collection
    // instead of deriving one from the file name.
    if (mode == TransferMode::Import) {
        mongo.import_target = target;
    }
    d.kind = std::move(mongo);
    return d;
}

NosqlTransferDialog new_redis_transfer_dialog(std::string connection, TransferMode mode, std::uint8_t db) {
    NosqlTransferDialog d;
    d.connection = std::move(connection);
    d.mode = mode;
    d.kind = nosql_kind::Redis{"*", std::nullopt, db};
    return d;
}

// Gives the database and collection, or nothing if either part is missing. Surrounding white space
// is ignored.
std::optional<std::pair<std::string, std::string>> split_base_collection(std::string_view text) {
    const std::string_view t = engine::sql::scan::trim_white_space(text);
    if (t.empty()) {
        return std::nullopt;
    }
    // Quoted or bracketed text goes to the SQL name splitter, and its result counts only if both
    // parts are present and non-empty.
    if (t.front() == '"' || t.front() == '`' || t.front() == '[') {
        auto split = engine::sql::split_qualified_name(t);
        if (split.schema && !split.schema->empty() && !split.name.empty()) {
            return std::pair{*split.schema, split.name};
        }
        return std::nullopt;
    }
    // Cuts at the first dot, since a MongoDB collection name may itself contain dots:
    // "shop.orders.old" gives "shop" and "orders.old". A dot at either end leaves an empty part
    // and is refused.
    const auto dot = t.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == t.size()) {
        return std::nullopt;
    }
    return std::pair{std::string(t.substr(0, dot)), std::string(t.substr(dot + 1))};
}

// Keeps the order of the dialog's list; a Redis dialog gives an empty result.
std::vector<std::pair<std::string, std::string>> ticked_collections(const NosqlTransferDialog& d) {
    std::vector<std::pair<std::string, std::string>> out;
    if (const auto* mongo = std::get_if<nosql_kind::Mongo>(&d.kind)) {
        for (const auto& c : mongo->collections) {
            if (c.ticked) {
                out.emplace_back(c.database, c.collection);
            }
        }
    }
    return out;
}

bool import_needs_csv_options(const NosqlTransferDialog& d) {
    // An export has one format for the whole dialog, while an import is judged by the path of each
    // file.
    if (d.mode == TransferMode::Export) {
        return d.format == TransferFormat::Csv;
    }
    if (const auto* redis = std::get_if<nosql_kind::Redis>(&d.kind)) {
        return redis->file && transfer_format_from_path(*redis->file) == TransferFormat::Csv;
    }
    const auto& files = std::get<nosql_kind::Mongo>(d.kind).files;
    return std::any_of(files.begin(), files.end(),
                       [](const ImportFile& f) { return transfer_format_from_path(f.path) == TransferFormat::Csv; });
}

// Returns the first problem found, as text for the user, or nothing when the dialog can be
// submitted. nosql_transfer_request relies on this before it dereferences the optional file and
// folder, so a check removed here must be replaced there.
std::optional<std::string> validate_nosql_transfer(const NosqlTransferDialog& d) {
    if (const auto* redis = std::get_if<nosql_kind::Redis>(&d.kind)) {
        if (!redis->file) {
            return "Choisissez un fichier.";
        }
        // An export may have an unrecognised extension, because the request then falls back to the
        // format chosen in the dialog. An import has no such fallback.
        if (d.mode == TransferMode::Import && !transfer_format_from_path(*redis->file)) {
            return "Format inconnu (json, csv)";
        }
        return std::nullopt;
    }
    const auto& mongo = std::get<nosql_kind::Mongo>(d.kind);
    if (d.mode == TransferMode::Import) {
        bool any = false;
        for (const auto& f : mongo.files) {
            // Unticked files may keep an unknown format or an empty target without blocking the
            // import.
            if (!f.ticked) {
                continue;
            }
            any = true;
            if (!transfer_format_from_path(f.path)) {
                return fmt::format("{} : format inconnu (json, jsonl, csv)", file_label(f.path));
            }
            if (!split_base_collection(f.target)) {
                return fmt::format("{} : collection « base.collection » attendue", file_label(f.path));
            }
        }
        if (!any) {
            return "Choisissez au moins un fichier.";
        }
        return std::nullopt;
    }
    if (ticked_collections(d).empty()) {
        return "Cochez au moins une collection.";
    }
    if (!d.folder) {
        return "Choisissez un dossier.";
    }
    return std::nullopt;
}

void add_import_files(NosqlTransferDialog& d, const std::vector<std::filesystem::path>& paths) {
    auto* mongo = std::get_if<nosql_kind::Mongo>(&d.kind);
    if (mongo == nullptr) {
        return;
    }
    for (const auto& path : paths) {
        // Compares against the growing list, so a path repeated within the same call is also
        // skipped. Paths are compared as written, not resolved on disk.
        if (std::any_of(mongo->files.begin(), mongo->files.end(), [&](const ImportFile& f) { return f.path == path; })) {
            continue;
        }
        std::string target;
        const std::string stem = path.stem().string();
        // The fixed target comes first, then a file name that already holds both parts, then the
        // preset database. With database "shop", "crm.users.json" gives "crm.users" and
        // "orders.csv" gives "shop.orders".
        if (mongo->import_target) {
            target = fmt::format("{}.{}", mongo->import_target->first, mongo->import_target->second);
        } else if (const auto split = split_base_collection(stem)) {
            target = fmt::format("{}.{}", split->first, split->second);
        } else if (!mongo->database.empty() && !stem.empty()) {
            target = fmt::format("{}.{}", mongo->database, stem);
        }
        // Worked out before the target is moved from below. A file without a target is still
        // listed, but unticked, so it does not fail validation until the user ticks it.
        const bool ticked = !target.empty();
        mongo->files.push_back(ImportFile{path, std::move(target), ticked});
    }
}

void choose_redis_file(NosqlTransferDialog& d, const std::filesystem::path& path) {
    auto* redis = std::get_if<nosql_kind::Redis>(&d.kind);
    if (redis == nullptr) {
        return;
    }
    // Brings the dialog's format in line with the extension. An unknown extension leaves the
    // format alone, and the file is stored either way.
    if (const auto format = transfer_format_from_path(path)) {
        d.format = *format;
    }
    redis->file = path;
}

// Gives nothing while validation still reports a problem, so the dereferences below have values to
// read.
std::optional<NosqlTransferRequest> nosql_transfer_request(const NosqlTransferDialog& d) {
    if (validate_nosql_transfer(d)) {
        return std::nullopt;
    }
    if (const auto* redis = std::get_if<nosql_kind::Redis>(&d.kind)) {
        if (d.mode == TransferMode::Export) {
            const std::string_view pattern = engine::sql::scan::trim_white_space(redis->pattern);
            // A blank pattern means all keys. The format implied by the path wins over the one
            // chosen in the dialog.
            return nosql_transfer::RedisExport{d.connection, *redis->file, redis->db,
                                               pattern.empty() ? std::string("*") : std::string(pattern),
                                               transfer_format_from_path(*redis->file).value_or(d.format)};
        }
        return nosql_transfer::RedisImport{d.connection, *redis->file, redis->db, d.overwrite, d.keep_text,
                                           d.iso_dates};
    }
    const auto& mongo = std::get<nosql_kind::Mongo>(d.kind);
    if (d.mode == TransferMode::Import) {
        nosql_transfer::MongoImport request{d.connection, {}, d.overwrite, d.keep_text, d.iso_dates};
        for (const auto& f : mongo.files) {
            if (f.ticked) {
                if (auto split = split_base_collection(f.target)) {
                    request.files.push_back({f.path, split->first, split->second});
                }
            }
        }
        return request;
    }
    auto collections = ticked_collections(d);
    // The filter is passed on only for a single collection; with two or more it is dropped,
    // whatever the field still contains. The count must be read before the list is moved into the
    // request.
    std::string filter =
        collections.size() == 1 ? std::string(engine::sql::scan::trim_white_space(d.filter)) : std::string();
    return nosql_transfer::MongoExport{d.connection, std::move(collections), std::move(filter), *d.folder, d.format};
}

}  // namespace ql::gui::dialogs
