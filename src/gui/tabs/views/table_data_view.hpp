// The table-data and DDL tabs drawn over the application's state.
#pragma once

#include "gui/app/app.hpp"
#include "gui/widgets/ui.hpp"

namespace ql::gui::app {

// Draws the tab when it is a table-data or DDL tab and applies what the user asked;
// false for any other tab.
bool show_data_tab(widgets::Ui& ui, App& app, const Tab& tab);

}  // namespace ql::gui::app
