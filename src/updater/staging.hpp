// Private temporary files and staging folders of the updater, and their removal without
// following symbolic links.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace ql::updater {

// "quietLighthouse-update" plus six random characters from A-Z, a-z and 0-9.
[[nodiscard]] std::string staging_name();

// The system's temporary folder: TMPDIR, else "/tmp".
[[nodiscard]] std::filesystem::path temp_root();

// A new file only this user can read or write, created exclusively in `dir`. The error is
// the system's text.
struct TempFile {
    int fd = -1;
    std::filesystem::path path;
};
[[nodiscard]] std::expected<TempFile, std::string> create_private_file(const std::filesystem::path& dir);

// A new, empty folder (mode 0700) in the temporary folder; removed with its contents when
// dropped unless kept.
class StagingDir {
public:
    explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
    ~StagingDir();
    StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    StagingDir& operator=(StagingDir&&) = delete;
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Leaves the folder in place and returns its path.
    std::filesystem::path keep() { return std::exchange(path_, {}); }

private:
    std::filesystem::path path_;
};

// Error: "creating staging directory: {}" with the failed path.
[[nodiscard]] std::expected<StagingDir, std::string> create_staging_dir();

// Removes `path` and, for a folder, all it holds. Symbolic links are removed, never
// followed. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

// Removes the entry `name` of the open folder `dir_fd` the same way.
[[nodiscard]] std::expected<void, std::string> remove_tree_at(int dir_fd, const char* name);

}  // namespace ql::updater
