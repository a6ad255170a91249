/*
 * Fetches a release asset, checks it against the manifest's SHA-256 and either puts it in place of
 * the program or leaves it in a staging folder for an installer. download_and_install sets the
 * order: the whole body is held in memory and verified before a file is created for it.
 * Executables and AppImages go through PendingFile, which writes a temporary file, reads it back
 * and renames it over the target, so a failed step leaves the old program in place. Errors travel
 * up as text in std::expected, while destructors clear temporary files on early returns.
 */
#include "updater/install.hpp"

#include "base/text.hpp"
#include "updater/staging.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::updater {

namespace {

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// The sizes are compared first because std::equal gets no end for `b` and would read past a
// shorter one. Only A to Z are folded, so the result does not depend on the locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// A private temporary file that is deleted unless it was renamed into place.
class PendingFile {
public:
    explicit PendingFile(TempFile file) : file_(std::move(file)) {}
    ~PendingFile() {
        close();
        // rename_to empties the path once the file has its final name, so an empty path means
        // there is nothing left to delete.
        if (!file_.path.empty()) {
            ::unlink(file_.path.c_str());
        }
    }
    // Deleting the copy operations also rules out moves: two objects holding the same descriptor
    // and path would close and unlink them twice.
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return file_.path; }

    // Writes the body, reads it back to check it, then makes it executable. Until then
    // the file is readable by this user only and nobody can run it.
    std::expected<void, std::string> write_checked(std::string_view body) {
        std::size_t done = 0;
        // write may take fewer bytes than asked, so the loop goes on from `done`. EINTR means a
        // signal came before anything was written, and the same piece is tried again.
        while (done < body.size()) {
            const ssize_t n = ::write(file_.fd, body.data() + done, body.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail_write(errno_text(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        // The data must be on disk before the rename. Otherwise a crash soon afterwards could
        // leave the target's name on a file whose contents were not stored yet.
        if (::fsync(file_.fd) != 0) {
            return fail_write(errno_text(errno));
        }
        if (auto on_disk = read_back(body.size()); !on_disk) {
            return fail_write(on_disk.error());
        } else if (*on_disk != body) {
            return fail_write("the written file differs from the verified download");
        }
        // The execute bits come after the comparison, so a file that failed it cannot be run. The
        // mode is set through the descriptor, which still refers to the file just checked.
        if (::fchmod(file_.fd, 0755) != 0) {
            return std::unexpected(fmt::format("chmod {}: {}", file_.path.string(), errno_text(errno)));
        }
        // The descriptor is set to -1 before the result is known, so the destructor does not close
        // it a second time even when this close reports an error.
        if (::close(std::exchange(file_.fd, -1)) != 0) {
            return fail_write(errno_text(errno));
        }
        return {};
    }

    // Renames over `target`; from then on the file is not ours to delete.
    std::expected<void, std::string> rename_to(const std::filesystem::path& target) {
        if (::rename(file_.path.c_str(), target.c_str()) != 0) {
            return std::unexpected(errno_text(errno));
        }
        // This disarms the destructor, which would otherwise unlink the temporary name.
        file_.path.clear();
        return {};
    }

private:
    std::expected<void, std::string> fail_write(std::string_view error) const {
        return std::unexpected(fmt::format("writing {}: {}", file_.path.string(), error));
    }

    std::expected<std::string, std::string> read_back(std::size_t size) const {
        // One byte more than expected is requested, so that a file that is too long shows up as
        // well. For a body of 5 bytes the buffer holds 6: a file of 5 bytes ends at got = 5 and
        // can match, one of 6 or more fills the buffer and differs in size.
        std::string bytes(size + 1, '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
            // pread takes an explicit offset, so the read starts at byte 0 although the writes
            // left the file position at the end.
            const ssize_t n =
                ::pread(file_.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(errno_text(errno));
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        // A file that ended early gives a shorter string, which then fails the comparison in
        // write_checked.
        bytes.resize(got);
        return bytes;
    }

    void close() {
        if (file_.fd >= 0) {
            ::close(std::exchange(file_.fd, -1));
        }
    }

    TempFile file_;
};

}  // namespace

// EVP_Digest stores the digest's length in `length`. SHA-256 gives 32 bytes, and each becomes two
// digits with a leading zero where needed: byte 0x0a is written as "0a".
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

std::expected<std::string, std::string> download_verified(const ManifestAsset& asset,
                                                          const HttpLimits& limits) {
    // A digest that cannot be SHA-256 hexadecimal is refused before anything is fetched, and
    // never shown: the manifest's texts are not ours.
    const bool hex_digest = asset.sha256.size() == 64 && std::ranges::all_of(asset.sha256, [](char c) {
        return base::hex_digit_value(c) >= 0;
    });
    // An empty digest passes this test on purpose of its own condition: it has a separate message
    // further down.
    if (!asset.sha256.empty() && !hex_digest) {
        return std::unexpected(std::string("release asset has a malformed sha256; refusing to install"));
    }
    auto body = http_get(asset.url, limits);
    if (!body) {
        // A failure in the request stage names the URL, a later one names the asset. A refused
        // redirect falls in the first group, a body over the limit in the second.
        if (body.error().stage == HttpFailure::Stage::Request) {
            return std::unexpected(fmt::format("request to {} failed: {}", asset.url, body.error().message));
        }
        return std::unexpected(fmt::format("downloading {}: {}", asset.name, body.error().message));
    }
    if (asset.sha256.empty()) {
        return std::unexpected(std::string("release asset has no sha256; refusing to install"));
    }
    const std::string computed = sha256_hex(*body);
    // The manifest may write its digest in upper case, while sha256_hex gives lower case.
    if (!equal_ignoring_ascii_case(asset.sha256, computed)) {
        return std::unexpected(
            fmt::format("checksum mismatch (expected {}, got {})", asset.sha256, computed));
    }
    return std::move(*body);
}

std::expected<void, std::string> install_executable(std::string_view body, const std::filesystem::path& exe) {
    // Declared before the PendingFile below and so destroyed after it: the file is unlinked while
    // its staging folder still exists.
    std::optional<StagingDir> staging;
    // Starts out as a failure, so a path without a folder takes the same staging route as a folder
    // that refuses the file.
    std::expected<TempFile, std::string> created = std::unexpected(std::string());
    const auto folder = exe.parent_path();
    if (!folder.empty()) {
        created = create_private_file(folder);
    }
    if (!created) {
        auto dir = create_staging_dir();
        if (!dir) {
            return std::unexpected(std::move(dir.error()));
        }
        staging.emplace(std::move(*dir));
        created = create_private_file(staging->path());
        if (!created) {
            return std::unexpected(fmt::format("creating staging file: {}", created.error()));
        }
    }
    PendingFile file(std::move(*created));
    if (auto written = file.write_checked(body); !written) {
        return written;
    }
    if (folder.empty()) {
        return std::unexpected(std::string("replacing executable: the executable's path is unknown"));
    }
    // Without a staging folder the file already lies beside the executable, and one rename
    // finishes the job. A rename cannot cross file systems, which is why the file is created there
    // in the first place.
    if (!staging) {
        if (auto renamed = file.rename_to(exe); !renamed) {
            return std::unexpected(fmt::format("replacing executable: {}", renamed.error()));
        }
        return {};
    }
    // The new program sits in the staging folder: it must still reach the executable's
    // folder under a temporary name so that the final step is a rename there.
    auto beside = create_private_file(folder);
    // The folder may refuse a file again here, as a missing one does. Both temporary files are
    // then cleaned up and the target is untouched.
    if (!beside) {
        return std::unexpected(fmt::format("replacing executable: {}", beside.error()));
    }
    PendingFile copy(std::move(*beside));
    // The bytes come from `body` again and not from the staged file, and they pass the same
    // read-back check.
    if (auto written = copy.write_checked(body); !written) {
        return std::unexpected(fmt::format("replacing executable: {}", written.error()));
    }
    if (auto renamed = copy.rename_to(exe); !renamed) {
        return std::unexpected(fmt::format("replacing executable: {}", renamed.error()));
    }
    return {};
}

std::expected<void, std::string> install_appimage(std::string_view body) {
    auto appimage = appimage_path();
    if (!appimage) {
        return std::unexpected(std::string("not running from an AppImage"));
    }
    const auto folder = appimage->parent_path();
    // A bare file name has no parent folder to create the temporary file in. Unlike
    // install_executable, there is no detour through a staging folder here.
    if (folder.empty()) {
        return std::unexpected(fmt::format("bad AppImage path {}", appimage->string()));
    }
    auto created = create_private_file(folder);
    if (!created) {
        return std::unexpected(fmt::format("creating a file in {}: {}", folder.string(), created.error()));
    }
    PendingFile file(std::move(*created));
    if (auto written = file.write_checked(body); !written) {
        return written;
    }
    if (auto renamed = file.rename_to(*appimage); !renamed) {
        return std::unexpected(fmt::format("replacing {}: {}", appimage->string(), renamed.error()));
    }
    return {};
}

std::expected<InstallOutcome, std::string> download_and_install(const ReleaseInfo& release) {
    HttpLimits limits;
    limits.connect = std::chrono::seconds(10);
    limits.head = std::chrono::seconds(60);
    limits.total = std::chrono::seconds(600);
    // 256 * 1024 * 1024 bytes, or 256 MiB. The body is kept in memory, so this also bounds the
    // memory it takes.
    limits.max_body = 268'435'456;
    auto body = download_verified(release.asset, limits);
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    switch (release.kind) {
        case InstallKind::Executable: {
            auto exe = current_exe();
            // If the program's own path cannot be found, an empty path is passed on, and
            // install_executable reports it as unknown.
            auto installed = install_executable(*body, exe ? *exe : std::filesystem::path());
            if (!installed) {
                return std::unexpected(std::move(installed.error()));
            }
            return install_outcome::Replaced{};
        }
        case InstallKind::AppImage: {
            auto installed = install_appimage(*body);
            if (!installed) {
                return std::unexpected(std::move(installed.error()));
            }
            return install_outcome::Replaced{};
        }
        case InstallKind::Msi: {
            auto staging = create_staging_dir();
            if (!staging) {
                return std::unexpected(std::move(staging.error()));
            }
            // The name comes from the manifest: only its last component is used, so it
            // cannot place the package outside the staging folder.
            const auto name = std::filesystem::path(release.asset.name).filename();
            // filename() turns "../../x.msi" into "x.msi", but "dir/" gives an empty name and
            // "a/.." gives "..", neither of which names a file inside the folder.
            if (name.empty() || name == "." || name == "..") {
                return std::unexpected(fmt::format("writing {}: bad file name", release.asset.name));
            }
            const auto package = staging->path() / name;
            // O_EXCL makes the call fail if the name already exists, so an existing file or link
            // is not written through. Mode 0600 keeps the package to this user.
            const int fd =
                ::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            bool ok = fd >= 0;
            std::string error = ok ? std::string() : errno_text(errno);
            for (std::size_t done = 0; ok && done < body->size();) {
                const ssize_t n = ::write(fd, body->data() + done, body->size() - done);
                // An interrupted write matches neither branch, so the loop repeats it with `done`
                // unchanged.
                if (n < 0 && errno != EINTR) {
                    ok = false;
                    error = errno_text(errno);
                } else if (n > 0) {
                    done += static_cast<std::size_t>(n);
                }
            }
            // `ok` is tested last so that an open descriptor is closed even after a failed write,
            // while the first error is the one reported.
            if (fd >= 0 && ::close(fd) != 0 && ok) {
                ok = false;
                error = errno_text(errno);
            }
            if (!ok) {
                return std::unexpected(fmt::format("writing {}: {}", package.string(), error));
            }
            // From here on the folder outlives this function, because the installer reads the
            // package later. The earlier returns drop `staging` and with it a partly written
            // package.
            staging->keep();
            return install_outcome::MsiStaged{package};
        }
    }
    return std::unexpected(std::string("unknown install kind"));
}

}  // namespace ql::updater
