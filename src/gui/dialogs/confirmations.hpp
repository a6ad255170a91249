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

}  // namespace ql::gui::dialogs
