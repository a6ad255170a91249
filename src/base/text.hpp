// Text helpers shared by every layer: repairing and checking UTF-8 that comes from
// outside (command line, environment, servers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ql::base {

// Copies `bytes`, replacing each maximal invalid subpart (as the Unicode standard
// defines it) with one U+FFFD; valid input comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, ≤ U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The value of one hexadecimal digit (either case), or -1.
[[nodiscard]] constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes the code point at `pos` and returns its length in bytes. An invalid sequence
// gives U+FFFD and the length of its maximal invalid subpart; `truncated` is set when the
// bytes end inside a sequence that more bytes could still complete.
std::size_t decode_utf8(std::string_view bytes, std::size_t pos, char32_t& out, bool& truncated) noexcept;
// Bytes of the well-formed character at `pos`, or 0 when the byte there starts none.
[[nodiscard]] std::size_t well_formed_length(std::string_view bytes, std::size_t pos) noexcept;
void append_utf8(std::string& out, char32_t cp);
// Full Unicode lower case without locale tailoring (plain ASCII skips ICU).
[[nodiscard]] std::string unicode_lower(std::string_view text);

// Text from outside (servers, the release manifest) made safe to show on a terminal or to
// write to a log that `tail -f` replays: C0 controls other than tab (and line feed when
// `keep_line_feeds`) and DEL become "\x1b", C1 controls "\u{9b}", bytes that are not UTF-8
// "\xNN". Everything else is kept.
[[nodiscard]] std::string escape_controls(std::string_view text, bool keep_line_feeds = false);

// The text for a message that quotes outside input: whole when it has at most `max_bytes`
// bytes, else its first characters up to that many bytes followed by "…"; bytes that are
// not UTF-8 become U+FFFD.
[[nodiscard]] std::string quoted_prefix(std::string_view text, std::size_t max_bytes);

// Characters (lead bytes) of UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view text) noexcept;

// Columns a code point takes in a terminal: 2 for East Asian wide and full-width and for
// emoji shown as emoji, 0 for marks, format characters, variation selectors and the
// joiner (they join the previous cell), 1 for everything else.
[[nodiscard]] int char_width(char32_t cp) noexcept;
[[nodiscard]] std::size_t display_width(std::string_view text) noexcept;

}  // namespace ql::base
