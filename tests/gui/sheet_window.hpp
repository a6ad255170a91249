// The window the sheets open: the program's title and id at its first size.
#pragma once

#include "gui/window.hpp"

namespace ql::gui::testing {

inline NativeOptions sheet_window_options() {
    NativeOptions options;
    options.title = "quietLighthouse";
    options.app_id = "quietLighthouse";
    options.inner_width = 1280;
    options.inner_height = 800;
    return options;
}

}  // namespace ql::gui::testing
