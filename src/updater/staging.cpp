/*
 * Creates randomly named files and folders for this user alone, and deletes folder trees. Both
 * creators take a name from staging_name and let the system call decide whether it is free,
 * drawing again only when it is taken. A StagingDir passes its path to remove_tree when it ends,
 * which opens the parent folder and leaves the work to remove_tree_at. From there each step works
 * relative to an open folder, not a full path.
 */
#include "updater/staging.hpp"

#include "updater/updater.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::updater {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int MAX_ATTEMPTS = 65'536;

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Descriptors stay open only inside one call.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

std::string staging_name() {
    unsigned char bytes[6] = {};
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::random_device device;
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(device());
        }
    }
    std::string name(STAGING_PREFIX);
    for (const unsigned char b : bytes) {
        // The remainder keeps the index inside the 62 characters: byte 200 gives 200 - 3 * 62 =
        // 14, the letter O.
        name += ALPHABET[b % ALPHABET.size()];
    }
    return name;
}

std::filesystem::path temp_root() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr) {
        return "/tmp";
    }
    std::filesystem::path path(dir);
    // A relative TMPDIR is tied to the current folder here, so a later change of folder does not
    // move the result; if that folder cannot be read, the relative path is returned as it is.
    if (path.is_relative()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (!ec) {
            return cwd / path;
        }
    }
    return path;
}

std::expected<TempFile, std::string> create_private_file(const std::filesystem::path& dir) {
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        auto path = dir / staging_name();
        // O_EXCL makes the call fail if anything, even a symbolic link, already has the name. The
        // open descriptor goes to the caller, who has to close it, as TempFile has no destructor.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return TempFile{fd, std::move(path)};
        }
        // Only a taken name is worth another draw; a missing folder, for one, would fail with any
        // name.
        if (errno != EEXIST) {
            return std::unexpected(fmt::format("{} at path {}", errno_text(errno), path.string()));
        }
    }
    return std::unexpected(std::string("too many temporary files exist"));
}

StagingDir::~StagingDir() {
    // The path is empty after keep() or a move, so the folder then stays for its new owner. A
    // failure is dropped, as a destructor cannot return it.
    if (!path_.empty()) {
        (void)remove_tree(path_);
    }
}

std::expected<StagingDir, std::string> create_staging_dir() {
    const auto root = temp_root();
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        auto path = root / staging_name();
        // Private: the folder holds a program before it is put in place.
        if (::mkdir(path.c_str(), 0700) == 0) {
            return StagingDir(std::move(path));
        }
        if (errno != EEXIST) {
            return std::unexpected(
                fmt::format("creating staging directory: {} at path {}", errno_text(errno), path.string()));
        }
    }
    return std::unexpected(
        fmt::format("creating staging directory: too many temporary files exist at path {}",
                    (root / STAGING_PREFIX).string()));
}

std::expected<void, std::string> remove_tree_at(int dir_fd, const char* name) {
    // Opening as a folder without following links sorts the entry in one step, leaving no gap
    // between a test and its use.
    Fd sub{::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (sub.fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            // A file or a symbolic link: the entry itself goes, never what it points to.
            if (::unlinkat(dir_fd, name, 0) != 0) {
                return std::unexpected(errno_text(errno));
            }
            return {};
        }
        return std::unexpected(errno_text(errno));
    }
    DIR* listing = ::fdopendir(sub.fd);
    if (listing == nullptr) {
        return std::unexpected(errno_text(errno));
    }
    sub.fd = -1;  // owned by the listing now
    std::expected<void, std::string> outcome;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        // One failed entry does not stop the others from being deleted; the first error is kept
        // and later ones are dropped.
        if (auto removed = remove_tree_at(::dirfd(listing), entry->d_name); !removed && outcome) {
            outcome = std::move(removed);
        }
    }
    ::closedir(listing);
    // Something is left inside, so removing the folder would fail too and hide the first cause.
    if (!outcome) {
        return outcome;
    }
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
        return std::unexpected(errno_text(errno));
    }
    return {};
}

std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
    // A bare name such as "x" has no parent part and is looked up in the current folder.
    const auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    Fd dir{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) {
        return std::unexpected(errno_text(errno));
    }
    return remove_tree_at(dir.fd, path.filename().c_str());
}

}  // namespace ql::updater
