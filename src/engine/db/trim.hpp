// Trimming of the connection settings the user typed: white space in the Unicode sense
// (spaces, tabs, line breaks, no-break and ideographic spaces) at both ends.
#pragma once

#include <cstddef>
#include <string_view>

namespace ql::engine::db {

namespace detail {
// Length of the white-space character starting at `at`, or 0.
[[nodiscard]] constexpr std::size_t white_space_at(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(at);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) {
        return 1;
    }
    const std::size_t left = text.size() - at;
    if (b0 == 0xC2 && left >= 2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) {
        return 2;
    }
    if (left >= 3) {
        const unsigned char b1 = byte(at + 1);
        const unsigned char b2 = byte(at + 2);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) {  // U+1680
            return 3;
        }
        if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        }
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) {  // U+205F
            return 3;
        }
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) {  // U+3000
            return 3;
        }
    }
    return 0;
}
}  // namespace detail

[[nodiscard]] constexpr std::string_view trim_white_space(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t n = detail::white_space_at(text, 0);
        if (n == 0) {
            break;
        }
        text.remove_prefix(n);
    }
    // From the back: find the start of the last character and test it.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               text.size() - start < 3) {
            --start;
        }
        const std::size_t n = detail::white_space_at(text, start);
        if (n == 0 || start + n != text.size()) {
            break;
        }
        text.remove_suffix(n);
    }
    return text;
}

}  // namespace ql::engine::db
