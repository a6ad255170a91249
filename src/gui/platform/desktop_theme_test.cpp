#include "gui/platform/desktop_theme.hpp"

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

// A message bus of our own, so no desktop service of the machine answers.
class PrivateBus {
public:
    PrivateBus() {
        static int counter = 0;
        dir_ = fs::temp_directory_path() / ("ql_bus_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "bus.conf") << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string()
                                         << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                            "<allow own=\"*\"/></policy></busconfig>";
        const std::string cmd = "dbus-daemon --config-file=" + (dir_ / "bus.conf").string() + " --fork --print-address=1 --print-pid=1";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[512];
            if (std::fgets(line, sizeof line, p) != nullptr) address = std::string(line, std::strcspn(line, "\n"));
            if (std::fgets(line, sizeof line, p) != nullptr) pid_ = std::atoi(line);
            pclose(p);
        }
    }
    ~PrivateBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        std::error_code ec;  // the daemon removes its socket while it stops
        for (int i = 0; i < 3 && fs::remove_all(dir_, ec) == static_cast<std::uintmax_t>(-1); ++i) {
            std::this_thread::sleep_for(20ms);
        }
    }
    std::string address;

private:
    fs::path dir_;
    int pid_ = 0;
};

// The portal's settings interface: answers Read with `scheme` and can signal a change.
class FakePortal {
public:
    FakePortal(const std::string& address, unsigned scheme) : scheme_(scheme) {
        thread_ = std::thread([this, address] { run(address); });
        for (int i = 0; i < 200 && !ready_; ++i) std::this_thread::sleep_for(10ms);
    }
    ~FakePortal() {
        stop_ = true;
        if (context_ != nullptr) g_main_context_wakeup(context_);
        thread_.join();
    }
    [[nodiscard]] bool ready() const { return ready_; }
    void signal(const char* key, unsigned value) {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                      "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", key, g_variant_new_uint32(value)),
                                      nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    void run(const std::string& address) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus_ != nullptr) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.portal.Settings'><method name='Read'>"
                "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/>"
                "</method></interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                   GDBusMethodInvocation* call, gpointer self) {
                    // Nested once more, as some portals answer.
                    const unsigned s = static_cast<FakePortal*>(self)->scheme_;
                    g_dbus_method_invocation_return_value(
                        call, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(s))));
                },
                nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0U),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (r != nullptr) g_variant_unref(r);
            ready_ = r != nullptr;
        }
        while (!stop_) g_main_context_iteration(context_, TRUE);
        if (bus_ != nullptr) g_object_unref(bus_);
        g_main_context_pop_thread_default(context_);
    }

    unsigned scheme_;
    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::atomic<GMainContext*> context_{nullptr};
    GDBusConnection* bus_ = nullptr;
};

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
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    FakePortal portal(bus.address, 1);
    ASSERT_TRUE(portal.ready());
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
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    Seen seen;
    {
        DesktopThemeWatcher watcher([&](bool dark) { seen.add(dark); }, bus.address);
        for (int i = 0; i < 300 && !watcher.settled(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(watcher.settled());
    }
    EXPECT_TRUE(seen.values.empty());
}

}  // namespace
}  // namespace ql::gui::platform
