// The index dialog drawn in the dialog frame, and what one of its frames asks for.
#pragma once

#include "gui/dialogs/mongo_index/mongo_index.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"

#include <optional>

namespace ql::gui::dialogs {

// Cancel, or an index action (a bar click or Enter first, then a body button).
struct IndexFrame {
    bool cancel = false;
    std::optional<IndexAction> action;
};
[[nodiscard]] IndexFrame show_mongo_index(ModalContext& context, MongoIndexDialog& dialog);

}  // namespace ql::gui::dialogs
