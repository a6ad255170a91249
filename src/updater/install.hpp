// The steps of download_and_install, each on explicit paths so that they can be run on
// copies instead of the running program.
#pragma once

#include "updater/http.hpp"
#include "updater/updater.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ql::updater {

// The asset's body, only when its digest matches the manifest's.
[[nodiscard]] std::expected<std::string, std::string> download_verified(const ManifestAsset& asset,
                                                                        const HttpLimits& limits);

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Puts `body` at `exe` through a private file in its folder (or a staging folder when the
// folder will not take one), checked and made executable before the rename.
[[nodiscard]] std::expected<void, std::string> install_executable(std::string_view body,
                                                                  const std::filesystem::path& exe);

// Puts `body` in place of the AppImage the program runs from.
[[nodiscard]] std::expected<void, std::string> install_appimage(std::string_view body);

}  // namespace ql::updater
