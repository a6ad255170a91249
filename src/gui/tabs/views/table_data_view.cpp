// The table-data and DDL tabs drawn over the application's state; drawing lives with the
// window, so the application's tests need no toolkit.
#include "gui/tabs/views/table_data_view.hpp"

#include "gui/app/foreign_keys.hpp"
#include "gui/app/table_data.hpp"
#include "gui/editor/completion.hpp"
#include "gui/tabs/views/central_view.hpp"
#include "gui/tabs/views/data_tab_view.hpp"

namespace ql::gui::app {

bool show_data_tab(widgets::Ui& ui, App& app, const Tab& tab) {
    // The id and the connection name are copied because the requests carried out at the end can
    // open or change tabs, and the tab reference is not read after the drawing.
    const TabId id = tab.id;
    const std::string connection = tab.connection;
    const OpenConnection* open = app.open_connection_mut(connection);
    // A tab id is looked up among the DDL tabs first, then among the data tabs; an id in neither
    // gives false and nothing is drawn.
    if (const auto ddl = app.ddl_tabs.find(id); ddl != app.ddl_tabs.end()) {
        if (tabs::show_ddl_tab(ui, ddl->second, open != nullptr)) {
            refresh_ddl(app, id);
        }
        return true;
    }
    const auto found = app.data_tabs.find(id);
    if (found == app.data_tabs.end()) {
        return false;
    }
    tabs::DataTabContext context;
    context.connection_open = open != nullptr;
    // The context keeps a pointer to this local, so it has to outlive the drawing call. It is
    // built even when the connection is not open, from a null pointer.
    const editor::ConnectionSchema schema(open);
    context.schema = &schema;
    context.submitting = tab.slots[worker::Slot::Submit].has_value();
    context.tx = tabs::tx_view_of(open_connection_state(app.connections, connection));
    tabs::TableDataState& state = found->second;
    // This runs on every frame, so the loading check keeps a running load from being started
    // again.
    if (context.connection_open && state.needs_load && !state.loading) {
        reload_table(app, id, true);
    }
    // Key links and the cell menu's related tables, once the table's structure is loaded.
    std::vector<std::optional<fk::FkTarget>> fk_columns;
    // Declared outside the condition because the context refers to both lists while drawing. They
    // stay empty until the structure is cached, so the first frames may show the rows without key
    // links.
    std::vector<std::string> referencing;
    if (context.connection_open && state.loaded) {
        if (const auto* structure = cached_structure(app, connection, state.table)) {
            fk_columns = fk::fk_columns_of(structure->foreign_keys, state.loaded->columns);
            for (const auto& key : structure->referenced_by) {
                referencing.push_back(fk::fk_reference_label(key));
            }
        } else {
            // Asked for again on each frame until the cache has the structure.
            ensure_table_structure(app, connection, state.table);
        }
    }
    context.fk_columns = fk_columns;
    context.referencing = referencing;
    auto requests = tabs::show_table_data_tab(ui, id, state, context);
    // The requests change tabs and start jobs: only after the drawing.
    if (requests.change) {
        request_table_change(app, id, std::move(*requests.change));
    }
    // A cell still open in its editor is committed first, so that its text is among the edits
    // submit_table works on.
    if (requests.submit) {
        tabs::commit_cell_edit(state);
        (void)submit_table(app, id);
    }
    if (requests.export_page) {
        request_page_export(app, id);
    }
    if (requests.show_ddl) {
        (void)open_ddl_tab(app, connection, state.table);
    }
    // Only cells of kind Row are followed, since the row number is passed on as a row of the
    // result.
    if (requests.follow && requests.follow->cell.kind == grid::RowKind::Row) {
        follow_cell_reference(app, id, requests.follow->cell.row, fk::FollowWhich::ForeignKey,
                              requests.follow->open_in_tab, requests.follow->cell.col);
    }
    // The last argument here is the place in the referencing list built above, not a column as for
    // a foreign key, and the rows always open in a tab.
    if (requests.referencing && requests.referencing->row.kind == grid::RowKind::Row) {
        follow_cell_reference(app, id, requests.referencing->row.row, fk::FollowWhich::Referencing, true,
                              requests.referencing->index);
    }
    if (requests.tx_request) {
        set_transaction_mode(app, connection, *requests.tx_request);
    }
    return true;
}

}  // namespace ql::gui::app
