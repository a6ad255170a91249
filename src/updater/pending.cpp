/*
 * Carries out what an update left to do when the program ends, and clears old staging folders.
 * apply_pending_update picks the action from the variant: it starts the program again, runs the
 * MSI installer, or hands both to a PowerShell script passed in encoded form. The actions go
 * through spawn_detached, so a returned error means that the start failed, not that the started
 * program did. The cleanup is separate and works on entries of one open folder, skipping what it
 * cannot examine or remove.
 */
#include "updater/pending.hpp"

#include "base/log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "updater/staging.hpp"
#include "updater/updater.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::updater {

namespace {

constexpr std::string_view TARGET = "quietLighthouse::updater";

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Merges several lambdas into one object with all their call operators, so that std::visit selects
// one by the variant's alternative. An alternative that no lambda accepts stops the build.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// Starts `program` with `args` (argv[0] included), standard streams on the null device,
// in a session of its own; nothing waits for it.
std::expected<void, std::string> spawn_detached(const std::string& program, std::vector<std::string> args,
                                                bool search_path) {
    base::SpawnRequest request;
    request.argv = std::move(args);
    request.program = program;
    // When set, a bare name such as "msiexec" is looked up on the search path; a relaunch passes a
    // full path and leaves it off.
    request.search_path = search_path;
    request.new_session = true;
    if (auto spawned = base::spawn_child(request); !spawned) {
        return std::unexpected(errno_text(spawned.error()));
    }
    return {};
}

std::expected<void, std::string> launch_msi_installer(const std::filesystem::path& package) {
    return spawn_detached("msiexec", {"msiexec", "/i", package.string(), "/passive"}, true);
}

// Inside a single-quoted PowerShell string a quote is written twice: o'neil becomes o''neil.
// Nothing else is special there, so `$` and backslashes stay as they are. The caller adds the
// outer quotes.
std::string powershell_quoted(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out;
}

}  // namespace

std::expected<std::filesystem::path, std::string> checked_relaunch_target(
    const std::filesystem::path& appimage) {
    struct stat st {};
    // lstat does not follow links, so a link to a valid program is seen as a link and fails the
    // regular-file test below.
    if (::lstat(appimage.c_str(), &st) != 0) {
        return std::unexpected(fmt::format("APPIMAGE {}: {}", appimage.string(), errno_text(errno)));
    }
    // Testing the owner's execute bit is enough, because the condition before it has established
    // that the owner is this user.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & S_IXUSR) == 0) {
        return std::unexpected(
            fmt::format("APPIMAGE {} is not an executable file of this user", appimage.string()));
    }
    return appimage;
}

std::string msi_relaunch_script(const std::filesystem::path& package, const std::filesystem::path& exe) {
    // The package gets two layers of quotes. PowerShell strips the single ones, and the double
    // ones remain in the command line that Start-Process builds by joining its arguments with
    // spaces, so "C:\a b.msi" reaches msiexec as one argument.
    const std::string quoted_package = fmt::format("'\"{}\"'", powershell_quoted(package.string()));
    const std::string quoted_exe = fmt::format("''{}''", powershell_quoted(exe.string()));
    // -Wait and -PassThru together make the exit code available in `$p`. The doubled braces are
    // fmt's escape for single ones.
    return fmt::format(
        "$p = Start-Process -FilePath 'msiexec.exe' -ArgumentList '/i',{},'/passive' -Wait -PassThru\n"
        "# 3010: success, reboot required\n"
        "if ($p.ExitCode -eq 0 -or $p.ExitCode -eq 3010) {{ Start-Process -FilePath {} }}\n",
        quoted_package, quoted_exe);
}

