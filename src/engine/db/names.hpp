// Resolving names that the catalogue reads meet: SQLite foreign-key columns written in
// any letter case or left out, and "base.collection" references to MongoDB collections.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ql::engine::db {

// One SQLite table as the catalogue reads describe it.
struct SqliteTableInfo {
    std::vector<std::string> columns;        // in the table's column order
    std::vector<std::string> primary_key;    // in key order
    std::optional<std::string> stored_name;  // as written in the schema table; absent when none

    bool operator==(const SqliteTableInfo&) const = default;
};

// The first of `columns` equal to `wanted` with only ASCII letters folded, as the list
// writes it; `wanted` itself when none is.
[[nodiscard]] std::string match_column_name(const std::vector<std::string>& columns, std::string_view wanted);

// The referenced column of the pair at `position` of a foreign key: the listed name
// matched against the table's columns, or without one the primary-key column at that
// position (empty when the key is shorter).
[[nodiscard]] std::string referenced_column_name(const SqliteTableInfo& table,
                                                 const std::optional<std::string>& listed,
                                                 std::size_t position);

// A typed "first.second" name: quoted with "…", `…` or […], or else split at the first
// dot. Both parts must be non-empty; anything else gives nothing.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> unquote_name(std::string_view text);

// The database and collection of "base.collection", or the French message naming the
// text as typed.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> parse_collection_ref(
    std::string_view text);

}  // namespace ql::engine::db
