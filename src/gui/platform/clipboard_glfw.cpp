/*
 * Passes clipboard text between std::string and GLFW's C-string calls for one window; a null from
 * GLFW reads as empty.
 */
#include "gui/platform/clipboard_glfw.hpp"

#include <GLFW/glfw3.h>

#include <string>

namespace ql::gui::platform {

std::string GlfwClipboard::get() {
    const char* text = glfwGetClipboardString(window_);
    return text != nullptr ? std::string(text) : std::string();
}

void GlfwClipboard::set(std::string_view text) { glfwSetClipboardString(window_, std::string(text).c_str()); }

}  // namespace ql::gui::platform
