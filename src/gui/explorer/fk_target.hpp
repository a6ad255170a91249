// Which foreign key a column belongs to and the label that names its target. A small form
// of what the result grid needs too; the grid's own version may replace it.
#pragma once

#include "engine/db/catalogue_rows.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql::gui::explorer {

struct FkTarget {
    std::string label;  // "table.column", or the table alone
    std::string table;
    std::size_t key_index = 0;
    bool composite = false;
};

// The first key holding the column: exact name first, then ignoring ASCII case.
[[nodiscard]] std::optional<FkTarget> foreign_key_for_column(const std::vector<engine::db::ForeignKey>& keys,
                                                             std::string_view column);
// "Clé étrangère → {}", with " (clé composée)" for a key of several columns.
[[nodiscard]] std::string fk_target_label(const FkTarget& target);

}  // namespace ql::gui::explorer
