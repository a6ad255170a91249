#include "gui/platform/portal.hpp"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

namespace ql::gui::platform {

GDBusConnection* connect_bus(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    if (address.empty()) {
        // Without a session bus GLib would launch one of its own for the display (a daemon
        // outliving the window); the desktop then simply offers no portal.
        const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        const bool found = (env != nullptr && *env != '\0') ||
                           (runtime != nullptr && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec));
        if (!found) return nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    }
    if (error != nullptr) g_error_free(error);
    return bus;
}

void ContextThread::start(std::function<bool(GMainContext*)> body, std::function<void()> cleanup) {
    // GLib registers its D-Bus types on first use. Two of these threads registering them
    // while the main thread sets up the keyring's D-Bus classes can deadlock inside GLib
    // (seen at start-up): register them here, before any such thread runs.
    g_type_ensure(G_TYPE_DBUS_CONNECTION);
    g_type_ensure(G_TYPE_DBUS_PROXY);
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    thread_ = std::thread([this, body = std::move(body), cleanup = std::move(cleanup), ready = std::move(ready)]() mutable {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        {
            const std::lock_guard lock(mutex_);
            context_ = context;
        }
        ready.set_value();
        const bool keep = body(context);
        // Until stopped (a wake-up ends the wait).
        while (keep) {
            {
                const std::lock_guard lock(mutex_);
                if (stopping_) break;
            }
            g_main_context_iteration(context, TRUE);
        }
        if (cleanup) cleanup();
        // Callbacks still queued for the thread are run (and their data freed) before the end.
        while (g_main_context_iteration(context, FALSE)) {
        }
        {
            const std::lock_guard lock(mutex_);
            context_ = nullptr;
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    });
    started.wait();  // `invoke` works as soon as this returns
}

void ContextThread::invoke(std::function<void()> fn) {
    const std::lock_guard lock(mutex_);
    if (context_ == nullptr) return;
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void ContextThread::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        if (context_ != nullptr) g_main_context_wakeup(context_);
    }
    if (thread_.joinable()) thread_.join();
}

}  // namespace ql::gui::platform
