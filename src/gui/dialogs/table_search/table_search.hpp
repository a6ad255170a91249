// The table search's state and its fuzzy ranking: prefixes before substrings before
// scattered letters, table names before "schema.table".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql::gui::dialogs {

struct TableSearchEntry {
    std::string connection;
    std::string schema;
    std::string table;
};

inline constexpr std::size_t TABLE_SEARCH_SHOWN = 50;

struct TableSearchPopup {
    std::string search;
    std::vector<TableSearchEntry> tables;  // fixed while the dialog is open
    std::vector<std::size_t> matches;      // indices into `tables`, best first
    std::size_t cursor = 0;
    bool focus_search = true;
};

// Lower is better; none when the candidate does not match.
[[nodiscard]] std::optional<std::uint32_t> table_match_score(std::string_view query, std::string_view candidate);
[[nodiscard]] std::vector<std::size_t> search_tables(std::string_view query,
                                                     const std::vector<TableSearchEntry>& tables);
[[nodiscard]] TableSearchPopup open_table_search(std::vector<TableSearchEntry> tables);

}  // namespace ql::gui::dialogs
