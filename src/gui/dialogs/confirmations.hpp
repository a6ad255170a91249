// Payloads of the small confirmation dialogs that ask before work is lost or ended.
#pragma once

#include <cstdint>
#include <string>

namespace ql::gui::dialogs {

struct DeleteConnectionDialog {
    std::string name;
};

struct EndTransactionDialog {
    std::string connection;
};

// A tab action held back because it would drop the tab's pending grid changes.
struct PendingChangesDialog {
    std::uint64_t tab_id = 0;
};

// Closing a tab: kind 0 an empty console, 1 a console with text, 3 a data tab with pending
// changes.
struct CloseConsoleDialog {
    std::uint64_t tab_id = 0;
    std::uint8_t kind = 0;
    bool unsent_edits = false;
};

}  // namespace ql::gui::dialogs
