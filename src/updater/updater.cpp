/*
 * Decides whether a newer release exists for this installation, and finds the paths the updater
 * depends on. check_for_update downloads the manifest, works out whether the program runs from an
 * AppImage, and passes both to release_from_manifest, which needs no network. The result has three
 * forms: an error, no value when nothing newer is published, or the release with its matching
 * asset. A found release can then be held against a skipped version text with is_skipped_version.
 */
#include "updater/updater.hpp"

#include "base/text.hpp"
#include "engine/config/config.hpp"
#include "updater/http.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace ql::updater {

namespace {

// Joins several lambdas into one callable for std::visit; a variant type that no lambda accepts
// fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

constexpr std::string_view EXECUTABLE_ASSET = "quietLighthouse-linux-x64";
constexpr std::string_view APPIMAGE_ASSET = "quietLighthouse-linux-x64.AppImage";

// The path's leading components are all those of `dir`.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
    // Whole components are compared, not characters, so "/tmp/ab" is not inside "/tmp/a". A path
    // equal to `dir` counts as inside, and links are not resolved.
    auto p = path.begin();
    for (const auto& part : dir) {
        if (part.empty()) {
            continue;  // a trailing separator
        }
        if (p == path.end() || *p != part) {
            return false;
        }
        ++p;
    }
    return true;
}

}  // namespace

std::string pending_update_name(const PendingUpdate& update) {
    return std::visit(
        Overloaded{
            [](const pending_update::Relaunch&) { return std::string("Relaunch"); },
            [](const pending_update::RunMsi& u) { return fmt::format("RunMsi(\"{}\")", u.path.string()); },
            [](const pending_update::RunMsiThenRelaunch& u) {
                return fmt::format("RunMsiThenRelaunch(\"{}\")", u.path.string());
            },
        },
        update);
}

std::filesystem::path exe_path_from_link(const std::string& text) {
    // Once an update has been renamed over the program, the system names the running
    // file "<path> (deleted)"; the path itself holds the new version.
    constexpr std::string_view DELETED = " (deleted)";
    std::error_code ec;
    // The mark is dropped only if no file has that full name, so a program really called "x
    // (deleted)" keeps its name. If the test itself fails, exists returns false and the mark is
    // dropped.
    if (text.ends_with(DELETED) && !std::filesystem::exists(text, ec)) {
        return text.substr(0, text.size() - DELETED.size());
    }
    return text;
}

std::expected<std::filesystem::path, std::string> current_exe() {
    std::error_code ec;
    // The link text can be read even after the file was replaced, when resolving the path would
    // fail.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected(ec.message());
    }
    return exe_path_from_link(path.string());
}

std::optional<std::filesystem::path> appimage_path() {
    auto exe = current_exe();
    if (!exe) {
        return std::nullopt;
    }
    const char* appimage = std::getenv("APPIMAGE");
    const char* appdir = std::getenv("APPDIR");
    if (appimage == nullptr || appdir == nullptr || *appdir == '\0' || *appimage == '\0') {
        return std::nullopt;
    }
    // Child processes inherit both variables, so a plain executable started from some AppImage can
    // see them too; only a program that lies in APPDIR counts.
    if (!lies_inside(*exe, appdir)) {
        return std::nullopt;
    }
    return std::filesystem::path(appimage);
}

std::optional<std::filesystem::path> last_update_check_path() {
    auto path = engine::config::config_file_path();
    if (!path) {
        return std::nullopt;
    }
    return path->replace_filename("last_update_check");
}

std::expected<std::optional<ReleaseInfo>, std::string> release_from_manifest(std::string_view body,
                                                                             InstallKind kind) {
    const std::string_view wanted = kind == InstallKind::AppImage ? APPIMAGE_ASSET : EXECUTABLE_ASSET;
    auto manifest = engine::config::manifest_from_json(body);
    if (!manifest) {
        return std::unexpected(fmt::format("parsing release manifest: {}", manifest.error()));
    }
    auto running = parse_semver(VERSION);
    if (!running) {
        return std::unexpected(fmt::format("bad running version {}: {}", VERSION, running.error()));
    }
    auto release = parse_semver(strip_leading_v(manifest->version));
    if (!release) {
        return std::unexpected(fmt::format("bad release version {}: {}", manifest->version, release.error()));
    }
    // Equal and older releases end here, before the asset search, so a missing asset matters only
    // for a newer one. Against a running 0.23.0, 0.23.0+build.7 compares as 0 and 0.24.0-rc.1 as
    // 1.
    if (compare_precedence(*release, *running) <= 0) {
        return std::nullopt;
    }
    for (const auto& asset : manifest->assets) {
        if (asset.name == wanted) {
            // `release` is moved from only on the way out, so the error text after the loop can
            // still use it.
            return ReleaseInfo{std::move(*release), std::move(manifest->page_url), std::move(manifest->notes),
                               asset, kind};
        }
    }
    return std::unexpected(fmt::format("release v{} has no asset {}", semver_text(*release), wanted));
}

std::expected<std::optional<ReleaseInfo>, std::string> check_for_update() {
    const std::string url = manifest_url();
    HttpLimits limits;
    limits.connect = std::chrono::seconds(10);
    limits.total = std::chrono::seconds(30);
    limits.max_body = 10'485'760;
    auto body = http_get(url, limits);
    if (!body) {
        if (body.error().stage == HttpFailure::Stage::Request) {
            return std::unexpected(fmt::format("request to {} failed: {}", url, body.error().message));
        }
        return std::unexpected(fmt::format("reading release manifest: {}", body.error().message));
    }
    if (!base::is_valid_utf8(*body)) {
        return std::unexpected(std::string("reading release manifest: stream did not contain valid UTF-8"));
    }
    // When the executable's path cannot be read, appimage_path gives nothing and the program
    // counts as a plain executable.
    const InstallKind kind = appimage_path() ? InstallKind::AppImage : InstallKind::Executable;
    return release_from_manifest(*body, kind);
}

bool is_skipped_version(const ReleaseInfo& release, const std::optional<std::string>& skipped) {
    if (!skipped) {
        return false;
    }
    auto version = parse_semver(strip_leading_v(*skipped));
    // Unlike the release check, this compares build metadata too: "v0.24.0" skips 0.24.0 but not
    // 0.24.0+build.1. Text that does not parse skips nothing.
    return version && *version == release.version;
}

}  // namespace ql::updater
