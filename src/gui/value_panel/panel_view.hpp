// The value panel drawn with the toolkit: the current cell's text, its editor and buttons,
// or the foreign-key preview.
#pragma once

#include "gui/value_panel/value_panel.hpp"
#include "gui/widgets/ui.hpp"

#include <string>

namespace ql::gui::value_panel {

// A document shown whole and read-only: the text can be selected and copied, never changed.
void show_value_document(widgets::Ui& ui, std::string& text);

PanelOutput show_value_panel(widgets::Ui& ui, ValuePanelState& state, const PanelContext& context);

}  // namespace ql::gui::value_panel
