// Payloads of the small confirmation dialogs that ask before work is lost or ended.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace ql::gui::dialogs {

struct DeleteConnectionDialog {
    std::string name;
};

// The delete dialog's warning, in the error tone: the connection's tabs with edits not sent
// (lost with them), then its open transaction (rolled back); empty when neither.
[[nodiscard]] inline std::string delete_connection_warning(std::uint64_t unsaved_tabs, std::uint64_t statements) {
    std::string warning;
    if (unsaved_tabs != 0) {
        warning = fmt::format("{} onglet(s) ont des modifications non envoyées : elles seront perdues.", unsaved_tabs);
    }
    if (statements != 0) {
        warning += fmt::format("{}Sa transaction non validée ({} instruction(s)) sera annulée.",
                               warning.empty() ? "" : " ", statements);
    }
    return warning;
}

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