std::string encode_powershell_command(std::string_view script) {
    // The script is ours and ASCII or UTF-8; each code point becomes UTF-16LE.
    std::string utf16;
    // The lead byte gives the sequence's length, and the bounds tests keep the continuation bytes
    // inside the script. For é, the bytes C3 A9 give (3 << 6) | 0x29 = 0xE9.
    for (std::size_t i = 0; i < script.size();) {
        const auto c = static_cast<unsigned char>(script[i]);
        char32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xF0 && i + 3 < script.size()) {
            cp = ((c & 0x07U) << 18) | ((script[i + 1] & 0x3FU) << 12) | ((script[i + 2] & 0x3FU) << 6) |
                 (script[i + 3] & 0x3FU);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < script.size()) {
            cp = ((c & 0x0FU) << 12) | ((script[i + 1] & 0x3FU) << 6) | (script[i + 2] & 0x3FU);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < script.size()) {
            cp = ((c & 0x1FU) << 6) | (script[i + 1] & 0x3FU);
            len = 2;
        }
        i += len;
        // Low byte first: 0x20AC is stored as AC 20.
        auto unit = [&utf16](char16_t u) {
            utf16 += static_cast<char>(u & 0xFF);
            utf16 += static_cast<char>(u >> 8);
        };
        // Code points above 0xFFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
        // upper ten bits give D83D, its lower ten DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
            unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(cp));
        }
    }
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero. Two bytes need 4 + 1 = 5; the returned count of 4 leaves the zero out, and
    // the resize drops it.
    std::string out(4 * ((utf16.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(utf16.data()), static_cast<int>(utf16.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::expected<void, std::string> apply_pending_update(const PendingUpdate& update) {
    return std::visit(
        Overloaded{
            [](const pending_update::Relaunch&) -> std::expected<void, std::string> {
                std::filesystem::path target;
                if (auto appimage = appimage_path()) {
                    auto checked = checked_relaunch_target(*appimage);
                    // A refused AppImage ends the action; it does not fall back to the current
                    // executable.
                    if (!checked) {
                        return std::unexpected(std::move(checked.error()));
                    }
                    target = std::move(*checked);
                } else {
                    auto exe = current_exe();
                    if (!exe) {
                        return std::unexpected(std::move(exe.error()));
                    }
                    target = std::move(*exe);
                }
                return spawn_detached(target.string(), {target.string()}, false);
            },
            [](const pending_update::RunMsi& u) { return launch_msi_installer(u.path); },
            [](const pending_update::RunMsiThenRelaunch& u) -> std::expected<void, std::string> {
                // Looked up before anything is started, so a failure here means that the installer
                // has not run either.
                auto exe = current_exe();
                if (!exe) {
                    return std::unexpected(std::move(exe.error()));
                }
                const char* root = std::getenv("SystemRoot");
                const std::filesystem::path system_root = root != nullptr ? root : "C:\\Windows";
                const auto installed = system_root / "System32\\WindowsPowerShell\\v1.0\\powershell.exe";
                // The error_code overload does not throw. If the check fails for whatever reason,
                // the bare name is used and found through the search path.
                std::error_code ec;
                const std::string interpreter =
                    std::filesystem::is_regular_file(installed, ec) ? installed.string() : "powershell.exe";
                auto started = spawn_detached(
                    interpreter,
                    {interpreter, "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                     "-EncodedCommand", encode_powershell_command(msi_relaunch_script(u.path, *exe))},
                    true);
                // Success means that PowerShell was started. If it was not, the update is still
                // installed, without the relaunch.
                if (started) {
                    return started;
                }
                base::log_warn(TARGET, "relaunch script failed to start ({}), installing only",
                               started.error());
                return launch_msi_installer(u.path);
            },
        },
        update);
}

void remove_stale_staging_dirs_in(const std::filesystem::path& root,
                                  std::chrono::system_clock::time_point now, std::chrono::seconds max_age) {
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A root that is missing or cannot be read leaves nothing to clean and is not treated as an
    // error.
    if (root_fd < 0) {
        return;
    }
    // On success the stream owns the descriptor and closedir releases it, so `root_fd` stays
    // usable throughout the loop. On failure it is still ours to close.
    DIR* listing = ::fdopendir(root_fd);
    if (listing == nullptr) {
        ::close(root_fd);
        return;
    }
    const uid_t me = ::getuid();
    // Ages are compared in whole seconds. With now at 1,800,000,000 and a limit of 86,400, a
    // folder from 1,799,913,600 is exactly at the limit and stays; one second older and it goes. A
    // time in the future is skipped.
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(STAGING_PREFIX)) {
            continue;
        }
        struct stat st {};
        // The entry is looked up relative to the open folder and without following links, so a
        // link to a folder does not count as a folder.
        if (::fstatat(root_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        // The temporary folder is shared: only this user's own folders are touched.
        if (!S_ISDIR(st.st_mode) || st.st_uid != me || st.st_mtim.tv_sec > now_s ||
            now_s - st.st_mtim.tv_sec <= max_age.count()) {
            continue;
        }
        // File names can hold arbitrary bytes, so the logged path is made valid UTF-8. The removal
        // uses the raw name.
        const auto path = (root / base::utf8_lossy(name)).string();
        if (auto removed = remove_tree_at(root_fd, entry->d_name); removed) {
            base::log_debug(TARGET, "removed stale {}", path);
        } else {
            base::log_debug(TARGET, "removing stale {}: {}", path, removed.error());
        }
    }
    ::closedir(listing);
}

void remove_stale_staging_dirs() {
    // 86,400 seconds are one day, long enough that a package staged by a recent update is still
    // there for its installer.
    remove_stale_staging_dirs_in(temp_root(), std::chrono::system_clock::now(), std::chrono::seconds(86'400));
}

}  // namespace ql::updater
