#include "gui/tabs/views/value_panel_view.hpp"

#include "gui/app/value_cells.hpp"
#include "gui/value_panel/panel_view.hpp"

namespace ql::gui::tabs {

void show_cell_value_panel(widgets::Ui& ui, app::App& app) {
    const auto context = app::value_panel_context(app);
    const auto output = value_panel::show_value_panel(ui, app.value_panel, context);
    // Following a key may open a tab: only after the panel is drawn.
    app::apply_value_panel_output(app, output);
}

}  // namespace ql::gui::tabs
