// Drawing of the table dialogs (batch transfer, emptying, structure) in the window's
// dialog layer, and the explorer entries that open them.
#pragma once

#include "gui/app/app.hpp"
#include "gui/widgets/file_chooser.hpp"
#include "gui/widgets/ui.hpp"

#include <optional>
#include <string>

namespace ql::gui {

// This frame's answer of the open dialog; none when it is not one of the table dialogs.
[[nodiscard]] std::optional<app::ModalAction> show_table_dialog(widgets::Ui& ui, app::App& app, app::Modal& dialog,
                                                                widgets::FileDialogs* file_dialogs);

// The context menu of an open SQL connection in the explorer and, below it, its tables
// with their own menu: the ways to the export, import, empty and structure dialogs.
void table_dialog_entries(widgets::Ui& ui, app::App& app, const std::string& connection);

}  // namespace ql::gui
