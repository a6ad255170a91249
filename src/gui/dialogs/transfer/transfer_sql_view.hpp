// The batch and truncate dialogs drawn in the dialog frame.
#pragma once

#include "gui/dialogs/transfer/transfer_sql.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"
#include "gui/widgets/file_chooser.hpp"

namespace ql::gui::dialogs {

// One frame of each dialog. The batch dialog's primary button gives code 1; the truncate
// dialog's "Vider" gives code 1.
[[nodiscard]] FrameResult show_sql_transfer(ModalContext& context, SqlTransferDialog& dialog,
                                            widgets::FileDialogs* file_dialogs);
[[nodiscard]] FrameResult show_truncate(ModalContext& context, const TruncateDialog& dialog);

}  // namespace ql::gui::dialogs
