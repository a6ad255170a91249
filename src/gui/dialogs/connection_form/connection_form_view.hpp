// The connection form dialog: its frame (Tester, Enregistrer, status line) and its body of
// rows per engine, sign-in method and TLS choice.
#pragma once

#include "gui/dialogs/dispatch/show_modal.hpp"

namespace ql::gui {

app::ModalAction connection_form_dialog(ModalContext& context, app::App& app, app::ConnectionForm& form);

// The body's rows; edits the form in place (no frame, no buttons).
void connection_form(ModalContext& context, app::ConnectionForm& form);

}  // namespace ql::gui
