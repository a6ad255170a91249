#include "gui/platform/desktop_theme.hpp"

#include <gio/gio.h>

#include <cstring>
#include <mutex>

namespace ql::gui::platform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Read answers a variant that holds the value, some portals one level deeper.
std::optional<bool> from_value(GVariant* value) {
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    std::optional<bool> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = dark_from_color_scheme(g_variant_get_uint32(v));
    g_variant_unref(v);
    return out;
}

}  // namespace

std::optional<bool> dark_from_color_scheme(unsigned value) {
    if (value == 1) return true;
    if (value == 2) return false;
    return std::nullopt;
}

struct DesktopThemeWatcher::Loop {
    std::mutex mutex;
    GMainContext* context = nullptr;
    bool stopping = false;
};

DesktopThemeWatcher::DesktopThemeWatcher(std::function<void(bool dark)> changed, std::string bus_address)
    : changed_(std::move(changed)), address_(std::move(bus_address)), loop_(std::make_shared<Loop>()) {
    thread_ = std::thread([this] { run(); });
}

DesktopThemeWatcher::~DesktopThemeWatcher() {
    {
        const std::lock_guard lock(loop_->mutex);
        loop_->stopping = true;
        if (loop_->context != nullptr) g_main_context_wakeup(loop_->context);
    }
    if (thread_.joinable()) thread_.join();
}

void DesktopThemeWatcher::run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
        const std::lock_guard lock(loop_->mutex);
        loop_->context = context;
    }
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    if (address_.empty()) {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
        bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    }
    if (error != nullptr) g_error_free(error);
    guint subscription = 0;
    if (bus != nullptr) {
        // Subscribe first, so a change right after the read is not missed.
        subscription = g_dbus_connection_signal_subscribe(
            bus, kPortal, kSettings, "SettingChanged", kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer self) {
                const gchar* ns = nullptr;
                const gchar* key = nullptr;
                GVariant* value = nullptr;
                if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
                g_variant_get(params, "(&s&sv)", &ns, &key, &value);
                if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0) {
                    if (auto dark = from_value(value)) static_cast<DesktopThemeWatcher*>(self)->changed_(*dark);
                }
                g_variant_unref(value);
            },
            this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, kPath, kSettings, "Read",
                                                      g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply != nullptr) {
            GVariant* value = g_variant_get_child_value(reply, 0);
            if (auto dark = from_value(value)) changed_(*dark);
            g_variant_unref(value);
            g_variant_unref(reply);
        }
    }
    settled_ = true;
    // Signals until the watcher is destroyed (a wake-up ends the wait).
    while (bus != nullptr) {
        {
            const std::lock_guard lock(loop_->mutex);
            if (loop_->stopping) break;
        }
        g_main_context_iteration(context, TRUE);
    }
    {
        const std::lock_guard lock(loop_->mutex);
        loop_->context = nullptr;
    }
    if (bus != nullptr) {
        if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
        g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}  // namespace ql::gui::platform
