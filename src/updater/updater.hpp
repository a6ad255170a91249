// Self-update: the release check against the release site's manifest, the verified
// download that replaces the running program, the pending action carried out after the
// window closes, and the clean-up of leftover staging folders.
#pragma once

#include "engine/config/persisted.hpp"
#include "updater/semver.hpp"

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

// The prefix of every temporary file and staging folder of the updater.
inline constexpr std::string_view STAGING_PREFIX = "quietLighthouse-update";

using engine::config::Manifest;
using engine::config::ManifestAsset;

// How the running program was installed, and so which release file fits it.
enum class InstallKind { Executable, Msi, AppImage };

// A newer release found by check_for_update.
struct ReleaseInfo {
    SemVer version;
    std::string page_url;
    std::string notes;
    ManifestAsset asset;
    InstallKind kind = InstallKind::Executable;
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

// Nothing when no newer release is published, the release otherwise, or the failure
// text. Blocks for up to 30 seconds.
[[nodiscard]] std::expected<std::optional<ReleaseInfo>, std::string> check_for_update();

// The release check on a manifest already read (the steps after the download).
[[nodiscard]] std::expected<std::optional<ReleaseInfo>, std::string> release_from_manifest(
    std::string_view body, InstallKind kind);

// True when `skipped` (a leading "v" allowed) names exactly the release's version.
[[nodiscard]] bool is_skipped_version(const ReleaseInfo& release, const std::optional<std::string>& skipped);

// The AppImage file the program was started from, when it runs from one.
[[nodiscard]] std::optional<std::filesystem::path> appimage_path();

// "last_update_check" beside "config.toml"; nothing when there is no configuration folder.
[[nodiscard]] std::optional<std::filesystem::path> last_update_check_path();

// The running executable as the system reports it; after the file was replaced, its path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_exe();

// The text of the /proc/self/exe link without the " (deleted)" mark of a replaced file.
[[nodiscard]] std::filesystem::path exe_path_from_link(const std::string& text);

// Downloads, verifies and puts the release in place of the running program.
[[nodiscard]] std::expected<InstallOutcome, std::string> download_and_install(const ReleaseInfo& release);

// Starts the pending action (detached); the error is the system's text.
[[nodiscard]] std::expected<void, std::string> apply_pending_update(const PendingUpdate& update);

// Deletes this user's staging folders older than a day; never fails.
void remove_stale_staging_dirs();

}  // namespace ql::updater
