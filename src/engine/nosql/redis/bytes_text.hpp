// The one text form of Redis bytes (shown as they are when printable, else double-quoted
// with backslash escapes) and its inverse for typed input; scores written and read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ql::engine::nosql::redis {

[[nodiscard]] std::string display_bytes(std::string_view bytes);

// A value past LARGE_VALUE_BYTES is shown as a bounded preview of its beginning, its size
// said; where it can be edited, the value itself is kept whole and saved byte for byte.
inline constexpr std::size_t LARGE_VALUE_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t PREVIEW_BYTES = std::size_t{64} << 10;
[[nodiscard]] bool is_large_value(std::string_view bytes) noexcept;
// The display text of the first PREVIEW_BYTES (cut between characters) followed by
// "… (aperçu : {shown} sur {size})".
[[nodiscard]] std::string display_preview(std::string_view bytes);
// "12 octets", "64 Kio", "1,5 Mio", "100 Mio", "2 Gio".
[[nodiscard]] std::string size_text(std::uint64_t bytes);
[[nodiscard]] std::string quote_bytes(std::string_view bytes);
[[nodiscard]] std::expected<std::string, std::string> parse_bytes_input(std::string_view text);
[[nodiscard]] std::expected<double, std::string> parse_score(std::string_view text);
[[nodiscard]] std::string format_float(double x);

// The length of the valid UTF-8 character at `pos`, or 0 when the byte there starts no
// valid sequence; `cp` receives the character.
[[nodiscard]] std::size_t utf8_char_at(std::string_view bytes, std::size_t pos, char32_t& cp) noexcept;

}  // namespace ql::engine::nosql::redis
