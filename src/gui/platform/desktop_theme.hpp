// The desktop's colour preference (dark or light), read from the desktop portal's
// settings and followed while the window runs.
#pragma once

#include "gui/platform/portal.hpp"
#include "gui/platform/repaint.hpp"
#include "gui/widgets/theme.hpp"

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

// The window's side: the latest preference, handed to the theme at the start of a frame;
// each change asks for a frame.
class DesktopPreference {
public:
    explicit DesktopPreference(RepaintHandle repaint, std::string bus_address = {})
        : watcher_(
              [this, repaint](bool dark) {
                  value_ = dark ? 1 : 0;
                  repaint.request();
              },
              std::move(bus_address)) {}
    // Called on the window thread, once per frame.
    void apply(widgets::ThemeState& theme) const {
        const int v = value_;
        if (v >= 0) theme.set_desktop_dark(v == 1);
    }
    [[nodiscard]] bool settled() const { return watcher_.settled(); }

private:
    std::atomic<int> value_{-1};  // -1: no answer, 0 light, 1 dark
    DesktopThemeWatcher watcher_;  // last: stopped before the value goes
};

}  // namespace ql::gui::platform
