// The parts of the pending-update actions that can be checked without starting anything.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ql::updater {

// The AppImage to start again: it must be an existing regular file (not a link), owned
// by this user and executable by them; anything else from the environment is refused.
[[nodiscard]] std::expected<std::filesystem::path, std::string> checked_relaunch_target(
    const std::filesystem::path& appimage);

// The PowerShell script that runs the installer and then the program when it succeeded.
[[nodiscard]] std::string msi_relaunch_script(const std::filesystem::path& package,
                                              const std::filesystem::path& exe);

// Standard Base64 of the text as UTF-16 little-endian, as "-EncodedCommand" wants it.
[[nodiscard]] std::string encode_powershell_command(std::string_view script);

// Removes this user's folders in `root` named with the staging prefix whose modification
// time is more than `max_age` before `now`.
void remove_stale_staging_dirs_in(const std::filesystem::path& root,
                                  std::chrono::system_clock::time_point now, std::chrono::seconds max_age);

}  // namespace ql::updater
