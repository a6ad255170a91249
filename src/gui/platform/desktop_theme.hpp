// The desktop's colour preference (dark or light), read from the desktop portal's
// settings and followed while the window runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ql::gui::platform {

// The portal's "color-scheme" value: 1 prefers dark, 2 prefers light, anything else none.
[[nodiscard]] std::optional<bool> dark_from_color_scheme(unsigned value);

// Watches the preference on a thread of its own. `changed` runs on that thread with the
// preference read at start and with each change the portal signals; it is never called
// when no portal answers (the window then keeps its default, dark).
class DesktopThemeWatcher {
public:
    // `bus_address` empty: the session bus.
    DesktopThemeWatcher(std::function<void(bool dark)> changed, std::string bus_address = {});
    ~DesktopThemeWatcher();
    DesktopThemeWatcher(const DesktopThemeWatcher&) = delete;
    DesktopThemeWatcher& operator=(const DesktopThemeWatcher&) = delete;

    // True once the first read finished, with or without an answer.
    [[nodiscard]] bool settled() const { return settled_; }

private:
    struct Loop;
    void run();

    std::function<void(bool)> changed_;
    std::string address_;
    std::shared_ptr<Loop> loop_;
    std::atomic<bool> settled_{false};
    std::thread thread_;
};

}  // namespace ql::gui::platform
