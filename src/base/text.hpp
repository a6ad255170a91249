// Text helpers shared by every layer: repairing and checking UTF-8 that comes from
// outside (command line, environment, servers).
#pragma once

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

}  // namespace ql::base
