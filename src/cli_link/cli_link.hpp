// The command link: makes `quietLighthouse` runnable from a shell by linking it into
// ~/.local/bin and, when that folder is not on the search path, adding it once to the
// shell's start-up file. Runs on its own detached thread in the window mode.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql::cli_link {

// What one run works from, read from the process and its environment.
struct LinkSetup {
    std::optional<std::filesystem::path> target;  // the program to link; none: nothing to do
    std::optional<std::filesystem::path> home;
    std::optional<std::string> shell;  // SHELL, when set and UTF-8
    std::string search_path;           // PATH; empty when unset or not UTF-8
    // The record of start-up files already edited, so that none is edited twice.
    std::optional<std::filesystem::path> edits_record;
    // Folders shared by every user (TMPDIR, /tmp, /var/tmp, /dev/shm): never linked from.
    std::vector<std::filesystem::path> temporary_folders;
};

struct LinkReport {
    std::optional<std::filesystem::path> edited;  // the start-up file this run appended to
    std::filesystem::path link_folder;
};

// The link and the start-up line; the error is the text of the warning. A target that lies
// in a temporary folder, or whose file or any folder above it belongs to another user (root
// aside) or can be written by group or others, is not linked: another user could put their
// own program there, and the link comes first on the PATH.
[[nodiscard]] std::expected<LinkReport, std::string> link_command(const LinkSetup& setup);

// The setup of the running program: its AppImage or executable, HOME (else the account's
// home folder), SHELL, PATH and "cli_link_edits" in the configuration folder.
[[nodiscard]] LinkSetup current_setup();

// Compares two paths component by component; a trailing separator does not count.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The start-up file of the shell named by `shell` and the line that puts `link_folder`
// on its search path, with the folder quoted so that nothing in it is expanded.
struct StartupEdit {
    std::filesystem::path file;
    std::string line;
};
[[nodiscard]] std::optional<StartupEdit> startup_edit(std::string_view shell,
                                                      const std::filesystem::path& home,
                                                      const std::filesystem::path& link_folder);

// Failures are logged as warnings and go no further; an edit of a start-up file is logged
// and told on standard error.
void install_cli_link();

}  // namespace ql::cli_link
