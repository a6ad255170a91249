// The document and key transfer dialog: MongoDB collections exported to one file each in a
// folder or files imported into "base.collection" targets; the keys of one Redis database
// that match a pattern exported to one file, or one file imported into that database.
#pragma once

#include "engine/nosql/mongo/transfer.hpp"
#include "engine/ops/schema.hpp"
#include "gui/dialogs/transfer/transfer_sql.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ql::gui::dialogs {

using engine::nosql::mongo::TransferFormat;

struct CollectionChoice {
    std::string database;
    std::string collection;
    bool ticked = false;
};

struct ImportFile {
    std::filesystem::path path;
    std::string target;  // "base.collection"
    bool ticked = false;
};

namespace nosql_kind {
struct Mongo {
    std::vector<CollectionChoice> collections;
    std::vector<ImportFile> files;
    std::string database;  // where a file name without a dot goes
    std::optional<std::pair<std::string, std::string>> import_target;
};
struct Redis {
    std::string pattern = "*";
    std::optional<std::filesystem::path> file;
    std::uint8_t db = 0;
};
}  // namespace nosql_kind
using NosqlTransferKind = std::variant<nosql_kind::Mongo, nosql_kind::Redis>;

struct NosqlTransferDialog {
    std::string connection;
    TransferMode mode = TransferMode::Export;
    TransferFormat format = TransferFormat::Json;
    std::string filter;
    std::optional<std::filesystem::path> folder;
    bool overwrite = false;
    bool keep_text = false;
    bool iso_dates = false;
    NosqlTransferKind kind;
    // Where the pickers, answering in a later frame, leave their choice.
    std::shared_ptr<std::vector<std::filesystem::path>> picked = std::make_shared<std::vector<std::filesystem::path>>();
};

namespace nosql_transfer {
struct MongoExport {
    std::string connection;
    std::vector<std::pair<std::string, std::string>> collections;
    std::string filter;
    std::filesystem::path folder;
    TransferFormat format = TransferFormat::Json;
};
struct MongoImportItem {
    std::filesystem::path path;
    std::string database;
    std::string collection;
};
struct MongoImport {
    std::string connection;
    std::vector<MongoImportItem> files;
    bool overwrite = false;
    bool keep_text = false;
    bool iso_dates = false;
};
struct RedisExport {
    std::string connection;
    std::filesystem::path file;
    std::uint8_t db = 0;
    std::string pattern;
    TransferFormat format = TransferFormat::Json;
};
struct RedisImport {
    std::string connection;
    std::filesystem::path file;
    std::uint8_t db = 0;
    bool overwrite = false;
    bool keep_text = false;
    bool iso_dates = false;
};
}  // namespace nosql_transfer
using NosqlTransferRequest = std::variant<nosql_transfer::MongoExport, nosql_transfer::MongoImport,
                                          nosql_transfer::RedisExport, nosql_transfer::RedisImport>;

// MongoDB: every loaded (database, collection), the target ticked.
[[nodiscard]] NosqlTransferDialog new_nosql_transfer_dialog(
    std::string connection, TransferMode mode, const std::vector<engine::ops::TableGroup>& databases,
    const std::optional<std::pair<std::string, std::string>>& target);
[[nodiscard]] NosqlTransferDialog new_redis_transfer_dialog(std::string connection, TransferMode mode,
                                                            std::uint8_t db);

// How a picked file is named in the dialog and its messages: its file name alone.
[[nodiscard]] std::string file_label(const std::filesystem::path& path);
// "a.b" (trimmed, split at the first dot) or a quoted qualified name; none otherwise.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> split_base_collection(std::string_view text);
[[nodiscard]] std::vector<std::pair<std::string, std::string>> ticked_collections(const NosqlTransferDialog& d);
[[nodiscard]] bool import_needs_csv_options(const NosqlTransferDialog& d);
// Why the dialog cannot start, none when it can.
[[nodiscard]] std::optional<std::string> validate_nosql_transfer(const NosqlTransferDialog& d);
// Files picked for a MongoDB import: each new path once, with its derived target.
void add_import_files(NosqlTransferDialog& d, const std::vector<std::filesystem::path>& paths);
// A Redis file chosen: its extension's format, when it names one, then the file.
void choose_redis_file(NosqlTransferDialog& d, const std::filesystem::path& path);
[[nodiscard]] std::optional<NosqlTransferRequest> nosql_transfer_request(const NosqlTransferDialog& d);

}  // namespace ql::gui::dialogs
