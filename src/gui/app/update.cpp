/*
 * Carries the user's side of an update: a choice made in the dialog or the banner changes the
 * update status, starts the install thread or records what to do at exit. An installation goes
 * from Available to Downloading here; the thread then sends one InstallEnded on the update channel
 * and wakes the window, so that the end is taken in on the interface side. The thread works on its
 * own copies of the installer, release, sender and waker and never touches App. Restarting and
 * postponing install nothing themselves: they plan the work for the close.
 */
#include "gui/app/update.hpp"

#include <fmt/format.h>

#include <thread>

namespace ql::gui::app {

std::expected<std::optional<std::filesystem::path>, std::string> install_release(const updater::ReleaseInfo& release) {
    auto outcome = updater::download_and_install(release);
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    // Only a staged MSI leaves something to run at exit, so only it yields a path. The empty
    // optional below is still a success: callers tell a failure by the expected, not by the
    // missing path.
    if (const auto* staged = std::get_if<updater::install_outcome::MsiStaged>(&*outcome)) {
        return std::optional<std::filesystem::path>(staged->path);
    }
    return std::optional<std::filesystem::path>();
}

void update_install_thread(const ReleaseInstaller& install, const updater::ReleaseInfo& release,
                           base::Channel<ReleaseCheck>::Sender sender, const worker::Waker& waker) {
    std::expected<std::optional<std::filesystem::path>, std::string> result;
    try {
        result = install(release);
    } catch (const std::exception& e) {
        // The dialog would otherwise show the download for ever.
        result = std::unexpected(std::string(e.what()));
    }
    // Sent before the wake: a frame woken first could find the channel empty and leave the dialog
    // on the download until the next input.
    sender.send(release_check::InstallEnded{std::move(result)});
    if (waker) {
        waker();
    }
}

void open_update_dialog(App& app) {
    auto& status = app.update.status;
    if (std::holds_alternative<update_status::Idle>(status) || std::holds_alternative<update_status::UpToDate>(status) ||
        std::holds_alternative<update_status::Failed>(status)) {
        app.start_release_check(true, std::nullopt);
    }
    app.modal = UpdateDialog{};
}

namespace {

void start_install(App& app) {
    const auto* available = std::get_if<update_status::Available>(&app.update.status);
    if (available == nullptr) {
        return;
    }
    // Copied first because `available` points into the status variant, and the next assignment
    // destroys the release it refers to.
    updater::ReleaseInfo release = available->release;
    app.update.status = update_status::Downloading{release};
    // Detached: the download goes on after the dialog closes and must not hold the close.
    std::thread([install = app.update.install, release = std::move(release), sender = app.update.channel.sender(),
                 waker = app.update.waker] { update_install_thread(install, release, sender, waker); })
        .detach();
}

void skip_version(App& app) {
    // As in start_install, the guard refuses every state but Available, and the version text is
    // taken before the status that holds it is replaced.
    const auto* available = std::get_if<update_status::Available>(&app.update.status);
    if (available == nullptr) {
        return;
    }
    const std::string version = updater::semver_text(available->release.version);
    app.update.status = update_status::Idle{};
    app.update.banner_dismissed = false;
    app.set_status(fmt::format("La version {} ne sera plus proposée", version), StatusKind::Info);
    app.config.skipped_version = version;
    app.save_config_with_status();
}

}  // namespace

ModalKeep apply_update_choice(App& app, std::uint8_t choice) {
    switch (choice) {
        case update_choice::Install:
            start_install(app);
            return ModalKeep::Keep;
        case update_choice::SkipVersion:
            skip_version(app);
            return ModalKeep::Close;
        case update_choice::RestartNow:
            restart_for_update(app);
            return ModalKeep::Close;
        case update_choice::Retry:
            app.start_release_check(true, std::nullopt);
            return ModalKeep::Keep;
        // A code not listed above postpones, the one outcome that neither installs, skips nor
        // restarts.
        default:
            postpone_update(app);
            return ModalKeep::Close;
    }
}

void downgrade_exit_plan(UpdateState& update) {
    if (!update.exit_plan) {
        return;
    }
    if (std::holds_alternative<updater::pending_update::Relaunch>(*update.exit_plan)) {
        update.exit_plan.reset();
    } else if (const auto* then = std::get_if<updater::pending_update::RunMsiThenRelaunch>(&*update.exit_plan)) {
        // The staged installer must still run, so its path is kept: RunMsiThenRelaunch with path p
        // becomes RunMsi with p. The new value copies the path before the assignment ends the old
        // one.
        update.exit_plan = updater::pending_update::RunMsi{then->path};
    }
}

// The pointer leads into the status variant and is good only until the status is next assigned.
const updater::ReleaseInfo* update_banner_release(const App& app) {
    if (app.update.banner_dismissed || (app.modal && std::holds_alternative<UpdateDialog>(*app.modal))) {
        return nullptr;
    }
    if (const auto* available = std::get_if<update_status::Available>(&app.update.status)) {
        return &available->release;
    }
    if (const auto* installed = std::get_if<update_status::Installed>(&app.update.status)) {
        return &installed->release;
    }
    return nullptr;
}

void restart_for_update(App& app) {
    plan_update_relaunch(app.update);
    app.close_window_requested = true;
}

// In other states nothing changes: closing the dialog during Downloading leaves the banner free to
// appear once the update is installed.
void postpone_update(App& app) {
    if (std::holds_alternative<update_status::Installed>(app.update.status)) {
        app.update.banner_dismissed = true;
        plan_update_on_exit(app.update);
    } else if (std::holds_alternative<update_status::Available>(app.update.status)) {
        app.update.banner_dismissed = true;
    }
}

}  // namespace ql::gui::app
