// The explorer's entries that end in a dialog of the window (new collection, indexes, new
// key, rename, expiry, transfers and the confirmations of destructive operations).
#pragma once

#include "gui/app/app.hpp"
#include "gui/explorer/actions.hpp"

namespace ql::gui::explorer {

// Opens the dialog of each request the explorer left since the last frame (the last one
// wins the dialog slot) and empties the list.
void open_explorer_requests(app::App& app, explorer::ExplorerState& explorer);

}  // namespace ql::gui::explorer
