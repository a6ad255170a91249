// Editing one line of UTF-8 text at a byte cursor that stays on character boundaries:
// what every text field of the terminal shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/term/input.hpp"

namespace ql::tui {

[[nodiscard]] std::size_t prev_boundary(std::string_view text, std::size_t pos);
[[nodiscard]] std::size_t next_boundary(std::string_view text, std::size_t pos);

// Backspace, Delete, Left, Right, Home, End and characters typed without Ctrl or Alt;
// returns whether the text changed. Other keys do nothing.
bool edit_line(std::string& text, std::size_t& cursor, const term::KeyEvent& key);

// The text without the blanks (space, tab, CR, LF) around it.
[[nodiscard]] std::string trimmed_text(std::string_view text);

// Appends `part`, after `separator` when `out` already holds something.
void append_separated(std::string& out, std::string_view separator, std::string_view part);

}  // namespace ql::tui
