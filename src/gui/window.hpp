// The window toolkit: opens the one native window (GLFW + OpenGL + Dear ImGui), hands
// the window application its creation context and runs the event loop until the window
// is closed.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct GLFWwindow;

namespace ql::gui {

class App;

// Straight (non-premultiplied) RGBA pixels, row by row.
struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

struct NativeOptions {
    std::string title;
    std::string app_id;  // X11 class and instance name, which desktops match launchers on
    int inner_width = 0;
    int inner_height = 0;
    int min_inner_width = 0;
    int min_inner_height = 0;
    std::optional<IconImage> icon;
};

// What the application receives when it is built: the window and its current GL context.
struct CreationContext {
    GLFWwindow* window = nullptr;
};

using AppCreator = std::function<std::unique_ptr<App>(CreationContext&)>;

// Opens the window, calls `create` once on this thread before the first frame, and draws
// a frame whenever an event arrives until the window is closed. Blocks until then.
// The error is the toolkit's own text (e.g. no display to connect to).
[[nodiscard]] std::expected<void, std::string> run_native(const NativeOptions& options,
                                                          const AppCreator& create);

}  // namespace ql::gui
