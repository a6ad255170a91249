/*
 * Tests the preference watcher against a private bus with a fake settings portal, so the real
 * desktop has no influence. Reports arrive on the watcher's thread, so the tests poll in 10 ms
 * steps with a limit of 300 tries instead of expecting results at once. They cover the value
 * mapping, the first read followed by a change, a bus without a portal, and the path through
 * DesktopPreference into the theme.
 */
#include "gui/platform/desktop_theme.hpp"
#include "gui/platform/portal_test_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace ql::gui::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects reports from the watcher's thread for the test thread, under a mutex. Declare it before
// the watcher, so that it outlives the callback that refers to it.
struct Seen {
    void add(bool dark) {
        const std::lock_guard lock(mutex);
        values.push_back(dark);
    }
    std::vector<bool> wait(std::size_t n) {
        for (int i = 0; i < 300; ++i) {
            {
                const std::lock_guard lock(mutex);
                if (values.size() >= n) return values;
            }
            std::this_thread::sleep_for(10ms);
        }
        const std::lock_guard lock(mutex);
        // After about 3 seconds the values so far are returned, so a missing report fails the
        // caller's comparison rather than hanging the test.
        return values;
    }
    std::mutex mutex;
    std::vector<bool> values;
};

TEST(DesktopTheme, ColorSchemeValues) {
    EXPECT_EQ(dark_from_color_scheme(1), true);
    EXPECT_EQ(dark_from_color_scheme(2), false);
    EXPECT_EQ(dark_from_color_scheme(0), std::nullopt);
    EXPECT_EQ(dark_from_color_scheme(7), std::nullopt);
}

TEST(DesktopTheme, ReadsThePreferenceThenFollowsItsChanges) {
    testing::PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    testing::FakeSettings portal(bus.address, 1);
    ASSERT_TRUE(portal.service.ready);
    Seen seen;
    DesktopThemeWatcher watcher([&](bool dark) { seen.add(dark); }, bus.address);
    EXPECT_EQ(seen.wait(1), (std::vector<bool>{true}));
    for (int i = 0; i < 300 && !watcher.settled(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // the subscription is in place before the read
    portal.signal("accent-color", 2);  // another setting: ignored
    portal.signal("color-scheme", 2);
    EXPECT_EQ(seen.wait(2), (std::vector<bool>{true, false}));
}

TEST(DesktopTheme, WithoutAPortalNothingIsReportedAndTheWatcherStopsCleanly) {
    testing::PrivateBus bus;
    // An empty address would mean the session bus, where a real portal could answer.
    ASSERT_FALSE(bus.address.empty());
    Seen seen;
    {
        DesktopThemeWatcher watcher([&](bool dark) { seen.add(dark); }, bus.address);
        for (int i = 0; i < 300 && !watcher.settled(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(watcher.settled());
    }
    // The inner scope has ended the watcher, so the values can be read without the lock.
    EXPECT_TRUE(seen.values.empty());
}

TEST(DesktopTheme, APreferenceFlipReachesTheThemeAndAsksForAFrame) {
    testing::PrivateBus bus;
    testing::FakeSettings portal(bus.address, 2);
    ASSERT_TRUE(portal.service.ready);
    RepaintHandle repaint;
    DesktopPreference preference(repaint, bus.address);
    widgets::ThemeState theme;
    theme.set_preference(widgets::Theme::System);
    const auto wait_repaint = [&] {
        for (int i = 0; i < 300; ++i) {
            if (repaint.take()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    // The callback stores the value before it requests the frame, so apply() finds the new
    // preference once this wait succeeds.
    ASSERT_TRUE(wait_repaint());
    preference.apply(theme);
    EXPECT_FALSE(theme.dark_in_use());
    // No wait for settled() is needed: the subscription was made before the read that led to the
    // first request.
    portal.signal("color-scheme", 1);
    ASSERT_TRUE(wait_repaint());
    preference.apply(theme);
    EXPECT_TRUE(theme.dark_in_use());
}

}  // namespace
}  // namespace ql::gui::platform
