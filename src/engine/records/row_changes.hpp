// A result grid's pending edits, as the grids collect them and each engine turns them
// into its own writes (SQL statements, document updates, Redis commands).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ql::engine::records {

// A grid's pending edits. Cells follow the grid's conventions (NULL_MARK for NULL); a
// cell of a new row that the user left empty is absent and left to the server.
struct RowChanges {
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> updates;  // (loaded, current)
    std::vector<std::vector<std::optional<std::string>>> inserts;
    std::vector<std::vector<std::string>> deletes;

    bool operator==(const RowChanges&) const = default;
};

}  // namespace ql::engine::records
