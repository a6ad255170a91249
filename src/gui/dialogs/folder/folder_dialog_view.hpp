// The folder dialog drawn in the dialog frame: the name field, the hint of where the folder
// goes, the error of the last try.
#pragma once

#include "gui/dialogs/folder/folder_dialog.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"

namespace ql::gui::dialogs {

// The dialog's button (create, rename, or create and move).
inline constexpr int FOLDER_CONFIRM = 1;

// Edits the typed name in place; answers FOLDER_CONFIRM, FRAME_CANCEL or FRAME_NOTHING.
int folder_dialog(ModalContext& context, FolderDialog& dialog);

}  // namespace ql::gui::dialogs
