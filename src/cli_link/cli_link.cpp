/*
 * Puts a symbolic link to the running program into the user's ~/.local/bin and, if that folder is
 * missing from PATH, appends one line to the shell's start-up file. install_cli_link takes a
 * LinkSetup from current_setup and hands it to link_command, which does the work in a fixed order:
 * judge the target, create the folder, place the link, search PATH, then edit. A record file
 * carries state between runs: it is consulted before an edit and extended after a successful one.
 * Errors travel up as text and end as a logged warning.
 */
#include "cli_link/cli_link.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "updater/updater.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::cli_link {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "quietLighthouse::cli_link";
constexpr std::string_view COMMAND = "quietLighthouse";
constexpr std::string_view COMMENT = "# Added by quietLighthouse: the `quietLighthouse` command";

// Empty and "." parts are dropped, so "/home/u//.local/./bin/" gives "/", "home", "u", ".local",
// "bin". A ".." part is kept and no link is resolved, because the comparison is on the text of the
// path alone.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        if (!part.empty() && part != ".") {
            parts.push_back(part.string());
        }
    }
    return parts;
}

std::string trimmed(std::string_view text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// Inside double quotes a POSIX shell still expands $, ` and \; fish expands $ and \. Each
// such character (and the quote) gets a backslash, so a home folder cannot run code.
std::string escaped(std::string_view text, std::string_view special) {
    std::string out;
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string error_text(const std::error_code& ec) {
    return ec.message();
}

// Each recorded path on one line, with "\" and line feeds written as escapes.
std::string record_line(const fs::path& file) {
    std::string out;
    for (const char c : file.string()) {
        // The backslash needs its own escape: without it, a name holding a backslash followed by
        // "n" would give the same line as a name holding a line feed.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Reads what is left of `fd` and closes it.
std::optional<std::string> read_all(int fd, std::error_code& ec) {
    std::string content;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that arrives before any data is no failure, so the read is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // errno is copied before close, which may overwrite it.
            ec = std::error_code(errno, std::generic_category());
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::optional<std::string> read_text(const fs::path& path, std::error_code& ec) {
    // Unlike open_own_file, this follows symbolic links and checks no owner. It serves the edits
    // record, not the start-up files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    return read_all(fd, ec);
}

// A start-up file is edited only when it is a regular file of this user: never through a
// symbolic link (a .bashrc linked to a shared team file would change it for everyone), never
// a FIFO or device, never someone else's file.
constexpr std::string_view NOT_OURS = "not a regular file of this user, left unchanged";

// Opens a start-up file without following a link or blocking; `refused` is set (and -1
// returned) when it is not ours, else the errno of a failure is left in errno.
int open_own_file(const fs::path& path, int flags, bool& refused) {
    refused = false;
    // O_NONBLOCK keeps a read-only open of a FIFO without a writer from waiting for one. The mode
    // matters only when the caller passes O_CREAT, and the umask still reduces it.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        // ELOOP: the last component is a symbolic link; ENXIO: a FIFO nobody reads.
        refused = errno == ELOOP || errno == ENXIO;
        return -1;
    }
    // The checks use the open descriptor, not the path, so the file judged here is the very file
    // the caller reads or writes, even if the name is replaced in the meantime.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    // A directory opens for reading without error, so it is turned into EISDIR here. The caller
    // then reports "Is a directory" instead of the general refusal.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        refused = true;
        return -1;
    }
    return fd;
}

// No record, or one that cannot be read, counts as "not recorded", which is the normal state
// before the first edit.
bool recorded(const std::optional<fs::path>& record, const fs::path& file) {
    if (!record) {
        return false;
    }
    std::error_code ec;
    const auto content = read_text(*record, ec);
    if (!content) {
        return false;
    }
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
        // The path is compared in its escaped form, the form in which remember writes it.
        if (line == record_line(file)) {
            return true;
        }
    }
    return false;
}

void remember(const std::optional<fs::path>& record, const fs::path& file) {
    if (!record) {
        return;
    }
    std::error_code ec;
    std::string content = read_text(*record, ec).value_or("");
    // A last line without a line feed is closed first, or the new path would be glued to it and
    // neither would match again.
    if (!content.empty() && content.back() != '\n') {
        content += '\n';
    }
    content += record_line(file) + "\n";
    // The start-up file has already been changed at this point, so a failure to save the record is
    // logged and does not turn the run into an error.
    if (auto saved = base::write_atomic(*record, content); !saved) {
        base::log_warn(TARGET, "writing {}: {}", record->string(), saved.error());
    }
}

// Whole components are compared, so "/tmpfiles/x" does not lie in "/tmp", while "/tmp" lies in
// itself. The size test must come before std::equal, which would otherwise read past the end of a
// shorter inner path.
bool lies_in(const fs::path& path, const fs::path& folder) {
    const auto inner = components(path);
    const auto outer = components(folder);
    return path.is_absolute() == folder.is_absolute() && outer.size() <= inner.size() &&
           std::equal(outer.begin(), outer.end(), inner.begin());
}

// Why `entry` (the target or a folder above it) lets another user change what the link
// runs: it belongs to someone other than this user or root, or group or others may write it.
std::optional<std::string> foreign_entry(const fs::path& entry) {
    struct stat st {};
    // An entry that cannot be examined also yields a reason, so doubt leads to refusal.
    if (::lstat(entry.c_str(), &st) != 0) {
        return fmt::format("{}: {}", entry.string(), std::error_code(errno, std::generic_category()).message());
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return fmt::format("{} belongs to another user", entry.string());
    }
    // A symbolic link's own bits mean nothing; where it leads is checked on the resolved path.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fmt::format("{} can be written by other users", entry.string());
    }
    return std::nullopt;
}

// Why the link must not point at `target`; nothing when it may. Both the path as given and
// the path with its links resolved are walked up to the root.
std::optional<std::string> refused_target(const fs::path& target, const std::vector<fs::path>& temporary_folders) {
    std::error_code ec;
    // canonical runs only if absolute succeeded, so one error code serves both steps. canonical
    // needs an existing file, hence a missing target is refused here.
    const fs::path given = fs::absolute(target, ec).lexically_normal();
    const fs::path real = ec ? fs::path() : fs::canonical(given, ec);
    if (ec) {
        return fmt::format("{}: {}", target.string(), error_text(ec));
    }
    for (const fs::path& folder : temporary_folders) {
        std::error_code ignored;
        const fs::path resolved = fs::weakly_canonical(folder, ignored);
        // The folder is tried as written and with its links resolved, which matters where a
        // temporary folder is itself a link. If it cannot be resolved, only the last test is
        // skipped.
        if (lies_in(given, folder) || lies_in(real, folder) || (!ignored && lies_in(real, resolved))) {
            return fmt::format("{} lies in the temporary folder {}", target.string(), folder.string());
        }
    }
    // Both walks are needed: whoever controls a folder on the given path could redirect a link in
    // it, and whoever controls a folder on the real path could replace the program.
    for (const fs::path& path : {given, real}) {
        for (fs::path entry = path;; entry = entry.parent_path()) {
            if (auto why = foreign_entry(entry)) {
                return why;
            }
            // The root is its own parent, so the walk stops there, after the root itself has been
            // checked.
            if (entry == entry.parent_path()) {
                break;
            }
        }
    }
    return std::nullopt;
}

// Success means that nothing went wrong, not that the link now leads to the target: an ordinary
// file or a working link to another program is left in place and also returns success.
std::expected<void, std::string> place_link(const fs::path& link_folder, const fs::path& target) {
    const fs::path link = link_folder / COMMAND;
    auto fail = [&](const std::string& error) {
        return std::unexpected(fmt::format("linking {}: {}", link_folder.string(), error));
    };
    // The system calls take C strings and would cut the name at a NUL, creating a link other than
    // the one asked for.
    if (link.string().find('\0') != std::string::npos || target.string().find('\0') != std::string::npos) {
        return fail("file name contained an unexpected NUL byte");
    }
    std::error_code ec;
    // symlink_status looks at the link itself. A status that followed it would report a dangling
    // link as not found, and creating the new one would then fail on the existing name.
    const auto status = fs::symlink_status(link, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(error_text(ec));
    }
    if (status.type() == fs::file_type::not_found) {
        fs::create_symlink(target, link, ec);
        return ec ? fail(error_text(ec)) : std::expected<void, std::string>();
    }
    if (status.type() != fs::file_type::symlink) {
        return {};  // someone else's file: left alone
    }
    const fs::path points_to = fs::read_symlink(link, ec);
    if (ec) {
        return fail(error_text(ec));
    }
    if (same_path(points_to, target)) {
        return {};
    }
    // A relative link counts from the folder that holds it, not from the working folder of this
    // process.
    const fs::path resolved = points_to.is_absolute() ? points_to : link_folder / points_to;
    const bool dangling = !fs::exists(resolved, ec);
    const auto last = components(points_to);
    // The prefix also matches versioned names: "quietLighthouse-0.22.0.AppImage" counts as an
    // earlier copy and is replaced even though it still exists.
    const bool ours = !last.empty() && last.back().starts_with(COMMAND);
    if (!dangling && !ours) {
        return {};  // a link to another program: respected
    }
    // create_symlink fails on an existing name, so the old link has to go first.
    fs::remove(link, ec);
    if (ec) {
        return fail(error_text(ec));
    }
    fs::create_symlink(target, link, ec);
    return ec ? fail(error_text(ec)) : std::expected<void, std::string>();
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

// The name is the last component and is matched exactly: "/usr/bin/zsh" and "zsh" give .zshrc,
// while "sh" or "Bash" gives nothing. The ":$PATH" part is added after escaping because the shell
// has to expand that one.
std::optional<StartupEdit> startup_edit(std::string_view shell, const fs::path& home,
                                        const fs::path& link_folder) {
    const auto parts = components(fs::path(shell));
    const std::string name = parts.empty() ? std::string() : parts.back();
    if (name == "zsh" || name == "bash") {
        return StartupEdit{home / (name == "zsh" ? ".zshrc" : ".bashrc"),
                           "export PATH=\"" + escaped(link_folder.string(), "\\\"$`") + ":$PATH\""};
    }
    if (name == "fish") {
        return StartupEdit{home / ".config" / "fish" / "conf.d" / "quietLighthouse.fish",
                           "fish_add_path --global \"" + escaped(link_folder.string(), "\\\"$") + "\""};
    }
    return std::nullopt;
}

std::expected<LinkReport, std::string> link_command(const LinkSetup& setup) {
    LinkReport report;
    // Having no target is a quiet success with an empty report, whereas a target without a home
    // folder is an error.
    if (!setup.target) {
        return report;
    }
    if (!setup.home) {
        return std::unexpected(std::string("no home directory"));
    }
    report.link_folder = *setup.home / ".local" / "bin";
    // This comes before anything is created, so a refused target leaves the file system as it was.
    if (auto why = refused_target(*setup.target, setup.temporary_folders)) {
        return std::unexpected(fmt::format("not linking {}: {}", setup.target->string(), *why));
    }
    std::error_code ec;
    fs::create_directories(report.link_folder, ec);
    if (ec) {
        return std::unexpected(fmt::format("creating {}: {}", report.link_folder.string(), error_text(ec)));
    }
    if (auto linked = place_link(report.link_folder, *setup.target); !linked) {
        return std::unexpected(std::move(linked.error()));
    }

    // Walks the colon-separated entries: for "/usr/bin:/bin" the first pass takes "/usr/bin" and
    // the second finds no colon, takes the rest and ends the loop. Empty entries are skipped, and
    // a match returns before any start-up file is opened.
    std::string_view rest = setup.search_path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty() && same_path(fs::path(entry), report.link_folder)) {
            return report;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }

    if (!setup.shell) {
        return report;
    }
    const auto edit = startup_edit(*setup.shell, *setup.home, report.link_folder);
    if (!edit) {
        return report;
    }
    // A file this program has edited once is never edited again, whatever it holds now.
    if (recorded(setup.edits_record, edit->file)) {
        return report;
    }
    auto fail = [&](const std::string& error) {
        return std::unexpected(fmt::format("updating {}: {}", edit->file.string(), error));
    };
    std::string content;
    bool refused = false;
    // A missing file is no failure: content stays empty and the append further down creates it. In
    // the other branches errno still holds the value left by open_own_file, so no call may come
    // between.
    if (const int fd = open_own_file(edit->file, O_RDONLY, refused); fd >= 0) {
        if (auto read = read_all(fd, ec)) {
            content = std::move(*read);
        } else {
            return fail(error_text(ec));
        }
    } else if (refused) {
        return fail(std::string(NOT_OURS));
    } else if (errno != ENOENT) {
        return fail(std::error_code(errno, std::generic_category()).message());
    }
    if (!base::is_valid_utf8(content)) {
        return fail("stream did not contain valid UTF-8");
    }
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        // A trimmed line must equal the whole edit line. Indented copies count as present, but
        // "export PATH=$HOME/.local/bin:$PATH" does not. Nothing is recorded on this return.
        if (trimmed(line) == edit->line) {
            return report;
        }
    }

    fs::create_directories(edit->file.parent_path(), ec);
    if (ec) {
        return fail(error_text(ec));
    }
    // "alias x=y" without a final line feed gets one first, so the block cannot join that line.
    // The format then adds a blank line in either case.
    const std::string separator = !content.empty() && content.back() != '\n' ? "\n" : "";
    const std::string block = fmt::format("{}\n{}\n{}\n", separator, COMMENT, edit->line);
    // The file is opened and checked anew, since the name may lead elsewhere by now. O_APPEND puts
    // the block at the end even if the file has grown since it was read.
    const int fd = open_own_file(edit->file, O_WRONLY | O_APPEND | O_CREAT, refused);
    if (fd < 0) {
        return fail(refused ? std::string(NOT_OURS) : std::error_code(errno, std::generic_category()).message());
    }
    const ssize_t written = ::write(fd, block.data(), block.size());
    // close may change errno, so the value left by write is kept. A short write counts as a
    // failure too, with EIO standing in when errno holds nothing.
    const int write_errno = errno;
    if (::close(fd) != 0 || written != static_cast<ssize_t>(block.size())) {
        const int err = written < 0 ? write_errno : (errno != 0 ? errno : EIO);
        return fail(std::error_code(err, std::generic_category()).message());
    }
    // Recorded only after the write and close succeeded, so a failed edit is tried again on the
    // next run.
    remember(setup.edits_record, edit->file);
    report.edited = edit->file;
    return report;
}

