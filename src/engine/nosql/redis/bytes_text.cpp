/*
 * Turns raw Redis bytes into text a user can read and type back, and turns typed text into bytes
 * or scores. A UTF-8 decoder decides which bytes can be shown as they are; display_bytes returns
 * such text unchanged and hands the rest to quote_bytes. parse_bytes_input undoes this through the
 * console tokenizer, so the escapes written here must stay among those tokenize_cli_line reads.
 * Large values go through a shortened preview with sizes, which cannot be parsed back. The
 * functions share no mutable state and can be called in any order.
 */
#include "engine/nosql/redis/bytes_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/nosql/redis/cli.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

namespace {

// Covers the C0 controls, DEL and the C1 range, so U+0085 counts as a control and U+00A0 is the
// first character after that range that does not.
bool is_control(char32_t cp) noexcept {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

constexpr char HEX[] = "0123456789abcdef";

// Writes the high half first, always as two digits, which is what the tokenizer needs after \x.
// The unsigned parameter keeps b >> 4 within 0 to 15 for bytes above 0x7F.
void put_hex_byte(std::string& out, unsigned char b) {
    out += "\\x";
    out += HEX[b >> 4];
    out += HEX[b & 0xF];
}

}  // namespace

// The caller must pass pos below s.size(), as the first byte is read unchecked. On a 0 return cp
// is left as it was. For C3 A9 the first byte gives 3, and (3 << 6) | 0x29 is 0xE9, "é", with
// length 2.
std::size_t utf8_char_at(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t value = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, and bytes from
    // F5 up because they would pass U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        value = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        value = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        value = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(pos + k);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (b & 0x3F);
    }
    // Well-formed bits are not enough: E0 80 80 decodes to 0, below the minimum 0x800 for three
    // bytes, and ED A0 80 decodes to the surrogate 0xD800.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    cp = value;
    return len;
}

std::string quote_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_char_at(bytes, i, cp);
        // Just one byte is escaped before decoding resumes, so FF 41 becomes \xff followed by a
        // readable A.
        if (len == 0) {
            put_hex_byte(out, static_cast<unsigned char>(bytes[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case 0x07: out += "\\a"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0D: out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (is_control(cp)) {
                    // A control character from U+0080 up takes two bytes, and each is escaped by
                    // itself: U+0085 becomes \xc2\x85, which reads back as the same bytes.
                    for (std::size_t k = 0; k < len; ++k) {
                        put_hex_byte(out, static_cast<unsigned char>(bytes[i + k]));
                    }
                } else {
                    out.append(bytes.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string display_bytes(std::string_view bytes) {
    // Printable text that begins with a quote is quoted too, since parse_bytes_input takes a
    // leading quote as the start of the escaped form.
    if (!bytes.empty() && bytes.front() == '"') {
        return quote_bytes(bytes);
    }
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0x20 && b < 0x7F) {  // the common case, without decoding
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = utf8_char_at(bytes, i, cp);
        if (len == 0 || is_control(cp)) {
            return quote_bytes(bytes);
        }
        i += len;
    }
    return std::string(bytes);
}

bool is_large_value(std::string_view bytes) noexcept {
    return bytes.size() > LARGE_VALUE_BYTES;
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) {
        return fmt::format("{} octets", bytes);
    }
    static constexpr std::string_view units[] = {"Kio", "Mio", "Gio", "Tio"};
    std::size_t unit = 0;
    std::uint64_t scale = 1024;
    // Moves to the next unit while the value fills it, and stops at Tio. For 1572864 bytes scale
    // goes from 1024 to 1048576, and the division gives "1,5 Mio". The unit bound also keeps scale
    // * 1024 far from overflow.
    while (unit + 1 < std::size(units) && bytes >= scale * 1024) {
        scale *= 1024;
        ++unit;
    }
    if (bytes % scale == 0) {
        return fmt::format("{} {}", bytes / scale, units[unit]);
    }
    std::string text = fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(scale), units[unit]);
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

std::string display_preview(std::string_view bytes) {
    // With no byte left out, cut equals the size and bytes[cut] is not read. Three steps back are
    // enough, as a UTF-8 character has at most three continuation bytes.
    std::size_t cut = std::min(bytes.size(), PREVIEW_BYTES);
    // Back to the start of a character, so the preview does not end in half of one.
    for (int back = 0; back < 3 && cut > 0 && cut < bytes.size() &&
                       (static_cast<unsigned char>(bytes[cut]) & 0xC0U) == 0x80U;
         ++back) {
        --cut;
    }
    return fmt::format("{}… (aperçu : {} sur {})", display_bytes(bytes.substr(0, cut)), size_text(cut),
                       size_text(bytes.size()));
}

std::expected<std::string, std::string> parse_bytes_input(std::string_view text) {
    if (text.empty() || text.front() != '"') {
        return std::string(text);
    }
    auto words = tokenize_cli_line(text);
    if (!words) {
        return std::unexpected(std::move(words.error()));
    }
    // The tokenizer drops blanks after the closing quote, so they are checked here: `"a" ` is
    // refused rather than read as a.
    if (words->size() == 1 && sql::scan::trim_white_space_end(text).size() == text.size()) {
        return std::move(words->front());
    }
    return std::unexpected(fmt::format("Texte entre guillemets attendu (\"…\" avec \\xHH) : {}", text));
}

std::expected<double, std::string> parse_score(std::string_view text) {
    const auto invalid = [&] { return std::unexpected(fmt::format("Score invalide : {}", text)); };
    std::string_view t = sql::scan::trim_white_space(text);
    std::string lower(t);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (lower == "+inf" || lower == "inf") {
        return std::numeric_limits<double>::infinity();
    }
    if (lower == "-inf") {
        return -std::numeric_limits<double>::infinity();
    }
    // from_chars does not accept a leading plus, so it is removed first. A second sign must be
    // refused here, or "+-1" would be read as -1.
    if (t.starts_with('+')) {
        t.remove_prefix(1);
        if (t.starts_with('-') || t.starts_with('+')) {
            return invalid();
        }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The end check refuses trailing text such as the ",5" of "1,5". from_chars accepts "nan",
    // hence the separate test, and reports numbers outside the range of a double as errors.
    if (t.empty() || error != std::errc() || end != t.data() + t.size() || std::isnan(value)) {
        return invalid();
    }
    return value;
}

std::string format_float(double x) {
    if (std::isnan(x)) {
        return "NaN";
    }
    // These spellings are ones parse_score accepts, so infinite scores survive being shown and
    // typed back.
    if (std::isinf(x)) {
        return x > 0 ? "+inf" : "-inf";
    }
    // Shortest round-trip digits in plain notation: up to 309 integer digits or 324
    // fraction digits for the smallest subnormal.
    std::array<char, 400> buf{};
    const auto [end, error] = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
    if (error != std::errc()) {
        return fmt::format("{}", x);
    }
    return std::string(buf.data(), end);
}

}  // namespace ql::engine::nosql::redis
