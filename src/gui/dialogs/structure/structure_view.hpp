// The structure dialog drawn in the dialog frame.
#pragma once

#include "gui/dialogs/structure/structure.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"

namespace ql::gui::dialogs {

[[nodiscard]] FrameResult show_structure(ModalContext& context, StructureDialog& dialog, const StructureView& view);

}  // namespace ql::gui::dialogs
