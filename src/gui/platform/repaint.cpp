/*
 * Sets the request flag before posting the empty event, so the woken loop finds it set.
 */
#include "gui/platform/repaint.hpp"

#include <GLFW/glfw3.h>

namespace ql::gui::platform {

void RepaintHandle::request() const {
    state_->requested.store(true);
    if (state_->open.load()) {
        glfwPostEmptyEvent();
    }
}

}  // namespace ql::gui::platform
