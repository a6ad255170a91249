/*
 * Decides whether a release check is due, runs it on a detached thread and turns its result into
 * at most one line of text. release_notice_at_exit supplies the clock, marker path and checker;
 * run_exit_check then asks check_due, which reads the marker through parse_check_time. Checker and
 * waiter meet in a Shared object that both own. The marker is written before the skipped version
 * is looked at, so a skipped or absent release still uses up the day's check.
 */
#include "updater/background.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace ql::updater::background {

namespace {

constexpr std::string_view TARGET = "quietLighthouse::updater";
constexpr std::uint64_t MAX_AGE = 86'400;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// What the checking thread and the waiting one share; the thread may outlive the wait.
struct Shared {
    // Guards done and result, which the checking thread writes and the waiting one reads.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::expected<std::optional<ReleaseInfo>, std::string> result = std::unexpected(std::string());
};

}  // namespace

std::optional<std::uint64_t> parse_check_time(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    // One plus is dropped, so "++1" still begins with a plus at the digit test and is refused.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // A value above 64 bits sets ec, and "12a" leaves end at the "a"; both are refused below.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool check_due(const std::optional<std::filesystem::path>& marker, std::uint64_t now) {
    if (!marker) {
        return true;
    }
    std::ifstream in(*marker, std::ios::binary);
    if (!in) {
        return true;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return true;
    }
    const auto stored = parse_check_time(content.str());
    // The future test comes first so that the unsigned subtraction cannot wrap. An age of 86,400
    // is not due, 86,401 is.
    return !stored || *stored > now || now - *stored > MAX_AGE;
}

std::optional<std::string> run_exit_check(const ExitCheck& how,
                                          const std::optional<std::string>& skipped_version) {
    if (!check_due(how.marker, how.now)) {
        return std::nullopt;
    }
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, check = how.check] {
            // Runs without the lock: wait_for must take the mutex again to return, so holding it
            // here would defeat the time limit.
            auto result = check();
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(result);
            shared->done = true;
            shared->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock lock(shared->mutex);
    // The predicate covers a check that finished before the wait began, and spurious wake-ups. The
    // result is read only once done is true.
    if (!shared->done_cv.wait_for(lock, how.limit, [&] { return shared->done; }) || !shared->result) {
        // Failed or too slow: nothing is remembered, so the next run checks again.
        return std::nullopt;
    }
    auto found = std::move(shared->result);
    lock.unlock();
    if (how.marker) {
        // A failed write is only logged; the release found is still announced.
        if (auto written = base::write_atomic(*how.marker, std::to_string(how.now)); !written) {
            base::log_debug(TARGET, "writing {}: {}", how.marker->string(), written.error());
        }
    }
    if (!found->has_value() || is_skipped_version(**found, skipped_version)) {
        return std::nullopt;
    }
    return fmt::format(
        "quietLighthouse v{} is available (current v{}). Run `quietLighthouse update` to install it.\n",
        semver_text((*found)->version), VERSION);
}

std::optional<std::string> release_notice_at_exit(const std::optional<std::string>& skipped_version) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    ExitCheck how;
    how.marker = last_update_check_path();
    // A clock set before 1970 gives 0 instead of wrapping to a huge number.
    how.now = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
    how.check = [] { return check_for_update(); };
    return run_exit_check(how, skipped_version);
}

}  // namespace ql::updater::background
