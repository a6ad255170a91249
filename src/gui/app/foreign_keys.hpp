// Foreign keys followed from the window's grids and from the value panel's preview: a
// preview step whose rows a background query brings (`FkRows`), or a table-data tab
// filtered on the key with its values bound, never written into the SQL text.
#pragma once

#include "gui/app/app.hpp"
#include "gui/fk/navigation.hpp"
#include "gui/grid/state.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ql::gui::app {

// The schemas and tables of an open connection as the key lookups take them.
[[nodiscard]] std::vector<fk::SchemaTables> connection_schemas(const OpenConnection& open);

// The loaded structure of `table` on the connection; none while it loads or when it failed.
[[nodiscard]] const engine::db::TableStructure* cached_structure(const App& app, const std::string& connection,
                                                                 const std::string& table);
// Asks for the table's structure unless it is loaded or loading.
void ensure_table_structure(App& app, const std::string& connection, const std::string& table);

// A table-data tab's foreign key (`which` ForeignKey: the key of column `index`) or
// referencing key (`index` in the structure's list), from result row `row`.
void follow_cell_reference(App& app, TabId tab, std::size_t row, fk::FollowWhich which, bool open_in_tab,
                           std::size_t index);
// A preview command the preview itself does not carry out (open a tab, follow a key).
void apply_preview_command(App& app, const fk::PreviewCommand& command);
// A table-data tab on the request's table, filtered on its bound predicates.
std::optional<TabId> open_filtered_table_tab(App& app, const std::string& connection, const fk::FkRequest& request);

// The rows of a preview step: the step still loading with that job id on that connection
// takes them; any other answer is dropped.
void apply_fk_rows(App& app, worker::FkRows& event);

}  // namespace ql::gui::app
