// The system clipboard through GLFW (X11 selections; what is copied lives as long as the
// process).
#pragma once

#include "gui/widgets/ui.hpp"

struct GLFWwindow;

namespace ql::gui::platform {

class GlfwClipboard : public widgets::Clipboard {
public:
    explicit GlfwClipboard(GLFWwindow* window) : window_(window) {}
    std::string get() override;
    void set(std::string_view text) override;

private:
    GLFWwindow* window_;
};

}  // namespace ql::gui::platform
