// Character stepping for the statement scanners: UTF-8 decoding that never fails (each
// byte of a broken sequence reads as one U+FFFD) and the Unicode classes they test.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ql::engine::sql::scan {

inline constexpr char32_t REPLACEMENT_CHAR = 0xFFFD;

struct DecodedChar {
    char32_t ch = 0;
    std::size_t size = 1;  // bytes taken; at least 1 so every scan moves on
};

// The character that starts at `pos` (which must be < text.size()).
[[nodiscard]] DecodedChar decode_at(std::string_view text, std::size_t pos) noexcept;
// The character that ends just before `pos` (which must be > 0), read the way a forward
// scan from the start would have read it.
[[nodiscard]] DecodedChar decode_before(std::string_view text, std::size_t pos) noexcept;

// Unicode White_Space.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;
// Unicode Alphabetic, or a number of any kind (Nd, Nl, No).
[[nodiscard]] bool is_alphanumeric(char32_t c) noexcept;

[[nodiscard]] inline bool is_ascii_white_space(unsigned char b) noexcept {
    return b == ' ' || (b >= '\t' && b <= '\r');
}
[[nodiscard]] inline bool is_ascii_letter(unsigned char b) noexcept {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}
[[nodiscard]] inline bool is_ascii_digit(unsigned char b) noexcept {
    return b >= '0' && b <= '9';
}
[[nodiscard]] inline char ascii_upper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Equal when ASCII letters are compared without regard to case; other bytes must match.
[[nodiscard]] bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept;

// `text` without leading / trailing White_Space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_white_space_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text) noexcept;

// Upper case by the full Unicode mapping (ß → SS, ſ → S); ASCII text takes a fast path.
[[nodiscard]] std::string upper_full(std::string_view word);
// Whether upper_full(word) == upper, without allocating for ASCII words.
[[nodiscard]] bool upper_full_equals(std::string_view word, std::string_view upper);

}  // namespace ql::engine::sql::scan
