// GLFW's key, text and pointer callbacks turned into the toolkit's input events, with
// keys named by the character printed on them in the current keyboard layout.
#pragma once

#include "gui/widgets/input.hpp"

#include <optional>

struct GLFWwindow;

namespace ql::gui::platform {

// `key_name` is what GLFW reports for a printable key in the current layout (null when
// none); keys it does not name by a known character keep their position's meaning.
[[nodiscard]] widgets::Key logical_key(int glfw_key, const char* key_name);
[[nodiscard]] widgets::Modifiers modifiers_of(int glfw_mods);
// GLFW reports a modifier key's own press with the modifiers held before it.
[[nodiscard]] widgets::Modifiers after_modifier_key(widgets::Modifiers before, int glfw_key, bool pressed);

// What the window's callbacks collect between two looks of the loop.
struct WindowEvents {
    widgets::InputQueue queue;
    bool close_requested = false;  // the close button; the application decides
    bool dirty = false;            // exposed or resized: draw again
    std::optional<float> content_scale;  // the display's scale changed to this (vertical)
    double looked_at = 0.0;  // when the host last read the window system's events (glfwGetTime)
};

// Sets every callback of `window` to write into `events` (kept in the window's user pointer).
void install_input_callbacks(GLFWwindow* window, WindowEvents& events);

}  // namespace ql::gui::platform
