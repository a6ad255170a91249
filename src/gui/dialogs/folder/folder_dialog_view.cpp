/*
 * Draws the folder dialog in the common frame, with the last error as its message, and edits the
 * typed name in place. It returns the frame's code and leaves the configuration untouched.
 */
#include "gui/dialogs/folder/folder_dialog_view.hpp"

#include "gui/widgets/controls.hpp"
#include "gui/widgets/text_field.hpp"

#include <imgui.h>

#include <utility>

namespace ql::gui::dialogs {

int folder_dialog(ModalContext& context, FolderDialog& dialog) {
    ModalFrame frame(std::string(folder_dialog_title(dialog.kind)), 0xE258, ModalSize::Small);
    frame.buttons.push_back(
        modal_button(FOLDER_CONFIRM, std::string(folder_dialog_button(dialog.kind)), ButtonStyle::Primary));
    if (dialog.error) {
        frame.message = ModalMessage{*dialog.error, MessageTone::Error};
    }
    const auto field = widgets::WidgetId::of("folder_dialog_name");
    return modal_frame(context, frame, [&] {
        widgets::label(context.ui, "Nom");
        // Read and cleared in one step, so focus is requested once; asking every frame would keep
        // pulling it back to the field.
        if (std::exchange(dialog.focus_pending, false)) {
            context.ui.focus().request(field);
        }
        // A tiny negative width makes ImGui stretch the field to the right edge.
        ImGui::PushItemWidth(-FLT_MIN);
        (void)widgets::text_field(context.ui, field, dialog.name, {.hint = "Nom du dossier"});
        ImGui::PopItemWidth();
        widgets::label(context.ui, folder_dialog_message(dialog), widgets::LabelStyle{.weak = true});
    });
}

}  // namespace ql::gui::dialogs
