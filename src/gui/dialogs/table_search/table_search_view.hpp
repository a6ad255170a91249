// The table search popup (Ctrl+N): a few typed letters find a table among every open
// connection, best match first, and open it.
#pragma once

#include "engine/config/config.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"
#include "gui/dialogs/history/history_popup.hpp"
#include "gui/dialogs/table_search/table_search.hpp"

namespace ql::gui::dialogs {

// `config` gives each connection's colour; a pick is an index into the popup's tables.
PopupAnswer table_search_dialog(ModalContext& context, const engine::config::AppConfig& config,
                                TableSearchPopup& popup);

}  // namespace ql::gui::dialogs
