// What the terminal keeps for MongoDB and Redis: the key browsers of the listed Redis
// databases, the current result's edit target and the NoSQL dialogs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/nosql/mongo/indexes.hpp"
#include "engine/nosql/mongo/transfer.hpp"
#include "engine/nosql/nosql.hpp"
#include "engine/nosql/redis/keys.hpp"
#include "engine/nosql/redis/scan.hpp"

namespace ql::tui {

struct KeyTreeRow {
    enum class Kind : std::uint8_t { Folder, Key, More };
    Kind kind = Kind::Key;
    std::string name;
    std::string path;  // Folder: the key of `expanded`
    std::size_t depth = 0;
    std::size_t count = 0;  // Folder: keys beneath
    bool expanded = false;
    std::size_t key_index = 0;  // Key: into the browser's keys
};

struct RedisKeyBrowser {
    std::string pattern = "*";
    std::vector<engine::nosql::redis::KeyInfo> keys;
    std::vector<engine::nosql::redis::KeyTreeNode> tree;
    std::vector<KeyTreeRow> rows;
    std::set<std::string> expanded;
    bool truncated = false;
};

namespace nosql_action {
struct RunScript {
    std::optional<engine::nosql::ByteRange> range;
    std::string text;
};
struct DeleteRow {};
struct ClearCollection {
    std::string database, collection;
};
struct FlushDb {
    std::uint8_t db = 0;
};
struct DropIndex {
    std::string database, collection, name;
};
}  // namespace nosql_action
using NoSqlConfirmAction = std::variant<nosql_action::RunScript, nosql_action::DeleteRow,
                                        nosql_action::ClearCollection, nosql_action::FlushDb,
                                        nosql_action::DropIndex>;

struct NoSqlConfirmState {
    std::string title;
    std::vector<std::string> lines;
    NoSqlConfirmAction action;
};

struct ValueViewerState {
    std::string title;
    std::vector<std::string> lines;
    std::size_t scroll = 0;
};

struct IndexListState {
    std::string database, collection;
    std::vector<engine::nosql::mongo::IndexInfo> indexes;
    std::optional<std::string> error;
    std::size_t selected = 0;
};

struct FormField {
    std::string value;
    std::string label;
    std::string placeholder;
    std::vector<std::string> choices;
};

namespace form_kind {
struct CreateIndex {
    std::string database, collection;
};
struct NewKey {
    std::uint8_t db = 0;
};
struct KeyPattern {
    std::size_t schema = 0;
};
}  // namespace form_kind
using NoSqlFormKind = std::variant<form_kind::CreateIndex, form_kind::NewKey, form_kind::KeyPattern>;

struct NoSqlFormState {
    std::string title;
    std::vector<FormField> fields;
    NoSqlFormKind kind;
    std::size_t focus = 0;
    std::size_t cursor = 0;
};

enum class TransferMode : std::uint8_t { ResultExport, Export, Import };
enum class TransferField : std::uint8_t { Format, Path, Database, Pattern, Filter, Overwrite, KeepText, IsoDates, Items };

struct TransferItem {
    std::string database, collection;
    bool checked = false;
    bool file_found = false;  // import: the folder holds this collection's file
};

struct TransferProgress {
    std::size_t current = 0, total = 0;
    std::string label;
};

struct TuiNosqlTransfer {
    std::string path;
    std::string pattern;
    std::vector<std::string> databases;
    std::vector<TransferItem> items;
    std::optional<TransferProgress> progress;
    std::size_t path_cursor = 0, pattern_cursor = 0;
    std::size_t database_index = 0, item_index = 0;
    bool overwrite = false, keep_text = false, iso_dates = false;
    TransferMode mode = TransferMode::ResultExport;
    engine::nosql::mongo::TransferFormat format = engine::nosql::mongo::TransferFormat::Json;
    engine::config::DbType engine = engine::config::DbType::MongoDB;
    TransferField focus = TransferField::Format;
    // Files the run would replace: only "y" goes on.
    std::vector<std::string> existing_files;
};

struct NosqlState {
    std::optional<std::string> read_only_note;
    std::optional<engine::nosql::NosqlEditTarget> edit_target;
    std::optional<NoSqlConfirmState> confirm;
    std::optional<ValueViewerState> value_viewer;
    std::map<std::uint8_t, RedisKeyBrowser> redis_browsers;
    // Keys per database from the server's INFO, read with each reload of the list.
    std::optional<std::map<std::uint8_t, std::uint64_t>> redis_key_counts;
    std::optional<IndexListState> index_list;
    std::optional<NoSqlFormState> form;
    std::optional<TuiNosqlTransfer> transfer;
};

// The fields the NoSQL transfer dialog shows, in order, for its mode, engine and format.
[[nodiscard]] std::vector<TransferField> transfer_form_fields(const TuiNosqlTransfer& transfer);
[[nodiscard]] std::string transfer_format_name(engine::nosql::mongo::TransferFormat format);

// A MongoDB export or import of collections works on a folder; the rest on one file.
[[nodiscard]] bool mongo_folder(const TuiNosqlTransfer& transfer);
[[nodiscard]] std::vector<engine::nosql::mongo::TransferFormat> allowed_formats(const TuiNosqlTransfer& transfer);
[[nodiscard]] std::optional<std::uint8_t> selected_redis_database(const TuiNosqlTransfer& transfer);

}  // namespace ql::tui
