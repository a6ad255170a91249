// The document editor drawn in the dialog frame.
#pragma once

#include "gui/dialogs/document_editor/document_editor.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"

namespace ql::gui::dialogs {

// "Enregistrer" (and Enter outside the editor) gives code 1.
[[nodiscard]] FrameResult show_document_editor(ModalContext& context, DocumentEditorDialog& dialog);

}  // namespace ql::gui::dialogs
