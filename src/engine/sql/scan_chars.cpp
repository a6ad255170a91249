/*
 * Reads UTF-8 text one character at a time, forwards or backwards, and tests or upper-cases what
 * it reads. The backward step looks for a likely lead byte and hands it to the forward decoder, so
 * both directions share one set of validity rules. The trimming functions combine these steps with
 * the white space test and return views into the caller's text. ASCII input is answered by plain
 * byte comparisons; ICU is called only for text outside ASCII.
 */
#include "engine/sql/scan_chars.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace ql::engine::sql::scan {

namespace {

[[nodiscard]] bool is_continuation(unsigned char b) noexcept {
    return (b & 0xC0U) == 0x80U;
}

}  // namespace

DecodedChar decode_at(std::string_view text, std::size_t pos) noexcept {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80U) {
        return {b0, 1};
    }
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // C0 and C1 are left out because a two-byte sequence led by them could encode only values
    // below 0x80, which already have a one-byte form.
    if (b0 >= 0xC2U && b0 <= 0xDFU) {
        need = 1;
        cp = b0 & 0x1FU;
        min = 0x80;
    } else if (b0 >= 0xE0U && b0 <= 0xEFU) {
        need = 2;
        cp = b0 & 0x0FU;
        min = 0x800;
    } else if (b0 >= 0xF0U && b0 <= 0xF4U) {
        need = 3;
        cp = b0 & 0x07U;
        min = 0x10000;
    } else {
        return {REPLACEMENT_CHAR, 1};
    }
    // The lead byte and its `need` followers must fit: with one byte left and need 1, 1 <= 1
    // reports a cut-off sequence before anything past the end is read.
    if (text.size() - pos <= need) {
        return {REPLACEMENT_CHAR, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if (!is_continuation(b)) {
            return {REPLACEMENT_CHAR, 1};
        }
        // Each follower adds six low bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = (cp << 6U) | (b & 0x3FU);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return {REPLACEMENT_CHAR, 1};
    }
    return {cp, need + 1};
}

DecodedChar decode_before(std::string_view text, std::size_t pos) noexcept {
    const auto last = static_cast<unsigned char>(text[pos - 1]);
    if (last < 0x80U) {
        return {last, 1};
    }
    std::size_t lead = pos - 1;
    // A sequence has at most four bytes, so the search for its lead goes back no further than pos
    // - 4.
    const std::size_t floor = pos >= 4 ? pos - 4 : 0;
    while (lead > floor && is_continuation(static_cast<unsigned char>(text[lead]))) {
        --lead;
    }
    const DecodedChar d = decode_at(text, lead);
    // A sequence counts only if it ends exactly at `pos`. With an ASCII letter and then a stray
    // A9, the decode from the letter has size 1 and stops short, so A9 is taken alone.
    if (d.ch != REPLACEMENT_CHAR && lead + d.size == pos) {
        return d;
    }
    return {REPLACEMENT_CHAR, 1};
}

bool is_white_space(char32_t c) noexcept {
    if (c < 0x80) {
        return is_ascii_white_space(static_cast<unsigned char>(c));
    }
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_alphanumeric(char32_t c) noexcept {
    if (c < 0x80) {
        const auto b = static_cast<unsigned char>(c);
        return is_ascii_letter(b) || is_ascii_digit(b);
    }
    const auto u = static_cast<UChar32>(c);
    if (u_isUAlphabetic(u) != 0) {
        return true;
    }
    // Catches numbers that are not Alphabetic, such as superscript two.
    const auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trim_white_space_start(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const DecodedChar d = decode_at(text, pos);
        if (!is_white_space(d.ch)) {
            break;
        }
        pos += d.size;
    }
    return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        const DecodedChar d = decode_before(text, end);
        if (!is_white_space(d.ch)) {
            break;
        }
        end -= d.size;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
    return trim_white_space_end(trim_white_space_start(text));
}

std::string upper_full(std::string_view word) {
    bool ascii = true;
    for (const char c : word) {
        if (static_cast<unsigned char>(c) >= 0x80U) {
            ascii = false;
            break;
        }
    }
    std::string out;
    if (ascii) {
        out.reserve(word.size());
        for (const char c : word) {
            out.push_back(ascii_upper(c));
        }
        return out;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
    // The root locale keeps the result independent of the machine's settings; under a Turkish
    // locale i would become a dotted capital.
    u.toUpper(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

bool upper_full_equals(std::string_view word, std::string_view upper) {
    bool ascii = true;
    for (const char c : word) {
        if (static_cast<unsigned char>(c) >= 0x80U) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        if (word.size() != upper.size()) {
            return false;
        }
        for (std::size_t i = 0; i < word.size(); ++i) {
            // Only `word` is folded, so `upper` must already be in upper case: a lower-case letter
            // in it can never match.
            if (ascii_upper(word[i]) != upper[i]) {
                return false;
            }
        }
        return true;
    }
    // Upper-casing never shrinks text to a quarter of its bytes, so a much longer word
    // cannot match; this also keeps huge words away from ICU's 32-bit lengths.
    if (word.size() > 4 * upper.size()) {
        return false;
    }
    return upper_full(word) == upper;
}

}  // namespace ql::engine::sql::scan
