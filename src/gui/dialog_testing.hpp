// For the window tests: showing the open dialog until it is placed, and clicking one of the
// buttons of its bar where the dialog layer drew it.
#pragma once

#include "gui/app.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace ql::gui {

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
