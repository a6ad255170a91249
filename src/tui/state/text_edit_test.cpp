/*
 * Checks that edit_line inserts a plain or shifted character at the cursor and leaves text and
 * cursor alone when Ctrl or Alt is held.
 */
#include <gtest/gtest.h>

#include "tui/state/text_edit.hpp"

namespace ql::tui {
namespace {

using term::Key;
using term::KeyEvent;

// A chord never becomes text in a one-line field (forms, filters, the row editor).
TEST(EditLine, ChordsInsertNothing) {
    struct Case {
        KeyEvent key;
        std::string text;
    };
    const Case cases[] = {
        {KeyEvent{Key::Char, U'q', 0, 0}, "abqc"},
        {KeyEvent{Key::Char, U'Q', 0, term::kShift}, "abQc"},
        {KeyEvent{Key::Char, U'é', 0, 0}, "abéc"},
        {KeyEvent{Key::Char, U'q', 0, term::kCtrl}, "abc"},
        {KeyEvent{Key::Char, U'c', 0, term::kCtrl | term::kShift}, "abc"},
        {KeyEvent{Key::Char, U'x', 0, term::kAlt}, "abc"},
        {KeyEvent{Key::Char, U'x', 0, term::kCtrl | term::kAlt}, "abc"},
    };
    for (const auto& c : cases) {
        std::string text = "abc";
        std::size_t cursor = 2;
        const bool changed = edit_line(text, cursor, c.key);
        EXPECT_EQ(text, c.text) << static_cast<std::uint32_t>(c.key.ch) << " " << int(c.key.mods);
        EXPECT_EQ(changed, c.text != "abc");
        // The cursor is a byte offset, so it moves by the bytes inserted: "q" takes it from 2 to
        // 3, while "é" makes the text 5 bytes long and takes it to 2 + (5 - 3) = 4.
        EXPECT_EQ(cursor, c.text == "abc" ? 2u : 2u + (c.text.size() - 3));
    }
}

}  // namespace
}  // namespace ql::tui
