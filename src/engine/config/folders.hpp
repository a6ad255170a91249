// Connection folders: validating and normalising folder paths, creating, moving and
// deleting folders in an AppConfig, the folder tree both explorers draw, and the
// per-connection list of hidden schemas.
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/config.hpp"

namespace ql::engine::config {

// Most levels a folder path may have, and most characters (scalar values) per level.
inline constexpr std::size_t max_folder_depth = 32;
inline constexpr std::size_t max_folder_name_chars = 128;

struct FolderNode {
    std::string path;  // normal form; empty for the root
    std::string name;  // last segment; empty for the root
    std::vector<FolderNode> children;
    std::vector<std::size_t> connections;  // indices into AppConfig::connections
};

// The path's segments in normal form (NFC, trimmed, empty ones dropped); an empty or blank
// path gives no segment and is not an error here.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> validate_folder_path(
    std::string_view path);
// The segments joined by "/"; a path with no segment is refused.
[[nodiscard]] std::expected<std::string, std::string> normalize_folder_path(std::string_view path);

// Case-insensitive order (full Unicode lower-casing, then UTF-8 bytes), ties broken by the
// texts themselves, so only equal texts compare equal.
[[nodiscard]] std::strong_ordering compare_folder_names(std::string_view a, std::string_view b);

[[nodiscard]] std::string parent_folder(std::string_view path);
[[nodiscard]] std::string folder_leaf_name(std::string_view path);
// True when `folder` is empty (the root), equal to `path`, or an ancestor of it.
[[nodiscard]] bool is_in_folder(std::string_view path, std::string_view folder);

// The connection's folder in normal form; empty (the root) when it has none or it is invalid.
[[nodiscard]] std::string connection_folder(const ConnectionConfig& connection);
// Every valid explicit and connection folder with all their ancestors, in byte order.
[[nodiscard]] std::vector<std::string> all_folders(const AppConfig& config);

// Refuses `path` when it, or an ancestor spelled differently, matches an existing folder
// once both are lower-cased. `leave_out` is skipped (the folder being moved).
[[nodiscard]] std::expected<void, std::string> check_folder_name_free(
    const std::vector<std::string>& folders, std::string_view path,
    std::optional<std::string_view> leave_out = std::nullopt);

// Every operation below checks everything before it changes anything.
[[nodiscard]] std::expected<std::string, std::string> create_folder(AppConfig& config, std::string_view path);
// The folder's content moves up one level.
[[nodiscard]] std::expected<void, std::string> delete_folder(AppConfig& config, std::string_view path);
[[nodiscard]] bool folder_exists(const AppConfig& config, std::string_view path);
// A rename is a move within the same parent.
[[nodiscard]] std::expected<void, std::string> move_folder(AppConfig& config, std::string_view source,
                                                           std::string_view target);
// No folder, or one with no segment, puts the connection at the root.
[[nodiscard]] std::expected<void, std::string> set_connection_folder(
    std::vector<ConnectionConfig>& connections, std::string_view name,
    std::optional<std::string_view> folder);
void set_schema_hidden(std::vector<ConnectionConfig>& connections, std::string_view name,
                       std::string_view schema, bool hide);

[[nodiscard]] FolderNode build_folder_tree(const AppConfig& config);

}  // namespace ql::engine::config
