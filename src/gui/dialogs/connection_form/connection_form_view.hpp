// The connection form dialog: its frame (Tester, Enregistrer, status line) and its body of
// rows per engine, sign-in method and TLS choice.
#pragma once

#include "gui/dialogs/connection_form/connection_form.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ql::gui::dialogs {

// What the form shows of the rest of the window: the browser sign-in its running test
// waits for (connection, address), and the statements of the edited connection's open
// transaction.
struct ConnectionFormShown {
    std::optional<std::pair<std::string, std::string>> sign_in;
    std::uint64_t open_statements = 0;
};

// The form's buttons as its answer carries them.
inline constexpr int FORM_SAVE = 0;
inline constexpr int FORM_TEST = 1;
inline constexpr int FORM_CANCEL_SIGN_IN = 2;

// Draws the dialog; answers a form button, FRAME_CANCEL or FRAME_NOTHING.
int connection_form_dialog(ModalContext& context, ConnectionForm& form, const ConnectionFormShown& shown);

// The body's rows; edits the form in place (no frame, no buttons).
void connection_form(ModalContext& context, ConnectionForm& form);

}  // namespace ql::gui::dialogs
