// A window without a display for tests: the same context, input path and fonts as the
// real host, with a fake clipboard, a fixed frame time and helpers that play input.
#pragma once

#include "gui/widgets/ui.hpp"

#include <functional>
#include <string>
#include <vector>

namespace ql::gui::widgets {

class FakeClipboard : public Clipboard {
public:
    std::string get() override { return text; }
    void set(std::string_view value) override { text = value; }
    std::string text;
};

// The texts that `draw` puts into the current window (labels, buttons, fields' texts), in
// drawing order, through the toolkit's text log. Call it inside a window.
[[nodiscard]] std::string logged_text(const std::function<void()>& draw);

class HeadlessUi {
public:
    explicit HeadlessUi(ImVec2 size = {1280.0F, 800.0F});

    FrameOutput frame(const UiContext::Build& build);
    // Frames until no input waits and nothing asks to repaint at once (at most `limit`).
    int settle(const UiContext::Build& build, int limit = 10);

    // Input for the next frame (all of it arrives at once, as within one real frame).
    void key(Key key, bool pressed, Modifiers mods = {}, bool repeat = false);
    void tap(Key key, Modifiers mods = {});
    void type(const std::string& text);
    void move(ImVec2 pos);
    void button(int button, bool pressed);
    void click(ImVec2 pos, int button = 0);
    void send(InputEvent event);
    void press_close() { context_.notify_close_request(); }

    [[nodiscard]] UiContext& context() { return context_; }
    [[nodiscard]] FakeClipboard& clipboard() { return clipboard_; }
    void set_size(ImVec2 size) { input_.display_size = size; }
    // How much time each following frame takes.
    void set_frame_seconds(double seconds) { input_.delta_seconds = seconds; }
    [[nodiscard]] int font_rebuilds() const { return font_rebuilds_; }

private:
    FakeClipboard clipboard_;
    UiContext context_;
    FrameInput input_;
    std::vector<InputEvent> pending_;
    Modifiers mods_;
    int font_rebuilds_ = 0;
};

}  // namespace ql::gui::widgets
