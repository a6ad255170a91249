// Clipboard exchange of a grid: a selection copied as CSV with its header line, and text
// pasted from spreadsheets (tab-separated), CSV lines or a single value written into the
// pending changes from the cursor or across the selection.
#pragma once

#include "gui/grid/state.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql::gui::grid {

// Rows of fields; a field is a text or NULL_MARK.
using PastedBlock = std::vector<std::vector<std::string>>;

// The text `copy_selection` puts on the clipboard, or nothing when there is neither a
// selection nor a cursor.
[[nodiscard]] std::optional<std::string> selection_clipboard_text(const GridState& state, const QueryResult& result);

// Reads pasted text. A first row is a header, and dropped, only when it holds exactly the
// names of consecutive result columns in their order (what a copy from a grid writes).
[[nodiscard]] PastedBlock parse_paste_text(std::string_view text,
                                           const std::vector<engine::records::Column>& columns);

void paste_rows(GridState& state, const QueryResult& result, const PastedBlock& block);

}  // namespace ql::gui::grid
