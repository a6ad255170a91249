// Opens a web address in the desktop's browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ql::gui::platform {

// Starts a program without a shell and without waiting for it.
class Launcher {
public:
    virtual ~Launcher() = default;
    virtual bool launch(const std::vector<std::string>& argv) = 0;
};

// posix_spawn in a session of its own; a background thread reaps it.
class SpawnLauncher : public Launcher {
public:
    bool launch(const std::vector<std::string>& argv) override;
};

// Only https addresses, without blanks or control characters, with a host.
[[nodiscard]] bool is_openable_url(std::string_view url);

// Hands the address to xdg-open as one argument; false when refused or not started.
bool open_url(std::string_view url, Launcher& launcher);
bool open_url(std::string_view url);

}  // namespace ql::gui::platform
