// The desktop's colour preference (dark or light), read from the desktop portal's
// settings and followed while the window runs.
#pragma once

#include "gui/platform/portal.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace ql::gui::platform {

// The portal's "color-scheme" value: 1 prefers dark, 2 prefers light, anything else none.
[[nodiscard]] std::optional<bool> dark_from_color_scheme(unsigned value);

// Watches the preference on a thread of its own. `changed` runs on that thread with the
// preference read at start and with each change the portal signals; it is never called
// when no portal answers (the window then keeps its default, dark).
class DesktopThemeWatcher {
public:
    // `bus_address` empty: the session bus.
    explicit DesktopThemeWatcher(std::function<void(bool dark)> changed, std::string bus_address = {});
    ~DesktopThemeWatcher() { thread_.stop(); }
    DesktopThemeWatcher(const DesktopThemeWatcher&) = delete;
    DesktopThemeWatcher& operator=(const DesktopThemeWatcher&) = delete;

    // True once the first read finished, with or without an answer.
    [[nodiscard]] bool settled() const { return settled_; }

private:
    bool setup();

    std::function<void(bool)> changed_;
    std::string address_;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    std::atomic<bool> settled_{false};
    ContextThread thread_;
};

}  // namespace ql::gui::platform
