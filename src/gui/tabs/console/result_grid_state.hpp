// What a console result block keeps of its grid between frames. A read-only least form:
// the result grid module replaces it with its own state (selection, edits).
#pragma once

#include <cstddef>
#include <optional>

namespace ql::gui::tabs {

struct ResultGridState {
    std::optional<std::size_t> cursor_row;
    std::optional<std::size_t> cursor_column;

    [[nodiscard]] bool has_pending_changes() const { return false; }
};

}  // namespace ql::gui::tabs
