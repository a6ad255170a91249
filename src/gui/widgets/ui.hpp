// One window's interface state (ImGui context, input, focus, memory, theme, fonts) and
// the per-frame facade that widgets and the application draw with. The host (GLFW and
// OpenGL) and the headless test harness both drive frames through `UiContext`.
#pragma once

#include "gui/widgets/focus.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/ids.hpp"
#include "gui/widgets/input.hpp"
#include "gui/widgets/theme.hpp"

#include <imgui.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql::gui::widgets {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    [[nodiscard]] virtual std::string get() = 0;
    virtual void set(std::string_view text) = 0;
};

// Pointer shapes the host can show; Grab and NotAllowed are our own images.
enum class Cursor { Arrow, Text, ResizeHorizontal, ResizeVertical, Hand, Grab, NotAllowed };

struct ClipboardEvent {
    ClipboardAction action = ClipboardAction::Copy;
    std::string text;  // what is pasted, for Paste
};

class UiContext;

class Ui {
public:
    explicit Ui(UiContext& context) : context_(&context) {}

    [[nodiscard]] Keys& keys();
    [[nodiscard]] Focus& focus();
    [[nodiscard]] Memory& memory();
    [[nodiscard]] ThemeState& theme();
    [[nodiscard]] const Style& style() const;
    [[nodiscard]] FontSet& fonts() const;
    [[nodiscard]] Clipboard& clipboard();
    // The frame number, which also ages temporary memory.
    [[nodiscard]] int pass() const;
    [[nodiscard]] double time() const;

    // Another frame soon, or after `seconds` at the latest.
    void repaint();
    void repaint_after(double seconds);
    void set_cursor(Cursor cursor);

    // The window's close button was pressed (or `request_close` was called last frame);
    // the close goes ahead at the end of this frame unless cancelled.
    [[nodiscard]] bool close_requested() const;
    void cancel_close();
    void request_close();

    // Copy, cut and paste asked for by the keyboard this frame; paste carries the text.
    std::vector<ClipboardEvent> clipboard_events();

    [[nodiscard]] UiContext& context() { return *context_; }

private:
    UiContext* context_;
};

// What a frame asks of the host.
struct FrameOutput {
    ImDrawData* draw_data = nullptr;
    Cursor cursor = Cursor::Arrow;
    bool repaint_now = false;                  // input still waiting, settling, or asked
    std::optional<double> repaint_after;       // seconds from now
    bool close = false;                        // the window may close now
};

struct FrameInput {
    ImVec2 display_size{1280.0F, 800.0F};
    ImVec2 framebuffer_scale{1.0F, 1.0F};
    double delta_seconds = 1.0 / 60.0;
};

class UiContext {
public:
    using Hook = std::function<void(std::vector<InputEvent>&)>;
    using Build = std::function<void(Ui&)>;

    UiContext(Clipboard& clipboard, FontFiles fonts = {}, float scale = 1.0F);
    // With fonts built beforehand (e.g. on another thread).
    UiContext(Clipboard& clipboard, std::unique_ptr<FontSet> fonts);
    ~UiContext();
    UiContext(const UiContext&) = delete;
    UiContext& operator=(const UiContext&) = delete;

    // New events from the window system; the hook sees them before anything else.
    void add_input(std::vector<InputEvent> events);
    void set_raw_input_hook(Hook hook) { hook_ = std::move(hook); }
    // The window's close button.
    void notify_close_request();

    FrameOutput frame(const FrameInput& input, const Build& build);
    // Between frames: adds the characters labels found missing to the atlas, at most
    // twice a second. True when the atlas changed (the renderer uploads it again).
    bool update_fonts();
    // The display's content scale changed (the window moved to another screen, or the
    // desktop's scale was changed): fonts are rebuilt at it by the next `update_fonts`, so
    // never within a frame, and the style's sizes follow from the next frame.
    void set_content_scale(float scale);

    [[nodiscard]] ImGuiContext* imgui() const { return imgui_; }
    [[nodiscard]] FontSet& fonts() { return *fonts_; }
    [[nodiscard]] ThemeState& theme() { return theme_; }
    [[nodiscard]] Memory& memory() { return memory_; }
    [[nodiscard]] Focus& focus() { return focus_; }
    [[nodiscard]] int frame_count() const { return frame_count_; }

private:
    friend class Ui;

    // Seconds until the atlas may be rebuilt again.
    [[nodiscard]] double font_rebuild_wait() const;

    ImGuiContext* imgui_ = nullptr;
    Clipboard* clipboard_;
    std::unique_ptr<FontSet> fonts_;
    ThemeState theme_;
    Memory memory_;
    Focus focus_;
    Feeder feeder_;
    Hook hook_;
    std::vector<FedEvent> fed_;
    std::unique_ptr<Keys> keys_;
    double time_ = 0.0;
    double last_font_rebuild_ = -1.0;
    int frame_count_ = 0;
    int settle_frames_ = 0;
    float scale_ = 1.0F;
    std::optional<float> new_scale_;
    std::string clipboard_buffer_;

    // Per frame.
    bool repaint_now_ = false;
    std::optional<double> repaint_after_;
    Cursor cursor_ = Cursor::Arrow;
    bool close_pending_ = false;
    bool close_in_frame_ = false;
    bool close_cancelled_ = false;
};

}  // namespace ql::gui::widgets
