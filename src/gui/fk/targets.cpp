/*
 * Matches result columns to foreign keys by name and builds the French labels shown for those
 * keys. fk_columns_of asks foreign_key_for_column about one result column at a time, which relies
 * on find_fk_column for the key and the position inside it. No state is kept between calls. The
 * returned strings are owned copies, but key_index points into the span of keys that was passed
 * in.
 */
#include "gui/fk/targets.hpp"

#include "engine/sql/quoting.hpp"
#include "engine/sql/scan_chars.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

namespace ql::gui::fk {

std::optional<std::string> find_name_ci(std::span<const engine::records::Column> columns,
                                        std::span<const std::string_view> values, std::string_view name) {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < columns.size() && !at; ++i) {
        if (columns[i].name == name) at = i;
    }
    // Runs only when the exact pass found nothing, because `!at` is part of the loop condition.
    for (std::size_t i = 0; i < columns.size() && !at; ++i) {
        if (engine::sql::scan::equals_ascii_ci(columns[i].name, name)) at = i;
    }
    // A row may hold fewer values than there are columns; the missing value then counts as not
    // found.
    if (!at || *at >= values.size()) return std::nullopt;
    return std::string(values[*at]);
}

std::optional<std::pair<std::size_t, std::size_t>> find_fk_column(std::span<const ForeignKey> keys,
                                                                  std::string_view column) {
    // The exact pass covers all keys before case is ignored: with "ID" in key 0 and "id" in key 1,
    // column "id" gives (1, 0).
    for (const bool exact : {true, false}) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            for (std::size_t p = 0; p < keys[k].columns.size(); ++p) {
                const std::string& name = keys[k].columns[p];
                if (exact ? name == column : engine::sql::scan::equals_ascii_ci(name, column)) return std::make_pair(k, p);
            }
        }
    }
    return std::nullopt;
}

std::optional<FkTarget> foreign_key_for_column(std::span<const ForeignKey> keys, std::string_view column) {
    const auto found = find_fk_column(keys, column);
    if (!found) return std::nullopt;
    const ForeignKey& key = keys[found->first];
    FkTarget target;
    target.table = engine::sql::normalize_qualified_name(key.referenced_table);
    const std::size_t pos = found->second;
    // Referenced columns can be missing or empty; the label is then the table alone.
    if (pos < key.referenced_columns.size() && !key.referenced_columns[pos].empty()) {
        target.label = fmt::format("{}.{}", target.table, key.referenced_columns[pos]);
    } else {
        target.label = target.table;
    }
    target.key_index = found->first;
    target.composite = key.columns.size() > 1;
    return target;
}

std::vector<std::optional<FkTarget>> fk_columns_of(std::span<const ForeignKey> keys,
                                                   std::span<const engine::records::Column> columns) {
    std::vector<std::optional<FkTarget>> out;
    out.reserve(columns.size());
    for (const auto& column : columns) out.push_back(foreign_key_for_column(keys, column.name));
    return out;
}

std::string fk_reference_label(const ReferencingKey& key) {
    return fmt::format("{} ({})", engine::sql::normalize_qualified_name(key.referencing_table),
                       fmt::join(key.columns, ", "));
}

std::string fk_target_label(const FkTarget& target) {
    return fmt::format("Clé étrangère → {}{}", target.label, target.composite ? " (clé composée)" : "");
}

std::string ctrl_click_label() { return fmt::format("{}{}clic", widgets::modifier_prefix(widgets::kCtrl), ""); }

}  // namespace ql::gui::fk
