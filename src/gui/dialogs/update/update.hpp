// The update dialog, the update banner and the status bar's version link and update
// widget, all drawn from the application's update status.
#pragma once

#include "gui/app/app.hpp"
#include "gui/app/modal.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"
#include "gui/widgets/ui.hpp"

#include <string>

namespace ql::gui::dialogs {

// The dialog's arm of the dialog layer: its action for this frame.
[[nodiscard]] app::ModalAction show_update_dialog(ModalContext& context, const app::UpdateStatus& status);

// The banner row while a release is available or installed; its buttons act on `app`.
void update_banner(widgets::Ui& ui, app::App& app, const updater::ReleaseInfo& release);

// The hover text of the status bar's version link.
[[nodiscard]] std::string version_hover_text(const app::UpdateStatus& status);
// The version link and the update widget; true when one of them was clicked.
bool status_bar_update(widgets::Ui& ui, const app::UpdateStatus& status);

}  // namespace ql::gui::dialogs
