// Self-update: the release check, the install in place of the running program, the
// pending action carried out after the window closes, and the clean-up of staging folders.
// For now only the shapes are real: every operation that would reach the network or
// replace files reports that it is not built yet.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ql::updater {

// The running version: printed by the command line and compared with releases.
inline constexpr std::string_view VERSION = "0.23.0";

// A newer release found by check_for_update.
struct ReleaseInfo {
    std::string version;  // semantic version, without a leading "v"
};

namespace install_outcome {
struct Replaced {};
struct MsiStaged {
    std::filesystem::path path;
};
}  // namespace install_outcome
using InstallOutcome = std::variant<install_outcome::Replaced, install_outcome::MsiStaged>;

namespace pending_update {
struct Relaunch {};
struct RunMsi {
    std::filesystem::path path;
};
struct RunMsiThenRelaunch {
    std::filesystem::path path;
};
}  // namespace pending_update
// What to do once the window has closed after an update was installed.
using PendingUpdate =
    std::variant<pending_update::Relaunch, pending_update::RunMsi, pending_update::RunMsiThenRelaunch>;

// The variant name, with the path for the installer variants: `RunMsi("/tmp/x.msi")`.
[[nodiscard]] std::string pending_update_name(const PendingUpdate& update);

// The one object the window application and main share: the window may put an update
// in it while open; main takes it once after the window's loop has ended.
class PendingUpdateSlot {
public:
    void put(PendingUpdate update) {
        std::lock_guard lock(mutex_);
        value_ = std::move(update);
    }
    // Takes the content, leaving the slot empty.
    [[nodiscard]] std::optional<PendingUpdate> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<PendingUpdate> value_;
};

// Nothing when no newer release is published, the release otherwise, or the failure text.
[[nodiscard]] std::expected<std::optional<ReleaseInfo>, std::string> check_for_update();

// Downloads, verifies and puts the release in place of the running program.
[[nodiscard]] std::expected<InstallOutcome, std::string> download_and_install(const ReleaseInfo& release);

// Starts the pending action (detached); the error is the system's text.
[[nodiscard]] std::expected<void, std::string> apply_pending_update(const PendingUpdate& update);

// Deletes leftover staging folders of earlier updates; never fails.
void remove_stale_staging_dirs();

}  // namespace ql::updater
