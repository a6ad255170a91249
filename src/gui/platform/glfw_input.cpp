/*
 * Turns GLFW window callbacks into toolkit events and flags gathered in one WindowEvents.
 * install_input_callbacks() stores its address in the window's user pointer, and the callbacks
 * find it there through events_of() and queue_of(). For a key press, logical_key() first tries the
 * character of the current layout and then falls back to the key's position. Modifier keys take
 * their own path, so that their event carries the state after the press. Typed text arrives
 * through a separate callback and is encoded as UTF-8.
 */
#include "gui/platform/glfw_input.hpp"

#include <GLFW/glfw3.h>

#include <string>

namespace ql::gui::platform {

using widgets::Key;
using widgets::Modifiers;

namespace {

// Accepts names of exactly one byte. "é" takes two bytes in UTF-8 and gives None, as do null and
// an empty name; the caller then goes by position.
Key from_character(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[1] != '\0') {
        return Key::None;
    }
    const char c = name[0];
    if (c >= 'a' && c <= 'z') {
        // Lower case is raised first, so "q" and "Q" give the same key: 'q' - 'a' + 'A' is 'Q'.
        return widgets::letter_key(static_cast<char>(c - 'a' + 'A'));
    }
    if (c >= 'A' && c <= 'Z') {
        return widgets::letter_key(c);
    }
    if (c >= '0' && c <= '9') {
        return widgets::digit_key(c - '0');
    }
    switch (c) {
    case '-': return Key::Minus;
    case '.': return Key::Period;
    case '+': return Key::Plus;
    case '=': return Key::Equals;
    case ';': return Key::Semicolon;
    case ':': return Key::Colon;
    case ',': return Key::Comma;
    case '/': return Key::Slash;
    case '?': return Key::Questionmark;
    case '!': return Key::Exclamationmark;
    case '\\': return Key::Backslash;
    case '|': return Key::Pipe;
    case '[': return Key::OpenBracket;
    case ']': return Key::CloseBracket;
    case '{': return Key::OpenCurlyBracket;
    case '}': return Key::CloseCurlyBracket;
    case '`': return Key::Backtick;
    case '\'': return Key::Quote;
    default: return Key::None;
    }
}

// Reads the key by its place on a US keyboard. The range tests rely on GLFW numbering letters,
// digits, keypad digits and function keys without gaps.
Key by_position(int k) {
    if (k >= GLFW_KEY_A && k <= GLFW_KEY_Z) {
        return widgets::letter_key(static_cast<char>('A' + (k - GLFW_KEY_A)));
    }
    if (k >= GLFW_KEY_0 && k <= GLFW_KEY_9) {
        return widgets::digit_key(k - GLFW_KEY_0);
    }
    if (k >= GLFW_KEY_KP_0 && k <= GLFW_KEY_KP_9) {
        // Keypad digits become the same keys as the digit row, so the toolkit cannot tell them
        // apart.
        return widgets::digit_key(k - GLFW_KEY_KP_0);
    }
    if (k >= GLFW_KEY_F1 && k <= GLFW_KEY_F25) {
        // Function keys count from 1: GLFW_KEY_F1 gives 1 and GLFW_KEY_F25 gives 25.
        return widgets::function_key(k - GLFW_KEY_F1 + 1);
    }
    switch (k) {
    case GLFW_KEY_ESCAPE: return Key::Escape;
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER: return Key::Enter;
    case GLFW_KEY_TAB: return Key::Tab;
    case GLFW_KEY_BACKSPACE: return Key::Backspace;
    case GLFW_KEY_INSERT: return Key::Insert;
    case GLFW_KEY_DELETE: return Key::Delete;
    case GLFW_KEY_LEFT: return Key::ArrowLeft;
    case GLFW_KEY_RIGHT: return Key::ArrowRight;
    case GLFW_KEY_UP: return Key::ArrowUp;
    case GLFW_KEY_DOWN: return Key::ArrowDown;
    case GLFW_KEY_HOME: return Key::Home;
    case GLFW_KEY_END: return Key::End;
    case GLFW_KEY_PAGE_UP: return Key::PageUp;
    case GLFW_KEY_PAGE_DOWN: return Key::PageDown;
    case GLFW_KEY_SPACE: return Key::Space;
    case GLFW_KEY_APOSTROPHE: return Key::Quote;
    case GLFW_KEY_COMMA: return Key::Comma;
    case GLFW_KEY_MINUS:
    case GLFW_KEY_KP_SUBTRACT: return Key::Minus;
    case GLFW_KEY_PERIOD:
    case GLFW_KEY_KP_DECIMAL: return Key::Period;
    case GLFW_KEY_SLASH:
    case GLFW_KEY_KP_DIVIDE: return Key::Slash;
    case GLFW_KEY_SEMICOLON: return Key::Semicolon;
    case GLFW_KEY_EQUAL:
    case GLFW_KEY_KP_EQUAL: return Key::Equals;
    case GLFW_KEY_KP_ADD: return Key::Plus;
    case GLFW_KEY_LEFT_BRACKET: return Key::OpenBracket;
    case GLFW_KEY_RIGHT_BRACKET: return Key::CloseBracket;
    case GLFW_KEY_BACKSLASH: return Key::Backslash;
    case GLFW_KEY_GRAVE_ACCENT: return Key::Backtick;
    // Keys without an entry, such as Caps Lock, end as None, and the key callback drops them.
    default: return Key::None;
    }
}

// The first range follows GLFW's ASCII-like numbering from apostrophe to grave accent, which takes
// in digits, letters and punctuation. Space lies below it and the keypad above, so those go by
// position. The two WORLD keys have no entry in by_position(), so they count only when their
// character is known.
bool printable(int k) {
    return (k >= GLFW_KEY_APOSTROPHE && k <= GLFW_KEY_GRAVE_ACCENT) || k == GLFW_KEY_WORLD_1 || k == GLFW_KEY_WORLD_2;
}

// Encodes one code point in one to four bytes: the first byte tells the length and each later one
// carries six bits. é, 0xE9, gives C3 A9, and €, 0x20AC, gives E2 82 AC. The value is not checked,
// so it must be a valid code point.
std::string utf8(unsigned int cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Valid only after install_input_callbacks() has set the user pointer. Other code must not use
// that pointer for itself, since the cast here trusts its type.
WindowEvents& events_of(GLFWwindow* window) { return *static_cast<WindowEvents*>(glfwGetWindowUserPointer(window)); }
widgets::InputQueue& queue_of(GLFWwindow* window) { return events_of(window).queue; }

}  // namespace

// On a French layout the US W position is named "z" and gives Z, while the key named "&" matches
// nothing and gives Num1 from its position.
Key logical_key(int glfw_key, const char* key_name) {
    if (printable(glfw_key)) {
        if (const Key named = from_character(key_name); named != Key::None) {
            return named;
        }
    }
    return by_position(glfw_key);
}

// command follows Ctrl, so a shortcut that tests either flag sees the same state. The Super key is
// not reported.
Modifiers modifiers_of(int glfw_mods) {
    const bool ctrl = (glfw_mods & GLFW_MOD_CONTROL) != 0;
    return Modifiers{.alt = (glfw_mods & GLFW_MOD_ALT) != 0,
                     .ctrl = ctrl,
                     .shift = (glfw_mods & GLFW_MOD_SHIFT) != 0,
                     .command = ctrl};
}

// Left and right keys share one flag, so a release of either one clears it. Super and other keys
// leave the state as it was.
Modifiers after_modifier_key(Modifiers before, int glfw_key, bool pressed) {
    switch (glfw_key) {
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL: before.ctrl = before.command = pressed; break;
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT: before.shift = pressed; break;
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT: before.alt = pressed; break;
    default: break;
    }
    return before;
}

// GLFW takes plain function pointers, so the lambdas capture nothing and reach their state through
// the user pointer. events must therefore outlive the callbacks, and an earlier user pointer or
// callback of these kinds is replaced.
void install_input_callbacks(GLFWwindow* window, WindowEvents& events) {
    glfwSetWindowUserPointer(window, &events);
    glfwSetWindowCloseCallback(window, [](GLFWwindow* w) {
        // The application may cancel: the window only closes when the loop says so.
        glfwSetWindowShouldClose(w, GLFW_FALSE);
        events_of(w).close_requested = true;
    });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { events_of(w).dirty = true; });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { events_of(w).dirty = true; });
    glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float, float y) {
        // Filling the optional is itself the news that the scale changed; the horizontal scale is
        // ignored.
        events_of(w).content_scale = y;
        events_of(w).dirty = true;
    });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        if (key == GLFW_KEY_UNKNOWN) {
            return;
        }
        // A repeat counts as pressed too, and the event marks it separately.
        const bool pressed = action != GLFW_RELEASE;
        Modifiers now = modifiers_of(mods);
        Key logical = Key::None;
        // GLFW numbers the eight modifier keys in a row, from left Shift to right Super. Their
        // event goes out with Key::None, so it tells a change of modifiers and no key.
        if (key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER) {
            now = after_modifier_key(now, key, pressed);
        } else {
            // The layout's name is asked for on every press, so a switch of keyboard layout takes
            // effect without a restart.
            logical = logical_key(key, printable(key) ? glfwGetKeyName(key, scancode) : nullptr);
            if (logical == Key::None) {
                return;
            }
        }
        queue_of(w).push(widgets::KeyEvent{logical, pressed, action == GLFW_REPEAT, now});
    });
    // One press can give both a KeyEvent and a TextEvent: the first serves shortcuts, the second
    // carries what was typed after layout and dead keys.
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int cp) { queue_of(w).push(widgets::TextEvent{utf8(cp)}); });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
        queue_of(w).push(widgets::PointerMove{ImVec2(static_cast<float>(x), static_cast<float>(y))});
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        // Entering queues nothing, as pointer positions come through the cursor position callback.
        if (entered == GLFW_FALSE) {
            queue_of(w).push(widgets::PointerGone{});
        }
    });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
        // GLFW counts left, right, middle as ImGui does. Stamped, so a double click is
        // told by when the presses came, not by how many frames they took.
        const widgets::EventTime time{events_of(w).looked_at, glfwGetTime()};
        queue_of(w).push(widgets::PointerButton{button, action == GLFW_PRESS, modifiers_of(mods), time});
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double dx, double dy) {
        queue_of(w).push(widgets::Wheel{ImVec2(static_cast<float>(dx), static_cast<float>(dy))});
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        queue_of(w).push(widgets::WindowFocus{focused == GLFW_TRUE});
    });
}

}  // namespace ql::gui::platform
