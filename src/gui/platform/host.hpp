// The window host: opens the one native window (GLFW, OpenGL 3.2 core), runs frames of
// the toolkit only when something changed, and hands input, repaints, the clipboard and
// pointer shapes between the window system and the application.
#pragma once

#include "gui/platform/repaint.hpp"
#include "gui/widgets/file_chooser.hpp"
#include "gui/widgets/ui.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ql::gui::platform {

// Straight (non-premultiplied) RGBA pixels, row by row.
struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

struct HostConfig {
    std::string title;
    std::string app_id;  // X11 class and instance name, which desktops match launchers on
    int inner_width = 0;
    int inner_height = 0;
    int min_inner_width = 0;
    int min_inner_height = 0;
    std::optional<IconImage> icon;
    widgets::FontFiles fonts;
};

// What the start took, for the start-up benchmark.
struct StartupTimings {
    double window_ms = 0;       // GLFW, the window and its GL context
    double fonts_ms = 0;        // waiting for the font atlas (built meanwhile on another thread) and uploading it
    double first_frame_ms = 0;  // the application's construction and first frame, presented
    bool cursors_created = false;
};

class HostApp {
public:
    virtual ~HostApp() = default;
    // Sees each batch of input before any widget and may remove or change events.
    virtual void raw_input_hook(std::vector<widgets::InputEvent>& /*events*/) {}
    virtual void update(widgets::Ui& ui) = 0;
    // Runs once the window is closing, before anything is torn down.
    virtual void on_exit() {}
};

// What the application receives when it is built, on the window thread before the first frame.
struct CreationContext {
    widgets::UiContext& ui;
    RepaintHandle repaint;
    // The desktop's file chooser (our own when no portal answers); lives as long as the window.
    widgets::FileDialogs* file_dialogs = nullptr;
};

using AppFactory = std::function<std::unique_ptr<HostApp>(CreationContext&)>;

struct HostHooks {
    // Called once the first frame is on screen.
    std::function<void(const StartupTimings&)> on_first_frame;
    // Called after each frame is drawn, before it is shown (framebuffer size).
    std::function<void(int, int)> after_render;
};

// Blocks until the window is closed. The error is the window system's own text (e.g. no
// display to connect to).
[[nodiscard]] std::expected<void, std::string> run_host(const HostConfig& config, const AppFactory& factory,
                                                        const HostHooks& hooks = {});

// The pixels of the current back buffer (RGB, top row first); for screenshots of the
// window from inside the program.
[[nodiscard]] std::vector<unsigned char> read_frame_rgb(int width, int height);

}  // namespace ql::gui::platform
