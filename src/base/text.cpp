// UTF-8 decoding by the table of well-formed byte sequences, so that the first byte
// that cannot continue a sequence ends the invalid subpart and starts afresh.
#include "base/text.hpp"

#include <fmt/format.h>

#include <iterator>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ql::base {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 with `invalid_len` set to the length
// of the maximal invalid subpart (at least 1).
std::size_t valid_sequence_at(std::string_view s, std::size_t pos, std::size_t& invalid_len) noexcept {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative
    // numbers; the cast keeps the range checks below meaningful.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;  // allowed range of the second byte
    std::uint8_t hi = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the last branch
    // with stray continuation bytes and F5 to FF.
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
            // The failing byte is not counted, so it is examined again as a possible start. For E2
            // 82 41 the second byte passes, 41 fails at k = 2, and two bytes are reported invalid;
            // the A survives.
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
            // Tests the top bit of all eight bytes at once, which works in either byte order. A
            // set bit leaves the word to the decoder below, which takes one character before the
            // word loop is tried again.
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

std::string escape_controls(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t' && !(keep_line_feeds && byte == '\n')) || byte == 0x7F) {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++pos;
            continue;
        }
        char32_t cp = 0;
        bool truncated = false;
        const std::size_t len = decode_utf8(text, pos, cp, truncated);
        // decode_utf8 reports bad bytes as U+FFFD, but a genuine U+FFFD in the text decodes to the
        // same value. Only the source bytes tell them apart: EF BF BD is kept, anything else is
        // escaped byte by byte.
        const bool invalid = cp == U'\uFFFD' && text.substr(pos, 3) != "\xEF\xBF\xBD";
        if (invalid) {
            for (std::size_t i = 0; i < len; ++i) {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[pos + i]));
            }
        } else if (cp >= 0x80 && cp <= 0x9F) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

std::size_t decode_utf8(std::string_view bytes, std::size_t pos, char32_t& out, bool& truncated) noexcept {
    truncated = false;
    std::size_t invalid_len = 0;
    const std::size_t len = valid_sequence_at(bytes, pos, invalid_len);
    if (len == 0) {
        out = U'\uFFFD';
        // Truncation needs the invalid part to reach the end of the bytes and a lead that can
        // start a sequence. E2 82 at the end qualifies; a lone 80 there does not, since no further
        // bytes could make it valid.
        truncated = pos + invalid_len >= bytes.size() && static_cast<std::uint8_t>(bytes[pos]) >= 0xC2 &&
                    static_cast<std::uint8_t>(bytes[pos]) <= 0xF4;
        return invalid_len;
    }
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[pos + i])); };
    switch (len) {
        case 1:
            out = b(0);
            break;
        case 2:
            // C3 A9 gives (03 << 6) | 29 = E9 in hexadecimal, which is é.
            out = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
            break;
        case 3:
            out = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
            break;
        default:
            out = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
            break;
    }
    return len;
}

std::size_t well_formed_length(std::string_view bytes, std::size_t pos) noexcept {
    // valid_sequence_at reads the byte at pos unchecked, so the end of the text is caught first.
    if (pos >= bytes.size()) {
        return 0;
    }
    std::size_t invalid_len = 0;
    return valid_sequence_at(bytes, pos, invalid_len);
}

std::string quoted_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return utf8_lossy(text);
    }
    std::size_t end = 0;
    while (end < text.size()) {
        // A byte that starts no character counts as one, so the loop cannot stall. For aéé with a
        // limit of 4, end goes to 1, then 3, and stops because 5 is too many, leaving aé.
        const std::size_t n = std::max<std::size_t>(1, well_formed_length(text, end));
        if (end + n > max_bytes) {
            break;
        }
        end += n;
    }
    // The limit applies to source bytes: replacements and the ellipsis can make the result longer.
    return utf8_lossy(text.substr(0, end)) + "…";
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC splits into 2, 02 and 2C, giving E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t char_count(std::string_view text) noexcept {
    std::size_t n = 0;
    for (const char c : text) {
        // Continuation bytes have the form 10xxxxxx and are not counted: aé is 61 C3 A9 and counts
        // 2.
        n += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

std::string unicode_lower(std::string_view text) {
    std::string out(text);
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    // toUTF8String appends, so the copy of the input must go first.
    out.clear();
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace ql::base
