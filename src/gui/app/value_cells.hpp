// The cells the value panel shows: the cursor cell of the active tab's grid (a console's
// shown result block, a table-data tab's page) and the way back from a cell key to its
// grid, result and column; and what the panel asks of the application afterwards.
#pragma once

#include "gui/app/app.hpp"
#include "gui/value_panel/value_panel.hpp"

#include <optional>

namespace ql::gui::app {

// The cursor cell of the active tab's grid; none without a cursor or a grid.
[[nodiscard]] std::optional<fk::ValueCellKey> active_value_cell(App& app);
// The whole document of a documents tab's row, in shell syntax, for the panel's "Document".
[[nodiscard]] std::optional<std::string> shown_document(App& app, const fk::ValueCellKey& key);
// The grid cell a key names, while its tab, grid and row still exist.
[[nodiscard]] std::optional<value_panel::ValueTarget> find_value_target(App& app, const fk::ValueCellKey& key);
// Everything the panel reads this frame (the pointers stay valid until tabs change).
[[nodiscard]] value_panel::PanelContext value_panel_context(App& app);
// A key to follow, a preview command, a value the panel could not write.
void apply_value_panel_output(App& app, const value_panel::PanelOutput& output);

}  // namespace ql::gui::app
