// The terminal's release check at exit: at most one successful check per 24 hours,
// remembered in "last_update_check", with the notice the terminal prints afterwards.
#pragma once

#include "updater/updater.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ql::updater::background {

// The stored time: decimal digits with white space around them and one optional "+".
[[nodiscard]] std::optional<std::uint64_t> parse_check_time(std::string_view text);

// False only when the marker holds a time at most 86,400 seconds before `now`.
[[nodiscard]] bool check_due(const std::optional<std::filesystem::path>& marker, std::uint64_t now);

using Check = std::function<std::expected<std::optional<ReleaseInfo>, std::string>()>;

struct ExitCheck {
    std::optional<std::filesystem::path> marker;
    std::uint64_t now = 0;
    Check check;
    std::chrono::milliseconds limit{5000};
};

// Runs the check when due, under the time limit (a check still running then is left to
// finish on its own thread and its result is dropped). A successful check, with or
// without a release, writes `now` to the marker. Returns the line to print on standard
// output when a release that is not skipped was found.
[[nodiscard]] std::optional<std::string> run_exit_check(const ExitCheck& how,
                                                        const std::optional<std::string>& skipped_version);

// The same with the clock, "last_update_check" and check_for_update.
[[nodiscard]] std::optional<std::string> release_notice_at_exit(
    const std::optional<std::string>& skipped_version);

}  // namespace ql::updater::background
