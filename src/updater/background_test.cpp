/*
 * Tests the exit check with made-up times, markers in a temporary folder and checkers that never
 * touch the network. Most cases go through run_at, which wraps the given checker in one that
 * counts its calls and hands it to run_exit_check. The tests then compare three things: whether
 * the checker ran, what notice came back and what the marker holds afterwards.
 */
#include "updater/background.hpp"

#include "base/test_child_process.hpp"
#include "updater/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace ql::updater::background {
namespace {

namespace fs = std::filesystem;

// The two twenty-digit cases lie on either side of the largest 64-bit value: the first still fits,
// the next one overflows and is refused.
TEST(ExitCheck, StoredTimeParsing) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"1700000000", 1700000000},
        {" 1700000000\n", 1700000000},
        {"\t+42 ", 42},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_check_time(text), expected) << "[" << text << "]";
    }
}

// Each test gets its own folder and starts without a marker, so a check is due until the test
// stores one or a run writes one.
class ExitCheckRun : public ::testing::Test {
protected:
    void SetUp() override { marker_ = root_ / "last_update_check"; }

    void store(const std::string& content) const { std::ofstream(marker_, std::ios::binary) << content; }
    [[nodiscard]] std::string stored() const { return base::testing::read_whole_file(marker_.string()); }

    static std::expected<std::optional<ReleaseInfo>, std::string> release(const std::string& version) {
        ReleaseInfo r;
        r.version = *parse_semver(version);
        return r;
    }

    // Runs the check at `now` with a checker that counts its calls.
    std::optional<std::string> run_at(std::uint64_t now, Check check = {},
                                      const std::optional<std::string>& skipped = std::nullopt,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        ExitCheck how;
        how.marker = marker_;
        how.now = now;
        how.limit = limit;
        // An empty check stands for a successful one that finds 0.24.0. The count goes up before
        // the inner checker runs, so failing and slow checkers are counted too.
        how.check = [this, check] {
            ++calls_;
            return check ? check() : release("0.24.0");
        };
        return run_exit_check(how, skipped);
    }

    testing::TempDir dir_{"ql-exit-check"};
    // Initialised from dir_, so it must stay declared after it.
    const fs::path root_ = dir_.path();
    fs::path marker_;
    // Atomic because run_exit_check calls the checker on another thread.
    std::atomic<int> calls_{0};
};

TEST_F(ExitCheckRun, AtMostOneCheckPerDay) {
    const std::uint64_t t = 1'700'000'000;
    struct Case {
        std::optional<std::string> content;
        std::uint64_t now;
        bool checks;
    };
    const std::vector<Case> cases = {
        {std::to_string(t), t + 86'400, false},
        {std::to_string(t), t, false},
        {" " + std::to_string(t) + "\n", t + 5, false},
        {std::to_string(t), t + 86'401, true},
        {std::to_string(t + 1), t, true},  // a stored time in the future
        {"", t, true},
        {"-5", t, true},
        {"soon", t, true},
        {std::nullopt, t, true},
    };
    for (const auto& c : cases) {
        // A run that checks writes its own time to the marker, which would decide the next case if
        // it stayed.
        fs::remove(marker_);
        if (c.content) {
            store(*c.content);
        }
        calls_ = 0;
        const auto notice = run_at(c.now);
        EXPECT_EQ(calls_, c.checks ? 1 : 0) << c.content.value_or("(none)") << " at " << c.now;
        EXPECT_EQ(notice.has_value(), c.checks);
        if (c.checks) {
            EXPECT_EQ(stored(), std::to_string(c.now));
        }
    }
}

TEST_F(ExitCheckRun, NoticeNamesTheReleaseUnlessSkipped) {
    EXPECT_EQ(run_at(100),
              "quietLighthouse v0.24.0 is available (current v0.23.0). Run `quietLighthouse update` to "
              "install it.\n");

    for (const std::string skipped : {"0.24.0", "v0.24.0"}) {
        fs::remove(marker_);
        EXPECT_EQ(run_at(100, {}, skipped), std::nullopt) << skipped;
        EXPECT_EQ(stored(), "100") << "a skipped release still counts as a check";
    }

    // Without this the "100" written by the last run would make a check at 100 not due, and the
    // checker would not run.
    fs::remove(marker_);
    EXPECT_EQ(
        run_at(100, [] { return std::expected<std::optional<ReleaseInfo>, std::string>(std::nullopt); }),
        std::nullopt);
    EXPECT_EQ(stored(), "100");
}

TEST_F(ExitCheckRun, FailedOrSlowCheckLeavesTheMarkerAlone) {
    // At 200,000 the stored 5 is 199,995 seconds old, above 86,400, so both runs below really do
    // check. An unchanged "5" therefore shows that the result was not recorded, not that the check
    // was left out.
    store("5");
    EXPECT_EQ(run_at(200'000,
                     [] {
                         return std::expected<std::optional<ReleaseInfo>, std::string>(
                             std::unexpected(std::string("offline")));
                     }),
              std::nullopt);
    EXPECT_EQ(stored(), "5");

    // Six times the 100 ms limit used below, so the wait ends first while the thread goes on.
    auto slow = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return release("0.24.0");
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_at(200'000, slow, std::nullopt, std::chrono::milliseconds(100)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500))
        << "it does not wait";
    // By now about 800 ms have passed since the start and the 600 ms checker has returned, so a
    // marker written by the late thread would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(stored(), "5") << "the late result is dropped";
}

TEST_F(ExitCheckRun, MarkerWriteFailureStillGivesTheNotice) {
    ExitCheck how;
    how.marker = root_ / "missing-folder" / "last_update_check";
    how.now = 100;
    how.check = [] { return release("0.24.0"); };
    EXPECT_TRUE(run_exit_check(how, std::nullopt).has_value());

    // With no marker check_due answers true at once and nothing is written, so the same time of
    // 100 gives a notice again.
    how.marker = std::nullopt;  // no configuration folder: checks every time
    EXPECT_TRUE(run_exit_check(how, std::nullopt).has_value());
}

}  // namespace
}  // namespace ql::updater::background
