// The explorer's tree flattened into one list of rows (folders, connections, schemas,
// tables and their sections, Redis key groups and keys), rebuilt only when its inputs
// change; the node ids of the open/closed flags; and the folder path helpers.
#pragma once

#include "engine/config/config.hpp"
#include "engine/config/folders.hpp"
#include "engine/db/structure.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "engine/sql/quoting.hpp"
#include "gui/app/app.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ql::gui::explorer {

using engine::config::AppConfig;
using engine::config::ConnectionConfig;

enum class ExplorerSection : std::uint8_t { Columns = 0, Keys = 1, Indexes = 2 };

enum class RowKind : std::uint8_t {
    Folder = 0,
    Connection = 1,
    Placeholder = 2,
    ConnectionError = 3,
    Schema = 4,
    Table = 5,
    Loading = 6,
    TableDetailsError = 7,
    Section = 8,
    SectionItem = 9,
    SectionUnavailable = 10,
    KeyGroup = 11,
    Key = 12,
    KeysError = 13,
    KeysTruncated = 14,
};

// One visible line. Indexes point into the lists of the rebuild that made the row
// (`index` is the folder path, key node or section item, by kind); no names are copied.
struct ExplorerRow {
    RowKind kind = RowKind::Placeholder;
    std::uint8_t depth = 0;
    bool open = false;
    bool hidden = false;
    ExplorerSection section = ExplorerSection::Columns;
    std::uint32_t connection = 0;
    std::uint32_t schema = 0;
    std::uint32_t table = 0;
    std::uint32_t index = 0;
    std::optional<std::uint64_t> count;
    std::string_view text;  // Placeholder: one of the fixed texts below

    bool operator==(const ExplorerRow&) const = default;
};

inline constexpr std::string_view kConnectingText = "Connexion…";
inline constexpr std::string_view kNoTableText = "Aucune table";
inline constexpr std::string_view kAllHiddenText = "Tous les schémas sont masqués";
inline constexpr std::string_view kNoKeyText = "Aucune clé";

struct KeyNode {
    bool is_key = false;
    std::size_t key_index = 0;  // a key: its position in the database's key list
    std::string name;           // display name
    std::string prefix;         // full prefix (a group) or display text (a key)
    std::size_t key_count = 0;
};

struct ExplorerRows {
    std::vector<ExplorerRow> rows;
    std::vector<std::string> folder_paths;
    std::vector<std::string> all_folder_paths;
    std::vector<KeyNode> key_nodes;
    std::vector<std::pair<std::uint32_t, std::string>> detail_requests;     // connection, qualified name
    std::vector<std::pair<std::uint32_t, std::uint8_t>> key_tree_requests;  // connection, db
};

// Open/closed flags by node id, and their revision (bumped by every change).
struct ExplorerFlags {
    std::unordered_map<std::uint64_t, bool> values;
    std::uint64_t revision = 0;

    [[nodiscard]] std::optional<bool> get(std::uint64_t id) const;
    void set(std::uint64_t id, bool value);
};

// Node ids (the toolkit's widget ids of these parts).
[[nodiscard]] std::uint64_t folder_node_id(std::string_view path);
[[nodiscard]] std::uint64_t connection_node_id(std::string_view name);
[[nodiscard]] std::uint64_t show_hidden_node_id(std::string_view name);
[[nodiscard]] std::uint64_t schema_node_id(std::string_view connection, std::string_view schema);
[[nodiscard]] std::uint64_t table_node_id(std::string_view connection, std::string_view schema,
                                          std::string_view table);
[[nodiscard]] std::uint64_t section_node_id(std::string_view connection, std::string_view schema,
                                            std::string_view table, ExplorerSection section);
[[nodiscard]] std::uint64_t key_group_node_id(std::string_view connection, std::string_view database,
                                              std::string_view prefix);

// 0 SQL, 1 MongoDB, 2 Redis.
[[nodiscard]] int engine_group(engine::config::DbType type);

// What the row model reads, borrowed for one rebuild or one frame.
struct ExplorerInputs {
    const AppConfig* config = nullptr;
    const std::map<std::string, app::OpenConnection>* open = nullptr;
    const std::set<std::string>* connecting = nullptr;
    const std::unordered_map<std::string, std::string>* errors = nullptr;
    const ExplorerFlags* flags = nullptr;
    std::string_view filter;
    std::uint64_t connections_revision = 0;
};

// The filter text without leading and trailing Unicode white space.
[[nodiscard]] std::string trim_filter(std::string_view text);
// Lower-cased `name` contains lower-cased `filter` (already lower-cased by the caller).
[[nodiscard]] bool name_matches(std::string_view name, std::string_view lowered_filter);

// The hash of everything the rows are built from.
[[nodiscard]] std::uint64_t explorer_input_hash(const ExplorerInputs& inputs);
// Builds the rows from scratch.
[[nodiscard]] ExplorerRows build_explorer_rows(const ExplorerInputs& inputs);

// The rows with the hash they were built from; rebuilt only when the hash changes.
struct ExplorerCache {
    std::optional<ExplorerRows> rows;
    std::uint64_t hash = 0;
    std::uint64_t rebuilds = 0;

    // Returns the current rows, rebuilding them when needed.
    const ExplorerRows& update(const ExplorerInputs& inputs);
};

// Folder paths.
[[nodiscard]] std::string join_folder_path(std::string_view parent, std::string_view name);
[[nodiscard]] std::string folder_path_of_connection(const std::vector<ConnectionConfig>& connections,
                                                    std::string_view name);
[[nodiscard]] std::vector<std::string> collect_folder_paths(const engine::config::FolderNode& tree);
void push_unique_name(std::vector<std::string>& list, std::string_view name);
// The folder's path as a hover text: "a › b › c".
[[nodiscard]] std::string folder_hover_text(std::string_view path);

// (old id, new id) pairs after a folder moved or was renamed from `from` to `to`.
[[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> remap_folder_ids(
    const std::vector<std::string>& folders, std::string_view from, std::string_view to);
// The same after `deleted` was removed and its sub-folders moved up one level.
[[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> moved_up_folder_ids(
    const std::vector<std::string>& folders, std::string_view deleted);
// Moves the flags of the pairs: every old entry removed first, then the new ones set.
void move_flags(ExplorerFlags& flags, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs);

// The count label of a Redis database: from the server's key counts when known, else from
// the loaded key tree ("+" and always plural when the scan stopped early), else empty.
[[nodiscard]] std::string redis_count_label(const app::OpenConnection& open, std::string_view schema);

// The text of a key row of a table's structure (primary key first, then foreign keys).
[[nodiscard]] std::size_t key_row_count(const engine::db::TableStructure& structure);
[[nodiscard]] std::size_t section_item_count(const engine::db::TableStructure& structure, ExplorerSection section);

// The quoted qualified name of a table of an open connection.
[[nodiscard]] std::string qualified_table_name(const app::OpenConnection& open, std::string_view schema,
                                               std::string_view table);

}  // namespace ql::gui::explorer
