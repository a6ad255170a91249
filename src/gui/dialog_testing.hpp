// For the window tests: showing the open dialog until it is placed, and clicking one of the
// buttons of its bar where the dialog layer drew it.
#pragma once

#include "gui/frame.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace ql::gui {

// Draws frames until `done` holds, 10 ms apart so the workers' answers come in between;
// false after 400 frames.
template <typename Frame, typename Done>
bool frames_until(Frame&& frame, Done&& done) {
    for (int i = 0; i < 400; ++i) {
        frame();
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

template <typename Frame>
void show_dialog(Frame&& frame) {
    for (int f = 0; f < 4; ++f) {
        frame();
    }
}

template <typename Settle>
void click_dialog_button(widgets::HeadlessUi& ui, const App& app, std::string_view label, Settle&& settle) {
    auto centre = app.dialog_button_centre(label);
    ASSERT_TRUE(centre) << label;
    ui.click(*centre);
    settle();
}

}  // namespace ql::gui
