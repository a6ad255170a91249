/*
 * Draws the document editor inside the common dialog frame and turns the frame's code into a
 * FrameResult. The text is parsed first, and the result sets both the message and the state of the
 * save button. The field comes later, in the body, so what is typed in one frame shows in the
 * message and button of the next.
 */
#include "gui/dialogs/document_editor/document_editor_view.hpp"

#include "gui/widgets/controls.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <imgui.h>

namespace ql::gui::dialogs {

FrameResult show_document_editor(ModalContext& context, DocumentEditorDialog& dialog) {
    widgets::Ui& ui = context.ui;
    reparse_document(dialog);
    ModalFrame look;
    look.title = dialog.edited_id ? "Modifier le document" : "Nouveau document";
    look.icon = 0xE860;
    look.size = ModalSize::Large;
    look.keep_on_backdrop = true;  // the text is the user's work
    look.buttons.push_back(
        modal_button(1, "Enregistrer", ButtonStyle::Primary, !dialog.parse_error.has_value()));
    // A syntax error hides the other error, since it concerns the text as it now stands and also
    // disables the button.
    if (dialog.parse_error) {
        look.message = ModalMessage{
            cursor_line_column(dialog.text, dialog.parse_error->first, dialog.parse_error->second), MessageTone::Error};
    } else if (dialog.error) {
        look.message = ModalMessage{*dialog.error, MessageTone::Error};
    }
    return FrameResult::of(modal_frame(context, look, [&] {
        const widgets::LabelStyle weak{.weak = true};
        widgets::label(ui, fmt::format("{}.{}", dialog.db, dialog.collection), weak);
        widgets::label(ui,
                       "Syntaxe du shell MongoDB : ObjectId(\"…\"), ISODate(\"…\"), NumberLong(…)… ou JSON étendu.",
                       weak);
        widgets::TextFieldOptions field;
        field.multiline = true;
        field.style = widgets::TextStyle::Mono;
        field.tabs = true;
        // Eighteen times the font size, so the field's height follows the monospace font.
        field.height = ui.fonts().font(widgets::TextStyle::Mono)->FontSize * 18.0F;
        (void)widgets::text_field(ui, widgets::WidgetId::of("document_editor"), dialog.text, field);
    }));
}

}  // namespace ql::gui::dialogs
