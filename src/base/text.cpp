// UTF-8 decoding by the table of well-formed byte sequences, so that the first byte
// that cannot continue a sequence ends the invalid subpart and starts afresh.
#include "base/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ql::base {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 with `invalid_len` set to the length
// of the maximal invalid subpart (at least 1).
std::size_t valid_sequence_at(std::string_view s, std::size_t pos, std::size_t& invalid_len) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;  // allowed range of the second byte
    std::uint8_t hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) {
            lo = 0xA0;  // no overlong forms
        } else if (lead == 0xED) {
            hi = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) {
            lo = 0x90;
        } else if (lead == 0xF4) {
            hi = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        invalid_len = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        const std::size_t i = pos + k;
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        if (i >= s.size() || byte(i) < min || byte(i) > max) {
            invalid_len = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t invalid_len = 0;
        const std::size_t len = valid_sequence_at(bytes, pos, invalid_len);
        if (len > 0) {
            out.append(bytes.substr(pos, len));
            pos += len;
        } else {
            out.append(REPLACEMENT);
            pos += invalid_len;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Most cell texts are ASCII: skip eight such bytes at a time.
        while (pos + 8 <= bytes.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            pos += 8;
        }
        if (pos >= bytes.size()) {
            break;
        }
        std::size_t invalid_len = 0;
        const std::size_t len = valid_sequence_at(bytes, pos, invalid_len);
        if (len == 0) {
            return false;
        }
        pos += len;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace ql::base
