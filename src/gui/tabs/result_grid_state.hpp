// What a read-only row list (documents and keys tabs) keeps between frames: the row and
// column last clicked.
#pragma once

#include <cstddef>
#include <optional>

namespace ql::gui::tabs {

struct ResultGridState {
    std::optional<std::size_t> cursor_row;
    std::optional<std::size_t> cursor_column;

    // A read-only list holds no edits.
    [[nodiscard]] bool has_pending_changes() const { return false; }
};

}  // namespace ql::gui::tabs
