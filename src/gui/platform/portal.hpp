// What the desktop services share: a D-Bus connection (the session bus or a given
// address) and a thread that runs its own GLib main context for replies and signals.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ql::gui::platform {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// Null when no bus answers. `address` empty: the session bus.
[[nodiscard]] GDBusConnection* connect_bus(const std::string& address);

// Runs `body` on a new thread with a fresh thread-default main context, then dispatches
// that context's events until `stop`. `body` gets the context and may set up sources.
class ContextThread {
public:
    ContextThread() = default;
    ~ContextThread() { stop(); }
    ContextThread(const ContextThread&) = delete;
    ContextThread& operator=(const ContextThread&) = delete;

    // `cleanup` runs on the thread after the loop ends.
    void start(std::function<bool(GMainContext*)> body, std::function<void()> cleanup = {});
    // Runs `fn` on the thread (from any thread).
    void invoke(std::function<void()> fn);
    void stop();

private:
    std::mutex mutex_;
    GMainContext* context_ = nullptr;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ql::gui::platform
