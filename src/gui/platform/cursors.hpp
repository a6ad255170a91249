// Pointer shapes: GLFW's standard ones and two of our own images GLFW 3.3 lacks.
#pragma once

#include "gui/widgets/ui.hpp"

#include <array>
#include <vector>

struct GLFWwindow;
struct GLFWcursor;

namespace ql::gui::platform {

// 24 × 24 RGBA images: a hand with closed fingers for grabbing, a barred circle for
// not-allowed.
[[nodiscard]] std::vector<unsigned char> grab_cursor_image();
[[nodiscard]] std::vector<unsigned char> not_allowed_cursor_image();
inline constexpr int kCursorSize = 24;

class Cursors {
public:
    Cursors();
    ~Cursors();
    Cursors(const Cursors&) = delete;
    Cursors& operator=(const Cursors&) = delete;
    void show(GLFWwindow* window, widgets::Cursor cursor);
    [[nodiscard]] bool all_created() const;

private:
    std::array<GLFWcursor*, 7> cursors_{};
    widgets::Cursor shown_ = widgets::Cursor::Arrow;
};

}  // namespace ql::gui::platform
