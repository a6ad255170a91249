/*
 * Looks a column up in a list of foreign keys and turns the match into display text, working only
 * on what the caller passes in.
 */
#include "gui/explorer/fk_target.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ql::gui::explorer {

namespace {
// The size test comes first because std::equal reads as many characters from b as a has. Only A to
// Z are folded, so accented letters must match byte for byte.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}
}  // namespace

std::optional<FkTarget> foreign_key_for_column(const std::vector<engine::db::ForeignKey>& keys,
                                               std::string_view column) {
    // Two full passes let an exact match in a later key beat a loose one in an earlier key: with
    // keys on "ID" then "id", column "id" gives key_index 1.
    for (const bool exact : {true, false}) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const auto& columns = keys[k].columns;
            for (std::size_t i = 0; i < columns.size(); ++i) {
                if (exact ? columns[i] == column : ascii_iequal(columns[i], column)) {
                    FkTarget target;
                    target.table = keys[k].referenced_table;
                    // Referencing and referenced columns pair up by position; a shorter referenced
                    // list falls back to the table name.
                    target.label = i < keys[k].referenced_columns.size()
                                       ? fmt::format("{}.{}", keys[k].referenced_table, keys[k].referenced_columns[i])
                                       : keys[k].referenced_table;
                    target.key_index = k;
                    target.composite = columns.size() > 1;
                    return target;
                }
            }
        }
    }
    return std::nullopt;
}

std::string fk_target_label(const FkTarget& target) {
    return fmt::format("Clé étrangère → {}{}", target.label, target.composite ? " (clé composée)" : "");
}

}  // namespace ql::gui::explorer
