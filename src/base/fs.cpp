// Folder and file creation with owner-only modes: the folder holds connection settings
// and history, so nothing it creates is readable by other users.
#include "base/fs.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::base {

namespace {

namespace stdfs = std::filesystem;

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;
// The last attempt returns without sleeping, so 21 attempts mean at most 20 pauses of 10 ms, about
// 200 ms of waiting on the calling thread.
constexpr int RENAME_ATTEMPTS = 21;
constexpr auto RENAME_PAUSE = std::chrono::milliseconds(10);
constexpr int TEMP_NAME_ATTEMPTS = 100;

std::string error_text(int err) {
    return std::generic_category().message(err);
}

// The variable's value when it is set and not empty.
std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// Looks up the home folder of the real user ID. The strings in the entry point into the local
// buffer, so the path is copied out before returning. A failed look-up, a missing entry and an
// empty path all give nullopt.
std::optional<std::string> password_db_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no suggested size, hence the 16384 fallback. ERANGE then
    // doubles the buffer, 16384 to 32768 and so on, until it has reached 1 MiB.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
            return std::nullopt;
        }
        return std::string(found->pw_dir);
    }
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool is_folder(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with owner-only mode for every folder it creates; returns 0 or an errno.
int make_folders(stdfs::path path) {
    if (!path.empty() && !path.has_filename()) {
        path = path.parent_path();  // drop a trailing separator
    }
    if (path.empty()) {
        return 0;
    }
    // The deepest folder is tried first and parents are made only on ENOENT. For /a/b/c where only
    // /a exists, the first mkdir fails, the recursive call makes /a/b, and the second mkdir makes
    // /a/b/c.
    if (::mkdir(path.c_str(), FOLDER_MODE) == 0) {
        return 0;
    }
    int err = errno;
    if (err == ENOENT) {
        const stdfs::path parent = path.parent_path();
        // Ends the recursion: a relative name without a parent, or a root that is its own parent,
        // has nothing above it left to create.
        if (parent.empty() || parent == path) {
            return err;
        }
        if (const int parent_err = make_folders(parent); parent_err != 0) {
            return parent_err;
        }
        if (::mkdir(path.c_str(), FOLDER_MODE) == 0) {
            return 0;
        }
        err = errno;
    }
    // The folder may have been there before or been made by another process in the meantime; both
    // count as success, and its mode is left as it was. Anything else under that name keeps
    // EEXIST.
    if (err == EEXIST && is_folder(path)) {
        return 0;
    }
    return err;
}

std::string random_suffix() {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Only uniqueness matters here (O_EXCL guards collisions), not secrecy.
        auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    static_cast<std::uint64_t>(::getpid());
        for (auto& b : bytes) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(seed >> 56);
        }
    }
    std::string out;
    for (unsigned char b : bytes) {
        // The remainder maps each byte to one of 62 characters: 200 % 62 is 14, which gives 'O'.
        out.push_back(alphabet[b % alphabet.size()]);
    }
    return out;
}

// write may accept only part of the bytes, so the view shrinks by what was taken and the loop goes
// on with the rest. Returns 0 or an errno, after which part of the bytes may already be in the
// file.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int sync_file(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int rename_with_retry(const stdfs::path& from, const stdfs::path& to) {
    for (int attempt = 1;; ++attempt) {
        if (::rename(from.c_str(), to.c_str()) == 0) {
            return 0;
        }
        const int err = errno;
        // Permission denied can be transient (another program holding the file).
        if (err != EACCES || attempt == RENAME_ATTEMPTS) {
            return err;
        }
        std::this_thread::sleep_for(RENAME_PAUSE);
    }
}

}  // namespace

