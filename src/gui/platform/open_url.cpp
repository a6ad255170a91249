/*
 * Checks that a web address is fit to open and passes it to xdg-open through a Launcher, with the
 * one-argument open_url supplying the real one.
 */
#include "gui/platform/open_url.hpp"

#include "base/spawn.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <thread>

namespace ql::gui::platform {

bool is_openable_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != scheme[i]) return false;
    }
    const bool clean = std::ranges::none_of(url, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
    const char first_host = url[scheme.size()];
    return clean && first_host != '/' && first_host != '?' && first_host != '#';
}

bool SpawnLauncher::launch(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    base::SpawnRequest request;
    request.argv = argv;
    // The window's own streams; its own session, so closing the window does not take the
    // browser with it.
    request.in = request.out = request.err = base::ChildStream::inherit();
    request.new_session = true;
    const auto spawned = base::spawn_child(request);
    if (!spawned) return false;
    const pid_t pid = *spawned;
    // Without a wait the finished child would stay a zombie. The thread copies the pid because it
    // outlives this call.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

bool open_url(std::string_view url, Launcher& launcher) {
    if (!is_openable_url(url)) return false;
    return launcher.launch({"xdg-open", std::string(url)});
}

bool open_url(std::string_view url) {
    SpawnLauncher launcher;
    return open_url(url, launcher);
}

}  // namespace ql::gui::platform
