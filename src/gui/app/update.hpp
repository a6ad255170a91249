// What the user does about a newer release: the update dialog's choices, the banner's
// buttons, the installation on its own thread and the exit plan that a cancelled quit
// takes back.
#pragma once

#include "gui/app/app.hpp"

#include <cstdint>
#include <optional>

namespace ql::gui::app {

// The install thread's body: one message, then a repaint.
void update_install_thread(const ReleaseInstaller& install, const updater::ReleaseInfo& release,
                           base::Channel<ReleaseCheck>::Sender sender, const worker::Waker& waker);

// Opens the update dialog in place of any open one; from idle, up to date or failed a
// manual check starts first, so the dialog opens on the search.
void open_update_dialog(App& app);

// Carries out the dialog's choice (`update_choice` codes); says whether it stays open.
ModalKeep apply_update_choice(App& app, std::uint8_t choice);

// A quit that was cancelled does not relaunch: `Relaunch` is dropped and
// `RunMsiThenRelaunch` becomes `RunMsi`.
void downgrade_exit_plan(UpdateState& update);

// The release the banner speaks of: while available or installed, not dismissed, and the
// update dialog not open.
[[nodiscard]] const updater::ReleaseInfo* update_banner_release(const App& app);
// The banner's and the dialog's restart: relaunch after the close, whose usual checks
// still run.
void restart_for_update(App& app);
// "Plus tard": the banner hides; an installed update is applied when the window closes.
void postpone_update(App& app);

}  // namespace ql::gui::app