// The application's own variable wins and is used as it stands, with no subfolder added. Otherwise
// the base is XDG_CONFIG_HOME if absolute, then HOME, then the password database: HOME=/home/u
// gives /home/u/.config/quiet-lighthouse. A relative XDG_CONFIG_HOME is ignored. The folder is
// created if needed and checked before it is returned.
std::expected<std::filesystem::path, std::string> config_dir() {
    std::optional<stdfs::path> folder;
    if (auto own = non_empty_env("QUIETLIGHTHOUSE_CONFIG_DIR")) {
        folder = stdfs::path(*own);
    } else {
        std::optional<stdfs::path> standard;
        if (auto xdg = non_empty_env("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') {
            standard = stdfs::path(*xdg);
        } else {
            auto home = non_empty_env("HOME");
            if (!home) {
                home = password_db_home();
            }
            if (home) {
                standard = stdfs::path(*home) / ".config";
            }
        }
        if (standard) {
            folder = *standard / "quiet-lighthouse";
        }
    }
    if (!folder) {
        return std::unexpected(std::string("Could not determine config directory"));
    }
    if (const int err = make_folders(*folder); err != 0) {
        return std::unexpected(error_text(err));
    }
    // Another user who owns or may write to the folder could plant the connection list
    // (and so pick up this user's keyring passwords) or swap the log for a link.
    struct stat st {};
    if (::stat(folder->c_str(), &st) != 0) {
        return std::unexpected(error_text(errno));
    }
    // make_folders accepts an existing folder whatever its owner and mode, so this test is needed
    // even after it succeeds. Mode 0755 passes; 0775 is refused for its group write bit.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(fmt::format(
            "refusing {}: the configuration folder must belong to this user and be writable by this user alone",
            folder->string()));
    }
    return *folder;
}

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
    using Kind = FileReadError::Kind;
    // Non-blocking, so that opening a FIFO returns at once and the check below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(FileReadError{Kind::System, errno});
    }
    // Closes the descriptor on every return below, errors included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const closer{fd};
    struct stat st {};
    // The type and size are taken from the open descriptor, not the path, so they describe the
    // very file that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(FileReadError{Kind::System, errno});
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(FileReadError{Kind::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : 0});
    }
    // Refuses an oversized file before reading any of it. The limit is inclusive: a file of
    // exactly max_bytes is accepted.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return std::unexpected(FileReadError{Kind::TooLarge, 0});
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(FileReadError{Kind::System, errno});
        }
        if (n == 0) {
            return text;
        }
        // The file may grow while it is read.
        if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
            return std::unexpected(FileReadError{Kind::TooLarge, 0});
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::expected<std::string, std::string> read_settings_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes) {
    auto text = read_regular_file(path, max_bytes);
    if (text) {
        return std::move(*text);
    }
    switch (text.error().kind) {
        case FileReadError::Kind::NotRegular:
            return std::unexpected(fmt::format("{} is not a regular file", path.string()));
        case FileReadError::Kind::TooLarge:
            // The shift turns bytes into whole MiB: 16777216 >> 20 prints 16.
            return std::unexpected(fmt::format("{} is larger than {} MiB", path.string(), max_bytes >> 20));
        case FileReadError::Kind::System:
            break;
    }
    return std::unexpected(error_text(text.error().error));
}

// The bytes go to a temporary file in the target's own folder, which keeps the later rename within
// one directory; the target is not touched before then. A constructor cannot return an error, so
// failures are kept in error_ and reported by commit.
StreamedFile::StreamedFile(const std::filesystem::path& path, MissingFolders missing) : path_(path) {
    stdfs::path folder = path.parent_path();
    // A bare file name has no parent path, so the temporary file goes in the current folder.
    if (folder.empty()) {
        folder = ".";
    }
    if (missing == MissingFolders::Make) {
        if (error_ = make_folders(folder); error_ != 0) {
            return;
        }
    }
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && fd_ < 0; ++attempt) {
        temp_ = folder / (".tmp" + random_suffix());
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
        // Only a name already taken is worth another random suffix; any other error would just
        // repeat.
        if (fd_ < 0 && errno != EEXIST) {
            error_ = errno;
            return;
        }
    }
    if (fd_ < 0) {
        error_ = EEXIST;
        return;
    }
    // The umask could have cleared bits of 0600; the saved file must be exactly 0600.
    if (::fchmod(fd_, FILE_MODE) != 0) {
        error_ = errno;
    }
}

// A descriptor still open here means commit did not get as far as closing it, so the unfinished
// temporary file is removed and the target keeps its old content.
StreamedFile::~StreamedFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temp_.c_str());
    }
}

// After a first error further bytes are dropped silently, so callers can write without checking
// and learn the outcome from commit.
void StreamedFile::write(std::string_view bytes) {
    if (!ok()) {
        return;
    }
    // Small pieces are gathered into fewer system calls; a large one goes out as it is,
    // without a copy.
    if (buffer_.size() + bytes.size() < FLUSH_BYTES) {
        buffer_ += bytes;
        return;
    }
    // The gathered bytes must go out before the large piece, or the file would be out of order.
    flush();
    if (ok()) {
        error_ = write_all(fd_, bytes);
    }
}

void StreamedFile::flush() {
    if (ok() && !buffer_.empty()) {
        error_ = write_all(fd_, buffer_);
    }
    // Cleared even after a failure, since those bytes will not be retried.
    buffer_.clear();
}

std::expected<void, std::string> StreamedFile::commit() {
    flush();
    if (ok()) {
        // The data must reach the disk before the rename; otherwise a crash could leave the
        // target's name on an incomplete file.
        error_ = sync_file(fd_);
    }
    if (!ok()) {
        // The descriptor is still open on this path, so the destructor does the clean-up. EBADF
        // stands in when no errno was recorded.
        return std::unexpected(error_text(error_ != 0 ? error_ : EBADF));
    }
    const int closed = ::close(fd_);
    // Reset whether or not close succeeded, so the destructor neither closes the descriptor again
    // nor unlinks. From here a failure has to remove the temporary file itself.
    fd_ = -1;
    // close can report a late write error, in which case the rename is skipped and the old target
    // stays.
    const int err = closed != 0 ? errno : rename_with_retry(temp_, path_);
    if (err != 0) {
        error_ = err;
        ::unlink(temp_.c_str());
        return std::unexpected(error_text(err));
    }
    return {};
}

// Readers of the path see either the old content or the new, never a partial file. Errors from
// opening and writing also surface through commit.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    StreamedFile file(path, StreamedFile::MissingFolders::Make);
    file.write(bytes);
    return file.commit();
}

}  // namespace ql::base
