// The host the screenshot sheets run in: a 1280 × 800 window whose every rendered frame is
// offered to the sheet (`capture`), which shoots the ones it wants and then quits.
#pragma once

#include "gui/platform/host.hpp"

#include <cstdio>
#include <string>

namespace ql::gui::testing {

// Runs the sheet `make` builds; the program's exit code.
template <typename Make>
int run_sheet(const char* title, const char* app_id, Make make) {
    platform::HostConfig c;
    c.title = title;
    c.app_id = app_id;
    c.inner_width = 1280;
    c.inner_height = 800;
    decltype(make().get()) sheet = nullptr;
    platform::HostHooks hooks;
    hooks.after_render = [&](int w, int h) {
        if (sheet != nullptr) sheet->capture(w, h);
    };
    const auto ran = platform::run_host(
        c,
        [&](platform::CreationContext&) {
            auto app = make();
            sheet = app.get();
            return app;
        },
        hooks);
    if (!ran) {
        std::fputs((ran.error() + "\n").c_str(), stderr);
        return 1;
    }
    return 0;
}

}  // namespace ql::gui::testing
