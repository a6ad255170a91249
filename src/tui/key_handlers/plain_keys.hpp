// The tests the panels and dialogs make before a letter acts as a command, so that a
// chord never acts as the letter it holds.
#pragma once

#include <cstdint>

#include "lib/term/input.hpp"

namespace ql::tui {

[[nodiscard]] inline bool has(const term::KeyEvent& k, std::uint8_t mod) { return (k.mods & mod) != 0; }

// The character typed without Ctrl (Alt may be held).
[[nodiscard]] inline bool typed_char(const term::KeyEvent& k, char32_t c) {
    return k.code == term::Key::Char && k.ch == c && !has(k, term::kCtrl);
}

// The character typed with neither Ctrl nor Alt.
[[nodiscard]] inline bool plain_char(const term::KeyEvent& k, char32_t c) {
    return k.code == term::Key::Char && k.ch == c && (k.mods & (term::kCtrl | term::kAlt)) == 0;
}

}  // namespace ql::tui
