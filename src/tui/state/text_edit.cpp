/*
 * Edits one line of UTF-8 text at a byte cursor and offers two small string helpers. edit_line
 * first clamps the cursor, then handles one key; both boundary functions find where the
 * neighbouring character starts, so moving and deleting take whole characters. Its result reports
 * a change of text only, so a caller that must react to cursor moves has to compare the cursor
 * itself.
 */
#include "tui/state/text_edit.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace ql::tui {

std::size_t prev_boundary(std::string_view text, std::size_t pos) {
    if (pos == 0) {
        return 0;
    }
    --pos;
    // UTF-8 continuation bytes have the form 10xxxxxx. In "aé" from 3, the loop leaves the second
    // byte of "é" at 2 and stops at 1, where "é" starts.
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
        --pos;
    }
    return pos;
}

std::size_t next_boundary(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) {
        return text.size();
    }
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
        ++pos;
    }
    return pos;
}

bool edit_line(std::string& text, std::size_t& cursor, const term::KeyEvent& k) {
    // The text may have been replaced by a shorter one since the last key; std::string's erase and
    // insert throw when the position is past the end.
    cursor = std::min(cursor, text.size());
    switch (k.code) {
        case term::Key::Backspace:
            if (cursor == 0) {
                return false;
            } else {
                const std::size_t from = prev_boundary(text, cursor);
                text.erase(from, cursor - from);
                cursor = from;
            }
            return true;
        case term::Key::Delete:
            if (cursor >= text.size()) {
                return false;
            }
            text.erase(cursor, next_boundary(text, cursor) - cursor);
            return true;
        case term::Key::Left: cursor = prev_boundary(text, cursor); return false;
        case term::Key::Right: cursor = next_boundary(text, cursor); return false;
        case term::Key::Home: cursor = 0; return false;
        case term::Key::End: cursor = text.size(); return false;
        case term::Key::Char: {
            // A chord is a command that found no use here, never text.
            if ((k.mods & (term::kCtrl | term::kAlt)) != 0) {
                return false;
            }
            std::string bytes;
            base::append_utf8(bytes, k.ch);
            text.insert(cursor, bytes);
            cursor += bytes.size();
            return true;
        }
        default: return false;
    }
}

std::string trimmed_text(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    // The last non-blank exists because the first one was found. For " ab " the length is 2 - 1 +
    // 1 = 2.
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

void append_separated(std::string& out, std::string_view separator, std::string_view part) {
    if (!out.empty()) {
        out.append(separator);
    }
    out.append(part);
}

}  // namespace ql::tui
