// The right panel of the window: the value of the active grid's cursor cell, or the
// foreign-key preview, over the application's state.
#pragma once

#include "gui/app/app.hpp"
#include "gui/widgets/ui.hpp"

namespace ql::gui::tabs {

void show_cell_value_panel(widgets::Ui& ui, app::App& app);

}  // namespace ql::gui::tabs
