// The window's input, frame by frame: logical key and pointer events queued by the host,
// fed to ImGui without losing a press shorter than a frame, and read (and consumed) by
// our widgets before ImGui's own widgets see them.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::gui::widgets {

// Keys by what is printed on them, not by their position on the keyboard.
enum class Key : std::uint8_t {
    None = 0,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18,
    F19, F20, F21, F22, F23, F24, F25, F26, F27, F28, F29, F30, F31, F32, F33, F34, F35,
    Escape, Enter, Tab, Backspace, Insert, Delete,
    ArrowLeft, ArrowRight, ArrowUp, ArrowDown, Home, End, PageUp, PageDown, Space,
    Minus, Period, Plus, Equals, Semicolon, Colon, Comma, Slash, Questionmark, Exclamationmark,
    Backslash, Pipe, OpenBracket, CloseBracket, OpenCurlyBracket, CloseCurlyBracket, Backtick, Quote,
    Copy, Cut, Paste,
    Count
};

[[nodiscard]] constexpr Key letter_key(char upper) { return static_cast<Key>(static_cast<int>(Key::A) + (upper - 'A')); }
[[nodiscard]] constexpr Key digit_key(int digit) { return static_cast<Key>(static_cast<int>(Key::Num0) + digit); }
[[nodiscard]] constexpr Key function_key(int n) { return static_cast<Key>(static_cast<int>(Key::F1) + n - 1); }

// `command` is the platform's command key, which is Ctrl on Linux; `mac_cmd` stays false
// here and exists so shortcut labels can name it.
struct Modifiers {
    bool alt = false;
    bool ctrl = false;
    bool shift = false;
    bool command = false;
    bool mac_cmd = false;
    [[nodiscard]] bool any_ctrl() const { return ctrl || command || mac_cmd; }
    bool operator==(const Modifiers&) const = default;
};
inline constexpr Modifiers kNoMods{};
inline constexpr Modifiers kCtrl{.ctrl = true, .command = true};
inline constexpr Modifiers kShift{.shift = true};
inline constexpr Modifiers kCtrlShift{.ctrl = true, .shift = true, .command = true};

struct KeyEvent {
    Key key = Key::None;
    bool pressed = true;  // true for presses and auto-repeats
    bool repeat = false;
    Modifiers mods;
};
struct TextEvent {
    std::string text;  // UTF-8
};
struct PointerMove {
    ImVec2 pos;
};
// When the host got an event, in seconds on its clock: the event happened after `after`
// (the host's previous look at the window system) and by `by` (when the host read it).
struct EventTime {
    double after = 0.0;
    double by = 0.0;
};
struct PointerButton {
    int button = 0;  // 0 left, 1 right, 2 middle
    bool pressed = true;
    Modifiers mods;
    std::optional<EventTime> time;  // absent: the frame's time stands in
};
struct Wheel {
    ImVec2 delta;  // in lines; positive y scrolls up
};
struct PointerGone {};
struct WindowFocus {
    bool focused = true;
};
using InputEvent = std::variant<KeyEvent, TextEvent, PointerMove, PointerButton, Wheel, PointerGone, WindowFocus>;

// Events as they came from the window system, in order; filled and drained on the
// window thread.
class InputQueue {
public:
    void push(InputEvent event) { events_.push_back(std::move(event)); }
    [[nodiscard]] bool empty() const { return events_.empty(); }
    [[nodiscard]] std::vector<InputEvent> take();

private:
    std::vector<InputEvent> events_;
};

// Keys the focused widget keeps from ImGui's own handling during the next frame
// (ImGui acts on Tab and arrows inside NewFrame, before any widget runs).
struct KeyLock {
    bool tab = false;
    bool arrows = false;
};

// One fed event, with where its characters went in ImGui's character queue.
struct FedEvent {
    InputEvent event;
    bool consumed = false;
    int char_begin = 0;  // range in io.InputQueueCharacters (text events)
    int char_end = 0;
};

// Writes the frame's events into ImGuiIO. A key or button that changes twice within one
// frame stops the frame's feed there: that event and everything after it wait for the
// next frame, so a tap shorter than a frame still shows as down for one frame. A plain
// character key let go in the frame that pressed it is the exception: its release is
// held over to the next frame and the typing behind it goes on. While a text field is
// active, text after a key that may move the focus (Tab, Enter, a shortcut; not a plain
// character key) waits for the next frame too: text typed right after Tab (an auto-typed
// login) would otherwise be lost between the two fields.
class Feeder {
public:
    // Appends the new events behind any left over from the previous frame.
    void add(std::vector<InputEvent> events);
    // Feeds as many waiting events as fit this frame into `io` and returns them.
    // `frame_time` is ImGui's clock once this frame has begun.
    std::vector<FedEvent> feed(ImGuiIO& io, KeyLock lock, double frame_time);
    // Events held back for a later frame: the host draws again at once.
    [[nodiscard]] bool pending() const { return !waiting_.empty() || !release_next_.empty(); }
    // Hides a held key from ImGui until it is released.
    void suppress(ImGuiIO& io, Key key);
    // The text a consumed press typed has not been fed yet: drop it when it comes.
    void drop_text_of_consumed_press() { drop_next_text_ = true; }
    [[nodiscard]] Modifiers modifiers() const { return mods_; }

private:
    void time_press(ImGuiIO& io, int button, std::optional<EventTime> time, double frame_time);

    std::deque<InputEvent> waiting_;
    std::vector<bool> held_ = std::vector<bool>(static_cast<std::size_t>(Key::Count), false);
    std::vector<bool> suppressed_ = std::vector<bool>(static_cast<std::size_t>(Key::Count), false);
    std::vector<Key> release_next_;  // typing keys released in the frame that pressed them
    Modifiers mods_;
    bool drop_next_text_ = false;
    std::optional<EventTime> last_press_[5];  // when each button was last pressed
};

// Sets io.KeyMap to our logical key indices (done once per context).
void install_key_map(ImGuiIO& io);

enum class ClipboardAction { Copy, Cut, Paste };

// The frame's key and text events for our widgets. Consuming a press hides it from every
// widget drawn after, ours and ImGui's.
class Keys {
public:
    Keys(std::vector<FedEvent>& events, Feeder& feeder) : events_(&events), feeder_(&feeder) {}

    // Counts and removes the presses (auto-repeats included) of `key` with these
    // modifiers. Ctrl (or the command key) must match exactly; Shift and Alt must be held
    // when named and are ignored when not.
    int consume(Modifiers mods, Key key);
    // Counts without removing.
    [[nodiscard]] int peek(Modifiers mods, Key key) const;
    [[nodiscard]] bool pressed(Modifiers mods, Key key) const { return peek(mods, key) > 0; }
    // The text typed this frame and not consumed.
    [[nodiscard]] std::string typed_text() const;
    // Removes the frame's typed text so no later widget gets it.
    void consume_text();
    // Copy, cut and paste asked for by the keyboard (Ctrl+C/X/V, Ctrl+Ins, Shift+Del/Ins),
    // consumed as read.
    std::vector<ClipboardAction> consume_clipboard_actions();
    [[nodiscard]] Modifiers modifiers() const { return feeder_->modifiers(); }
    // Everything fed this frame, consumed events marked.
    [[nodiscard]] const std::vector<FedEvent>& events() const { return *events_; }

private:
    void hide(std::size_t index);

    std::vector<FedEvent>* events_;
    Feeder* feeder_;
};

[[nodiscard]] bool matches(const KeyEvent& event, Modifiers mods, Key key);

}  // namespace ql::gui::widgets
