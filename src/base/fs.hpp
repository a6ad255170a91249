// The configuration folder and the atomic whole-file save that every persisted file
// of the program goes through.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ql::base {

// The configuration folder (QUIETLIGHTHOUSE_CONFIG_DIR, else $XDG_CONFIG_HOME or
// ~/.config followed by "quiet-lighthouse"), created with mode 0700 when missing. A folder
// owned by another user, or writable by group or others, is refused.
// Errors: "Could not determine config directory", the refusal, or the system's error text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> config_dir();

// Why a file could not be read whole: a system error (its errno), not a regular file
// (`error` is EISDIR for a folder, else 0), or more than the allowed bytes.
struct FileReadError {
    enum class Kind { System, NotRegular, TooLarge };
    Kind kind = Kind::System;
    int error = 0;
};
// The whole content of a file the program reads on its own (settings, certificates). It is
// opened without blocking and only a regular file of at most `max_bytes` is read, so a
// planted FIFO, device or endless file can neither hang the program nor fill its memory.
[[nodiscard]] std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                                          std::size_t max_bytes);
// The same with the error as text: "{path} is not a regular file", "{path} is larger than
// {} MiB" or the system's error text.
[[nodiscard]] std::expected<std::string, std::string> read_settings_file(const std::filesystem::path& path,
                                                                         std::size_t max_bytes);

// A file written piece by piece: the pieces go to a temporary file in the same folder (mode
// 0600), which takes the file's name only at `commit`. Until then, and after any failure,
// the old file is untouched; one never committed leaves no temporary file behind. A missing
// folder is an error, or is made (owner-only, as the configuration folder) when asked.
class StreamedFile {
public:
    enum class MissingFolders : bool { Fail, Make };
    explicit StreamedFile(const std::filesystem::path& path, MissingFolders missing = MissingFolders::Fail);
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;
    ~StreamedFile();

    // The temporary file is open and nothing has failed so far.
    [[nodiscard]] bool ok() const noexcept { return fd_ >= 0 && error_ == 0; }
    void write(std::string_view bytes);
    // Writes what waits, fsync, rename; the system's error text of the first failure.
    [[nodiscard]] std::expected<void, std::string> commit();

private:
    static constexpr std::size_t FLUSH_BYTES = std::size_t{1} << 20;
    void flush();

    std::filesystem::path path_;
    std::filesystem::path temp_;
    std::string buffer_;
    int fd_ = -1;
    int error_ = 0;
};

// Replaces the whole content of `path` with `bytes`: temporary file in the same folder
// (mode 0600), fsync, rename. On failure the old file is untouched and no temporary file
// is left; the error is the system's text.
[[nodiscard]] std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                                            std::string_view bytes);

}  // namespace ql::base
