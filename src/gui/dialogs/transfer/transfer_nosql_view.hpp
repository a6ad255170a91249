// The document and key transfer dialog drawn in the dialog frame.
#pragma once

#include "gui/dialogs/transfer/transfer_nosql.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"
#include "gui/widgets/file_chooser.hpp"

namespace ql::gui::dialogs {

// The primary button (and Enter when it can act) gives code 1.
[[nodiscard]] FrameResult show_nosql_transfer(ModalContext& context, NosqlTransferDialog& d,
                                              widgets::FileDialogs* file_dialogs);

}  // namespace ql::gui::dialogs
