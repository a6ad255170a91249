/*
 * Reports the desktop's dark or light preference by one blocking read of the portal's setting,
 * then by its change signals. The constructor hands the thread a setup step and a teardown step;
 * setup() connects, subscribes and reads, in that order. Both sources pass through from_value()
 * and call changed_ only when the value names a preference.
 */
#include "gui/platform/desktop_theme.hpp"

#include <cstring>

namespace ql::gui::platform {

namespace {

constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Read answers a variant that holds the value, some portals one level deeper.
std::optional<bool> from_value(GVariant* value) {
    // v holds one reference throughout: the inner value is taken before its wrapper is released. A
    // uint32 1 wrapped twice goes round the loop twice and gives true; any other final type gives
    // nullopt.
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

DesktopThemeWatcher::DesktopThemeWatcher(std::function<void(bool dark)> changed, std::string bus_address)
    : changed_(std::move(changed)), address_(std::move(bus_address)) {
    // The thread uses this object's members, so changed_ may run before the constructor returns.
    thread_.start([this](GMainContext*) { return setup(); },
                  [this] {
                      if (bus_ == nullptr) return;
                      // Others may keep the connection alive after our unref, so the callback
                      // holding this object's pointer must be removed first.
                      if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
                      g_object_unref(bus_);
                      bus_ = nullptr;
                  });
}

bool DesktopThemeWatcher::setup() {
    bus_ = connect_bus(address_);
    if (bus_ == nullptr) {
        settled_ = true;
        return false;
    }
    // Subscribe first, so a change right after the read is not missed.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kSettings, "SettingChanged", kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
            const gchar* ns = nullptr;
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            // ns and key point into params and are not freed; value is a new reference, released
            // below.
            g_variant_get(params, "(&s&sv)", &ns, &key, &value);
            if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0) {
                if (auto dark = from_value(value)) static_cast<DesktopThemeWatcher*>(self)->changed_(*dark);
            }
            g_variant_unref(value);
        },
        this, nullptr);
    // Waits at most 2000 ms. Errors are not collected: a failure or a reply of another type gives
    // null, and nothing is reported.
    GVariant* reply = g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, kSettings, "Read",
                                                  g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) {
        GVariant* value = g_variant_get_child_value(reply, 0);
        if (auto dark = from_value(value)) changed_(*dark);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    // Set after changed_ has run, so whoever sees it true knows the first report is already
    // delivered.
    settled_ = true;
    return true;
}

}  // namespace ql::gui::platform
