// Terminal input: a byte-fed parser for every key form the common terminals send
// (legacy xterm, tmux, rxvt, the linux console, modifyOtherKeys, the kitty protocol),
// mouse reports (SGR, urxvt, X10), bracketed paste, focus and replies to our queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ql::term {

enum class Key : std::uint8_t {
    Char, Enter, Esc, Backspace, Tab, BackTab, Delete, Insert,
    Home, End, PageUp, PageDown, Up, Down, Left, Right, F
};
enum KeyMod : std::uint8_t { kShift = 1, kAlt = 2, kCtrl = 4 };
enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    Key code = Key::Char;
    char32_t ch = 0;       // Key::Char
    std::uint8_t fn = 0;   // Key::F: 1 to 12
    std::uint8_t mods = 0;
    KeyKind kind = KeyKind::Press;
    bool operator==(const KeyEvent&) const = default;
};

enum class MouseKind : std::uint8_t { Down, Up, Drag, Moved, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };

struct MouseEvent {
    MouseKind kind = MouseKind::Down;
    std::uint8_t button = 0;  // 0 left, 1 middle, 2 right
    std::uint16_t col = 0, row = 0;  // from 0
    std::uint8_t mods = 0;
    bool operator==(const MouseEvent&) const = default;
};

struct PasteEvent {
    std::string text;  // valid UTF-8, line ends as "\n"
    bool truncated = false;
    bool operator==(const PasteEvent&) const = default;
};

struct ResizeEvent {
    std::uint16_t width = 0, height = 0;
    bool operator==(const ResizeEvent&) const = default;
};

struct FocusEvent {
    bool gained = false;
    bool operator==(const FocusEvent&) const = default;
};

using Event = std::variant<KeyEvent, MouseEvent, PasteEvent, ResizeEvent, FocusEvent>;

// Answers to the queries the terminal layer sends at start; never delivered as keys.
struct Reply {
    enum class Kind : std::uint8_t { DeviceAttributes, KeyboardFlags };
    Kind kind = Kind::DeviceAttributes;
    unsigned value = 0;
    bool operator==(const Reply&) const = default;
};

struct ParserOptions {
    bool drop_motion = true;              // pointer moves without a button
    std::size_t paste_cap = 1u << 20;     // bytes kept of one paste
};

class InputParser {
public:
    explicit InputParser(ParserOptions options = {}) : options_(options) {}
    void feed(std::string_view bytes);
    [[nodiscard]] std::optional<Event> next();
    [[nodiscard]] std::optional<Reply> next_reply();
    // Bytes that may start a longer sequence are waiting (a lone ESC, half a sequence).
    [[nodiscard]] bool has_partial() const;
    // No more bytes came in time: what waits is decoded as typed keys.
    void on_timeout();

private:
    enum class Step : std::uint8_t { Done, Partial };
    void decode(bool force);
    Step decode_one(bool force);
    Step decode_csi(std::size_t start, bool force);
    Step decode_ss3(std::size_t start, bool force);
    Step decode_plain(std::size_t at, std::uint8_t mods, std::size_t prefix, bool force);
    void take_paste();
    void emit(Event e);

    ParserOptions options_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::deque<Event> events_;
    std::deque<Reply> replies_;
    bool in_paste_ = false;
    std::string paste_;
    bool paste_truncated_ = false;
};

}  // namespace ql::term
