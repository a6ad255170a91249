// Which foreign key a grid column starts, found by name (exact first, then ignoring ASCII
// case), the labels shown for keys, and the identity of one grid cell across all tabs.
#pragma once

#include "engine/db/catalogue_rows.hpp"
#include "engine/records/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ql::gui::fk {

using engine::db::ForeignKey;
using engine::db::ReferencingKey;

// One cell of one grid of one tab. `kind` is 0 for a result row, 1 for an inserted row.
struct ValueCellKey {
    std::uint8_t kind = 0;
    std::size_t row = 0;
    std::size_t col = 0;
    std::uint64_t tab_id = 0;
    std::uint64_t grid = 0;
    bool operator==(const ValueCellKey&) const = default;
};

struct FkTarget {
    std::string label;  // "schema.table.column", or the table alone
    std::string table;
    std::size_t key_index = 0;
    bool composite = false;
    bool operator==(const FkTarget&) const = default;
};

// The value under the column called `name`: an exact match first, else one that differs
// only in ASCII case.
[[nodiscard]] std::optional<std::string> find_name_ci(std::span<const engine::records::Column> columns,
                                                      std::span<const std::string_view> values,
                                                      std::string_view name);
// (key index, position in the key) of the column, exact names first.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> find_fk_column(std::span<const ForeignKey> keys,
                                                                                std::string_view column);
[[nodiscard]] std::optional<FkTarget> foreign_key_for_column(std::span<const ForeignKey> keys, std::string_view column);
// One optional target per result column.
[[nodiscard]] std::vector<std::optional<FkTarget>> fk_columns_of(
    std::span<const ForeignKey> keys, std::span<const engine::records::Column> columns);
// "schema.table (a, b)".
[[nodiscard]] std::string fk_reference_label(const ReferencingKey& key);
// "Clé étrangère → …", with " (clé composée)" for a key of several columns.
[[nodiscard]] std::string fk_target_label(const FkTarget& target);
// "Ctrl+clic".
[[nodiscard]] std::string ctrl_click_label();

}  // namespace ql::gui::fk
