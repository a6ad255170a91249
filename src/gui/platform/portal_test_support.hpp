// Test helpers for the desktop services: a private message bus, and a fake desktop
// portal that answers method calls and emits signals from its own thread.
#pragma once

#include "gui/platform/portal.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace ql::gui::platform::testing {

// A message bus of our own, so no desktop service of the machine answers.
class PrivateBus {
public:
    // Starts dbus-daemon on a configuration of its own and reads two lines from it: the address,
    // then the process id. With --fork the daemon moves to the background, so pclose does not wait
    // for the bus to end.
    PrivateBus() {
        // Together with the process id this keeps directories apart: the second bus of process
        // 4242 uses ql_bus_4242_2.
        static int counter = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("ql_bus_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        std::filesystem::create_directories(dir_);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the daemon reads it.
        std::ofstream(dir_ / "bus.conf") << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string()
                                         << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                            "<allow own=\"*\"/></policy></busconfig>";
        const std::string cmd =
            "dbus-daemon --config-file=" + (dir_ / "bus.conf").string() + " --fork --print-address=1 --print-pid=1";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[512];
            if (std::fgets(line, sizeof line, p) != nullptr) address = std::string(line, std::strcspn(line, "\n"));
            if (std::fgets(line, sizeof line, p) != nullptr) pid_ = std::atoi(line);
            pclose(p);
        }
    }
    ~PrivateBus() {
        // Zero means no daemon was started; kill with 0 would signal the test's own process group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        std::error_code ec;  // the daemon removes its socket while it stops
        // With an error code, remove_all reports failure as -1 instead of throwing. It gets three
        // tries, 20 ms apart.
        for (int i = 0; i < 3 && std::filesystem::remove_all(dir_, ec) == static_cast<std::uintmax_t>(-1); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Stays empty when the daemon did not start. connect_bus takes an empty address for the
    // session bus, so check it before use.
    std::string address;

private:
    std::filesystem::path dir_;
    int pid_ = 0;
};

// One object on the bus. `name` empty: it owns no well-known name (a stranger).
class FakeService {
public:
    using Handler = std::function<void(FakeService& self, const char* method, GVariant* params, GDBusMethodInvocation* call)>;

    FakeService(const std::string& address, const char* name, const char* path, const char* xml, Handler handler)
        : handler_(std::move(handler)) {
        // The strings are copied because the body runs on another thread and may outlast the
        // caller's pointers.
        thread_.start(
            [this, address, name = std::string(name), path = std::string(path), xml = std::string(xml)](GMainContext*) {
                bus = connect_bus(address);
                // Returning false skips the event loop: the thread cleans up and ends, and `ready`
                // stays false.
                if (bus == nullptr) return false;
                GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
                static const GDBusInterfaceVTable vtable = {
                    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                       GDBusMethodInvocation* call, gpointer self) {
                        auto* me = static_cast<FakeService*>(self);
                        me->handler_(*me, method, params, call);
                    },
                    nullptr, nullptr, {}};
                // Calls are delivered to the context of the registering thread, so the handler
                // runs on the service's thread. `this` comes back as `self`. Only the first
                // interface in the XML is served.
                g_dbus_connection_register_object(bus, path.c_str(), info->interfaces[0], &vtable, this, nullptr, nullptr);
                g_dbus_node_info_unref(info);
                // The name is requested after the object is registered, so a client that sees the
                // name also finds the object.
                if (!name.empty()) {
                    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                              "org.freedesktop.DBus", "RequestName",
                                                              g_variant_new("(su)", name.c_str(), 0U), nullptr,
                                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
                    // The loop keeps running without the name, but `ready` stays false for the
                    // test to notice.
                    if (r == nullptr) return true;
                    g_variant_unref(r);
                }
                ready = true;
                return true;
            },
            [this] {
                if (bus != nullptr) g_object_unref(bus);
            });
        // Waits up to about 3 seconds, longer than the 2-second limit on the name request, and
        // then returns either way; `ready` tells the outcome.
        for (int i = 0; i < 300 && !ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Joins the thread, so no handler is running when the members go.
    ~FakeService() { thread_.stop(); }

    // Needs a connected bus. Without a destination the signal is a broadcast, and the flush sends
    // it out before returning. A floating `params` is consumed.
    void emit(const char* path, const char* interface, const char* signal, GVariant* params) {
        g_dbus_connection_emit_signal(bus, nullptr, path, interface, signal, params, nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    // Runs on the service's thread, after the current call has been answered.
    void later(std::function<void()> fn) { thread_.invoke(std::move(fn)); }

    std::atomic<bool> ready{false};
    // Set on the service's thread before `ready`, so other threads may read it once `ready` is
    // true.
    GDBusConnection* bus = nullptr;

private:
    Handler handler_;
    ContextThread thread_;
};

// The portal's settings: answers Read with `scheme` (nested once more, as some portals do).
struct FakeSettings {
    // Gives the same answer to any Read, whatever setting was asked for.
    FakeSettings(const std::string& address, unsigned scheme)
        : service(address, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                  "<node><interface name='org.freedesktop.portal.Settings'><method name='Read'>"
                  "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/>"
                  "</method></interface></node>",
                  [scheme](FakeService&, const char*, GVariant*, GDBusMethodInvocation* call) {
                      // "(v)" adds one variant around the one made here, so a scheme of 1 arrives
                      // as a variant holding a variant holding 1.
                      g_dbus_method_invocation_return_value(
                          call, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme))));
                  }) {}
    // Here the value is wrapped only once, by the "v" in the format, unlike the reply to Read.
    void signal(const char* key, unsigned value) {
        service.emit("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
                     g_variant_new("(ssv)", "org.freedesktop.appearance", key, g_variant_new_uint32(value)));
    }
    FakeService service;
};

}  // namespace ql::gui::platform::testing
