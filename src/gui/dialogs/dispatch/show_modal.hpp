// The dispatcher that draws the open dialog in the common dialog frame.
#pragma once

#include "gui/app/app.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"
#include "gui/widgets/ui.hpp"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ql::gui {

// The width class each dialog is drawn at.
[[nodiscard]] ModalSize modal_size(const app::Modal& dialog);

// Draws the open dialog (editing its state in place) and returns this frame's action.
app::ModalAction show_modal(ModalContext& context, app::App& app, app::Modal& dialog);

}  // namespace ql::gui
