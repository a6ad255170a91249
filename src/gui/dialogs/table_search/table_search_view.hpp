// The table search popup (Ctrl+N): a few typed letters find a table among every open
// connection, best match first, and open it.
#pragma once

#include "gui/dialogs/dispatch/show_modal.hpp"

namespace ql::gui {

app::ModalAction table_search_dialog(ModalContext& context, app::App& app, app::TableSearchPopup& popup);

}  // namespace ql::gui