LinkSetup current_setup() {
    LinkSetup setup;
    // An AppImage's own path is preferred to the executable. If the executable's links cannot be
    // resolved, its path is used as it stands.
    if (auto appimage = updater::appimage_path()) {
        setup.target = std::move(*appimage);
    } else if (auto exe = updater::current_exe()) {
        std::error_code ec;
        auto resolved = fs::canonical(*exe, ec);
        setup.target = ec ? *exe : resolved;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        setup.home = fs::path(home);
    } else {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf may return -1 when it knows no limit, hence the fixed size. The strings in entry
        // point into buffer, so pw_dir has to be copied while buffer is alive.
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && *found->pw_dir != '\0') {
            setup.home = fs::path(found->pw_dir);
        }
    }
    if (const char* shell = std::getenv("SHELL"); shell != nullptr && base::is_valid_utf8(shell)) {
        setup.shell = shell;
    }
    if (const char* path = std::getenv("PATH"); path != nullptr && base::is_valid_utf8(path)) {
        setup.search_path = path;
    }
    if (auto dir = base::config_dir()) {
        setup.edits_record = *dir / "cli_link_edits";
    }
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        setup.temporary_folders.emplace_back(tmp);
    }
    for (const char* shared : {"/tmp", "/var/tmp", "/dev/shm"}) {
        setup.temporary_folders.emplace_back(shared);
    }
    return setup;
}

void install_cli_link() {
    auto report = link_command(current_setup());
    if (!report) {
        base::log_warn(TARGET, "could not put `{}` on the PATH: {}", COMMAND, report.error());
        return;
    }
    if (report->edited) {
        base::log_info(TARGET, "added {} to the PATH in {}", report->link_folder.string(),
                       report->edited->string());
        const std::string notice =
            fmt::format("quietLighthouse: added {} to your PATH in {}; open a new shell to use `{}`.\n",
                        report->link_folder.string(), report->edited->string(), COMMAND);
        // The notice is written in one call, so output from other threads through stderr cannot
        // land in the middle of it.
        std::fwrite(notice.data(), 1, notice.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace ql::cli_link
