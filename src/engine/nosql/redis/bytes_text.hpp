// The one text form of Redis bytes (shown as they are when printable, else double-quoted
// with backslash escapes) and its inverse for typed input; scores written and read back.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ql::engine::nosql::redis {

[[nodiscard]] std::string display_bytes(std::string_view bytes);
[[nodiscard]] std::string quote_bytes(std::string_view bytes);
[[nodiscard]] std::expected<std::string, std::string> parse_bytes_input(std::string_view text);
[[nodiscard]] std::expected<double, std::string> parse_score(std::string_view text);
[[nodiscard]] std::string format_float(double x);

// The length of the valid UTF-8 character at `pos`, or 0 when the byte there starts no
// valid sequence; `cp` receives the character.
[[nodiscard]] std::size_t utf8_char_at(std::string_view bytes, std::size_t pos, char32_t& cp) noexcept;

}  // namespace ql::engine::nosql::redis
