// The text of a binary floating-point value that every engine shows: the shortest
// digits that read back as the same value, written out in plain notation (fixed
// formatting would print a big value's exact binary expansion instead).
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace ql::engine::records {

// Appends the finite `value`; false (nothing appended) when it cannot be written.
template <typename Float>
[[nodiscard]] bool append_shortest_float(Float value, std::string& out) {
    std::array<char, 64> buffer{};
    const auto written =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    if (written.ec != std::errc{}) {
        return false;
    }
    const std::string_view sci(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
    const std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    if (mantissa.starts_with('-')) {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::array<char, 32> digit_buffer{};
    std::size_t digit_count = 0;
    for (const char c : mantissa) {
        if (c != '.') {
            digit_buffer[digit_count++] = c;
        }
    }
    const std::string_view digits(digit_buffer.data(), digit_count);
    // digits d1 d2 … dn stand for d1.d2…dn × 10^exponent.
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        out += std::string_view(digits).substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += std::string_view(digits).substr(static_cast<std::size_t>(point));
    }
    return true;
}

}  // namespace ql::engine::records
