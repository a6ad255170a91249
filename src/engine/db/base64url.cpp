/*
 * Converts between bytes and URL-safe Base64 text, using a bit accumulator in both directions:
 * bits enter at the low end and leave from the top as soon as a full group is present.
 */
#include "engine/db/base64url.hpp"

#include <cstdint>

namespace ql::engine::db {

std::string base64url(std::string_view bytes) {
    static constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : bytes) {
        bits = (bits << 8) | static_cast<unsigned char>(c);
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(ALPHABET[(bits >> count) & 0x3F]);
        }
    }
    if (count > 0) {
        // Left-aligns the leftover bits and fills with zeros: byte 0xFF gives "_" for its first
        // six bits, then 11 becomes 110000, index 48, so the result is "_w".
        out.push_back(ALPHABET[(bits << (6 - count)) & 0x3F]);
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '-')
            return 62;
        if (c == '_')
            return 63;
        return -1;
    };
    // One character beyond a group of four carries six bits, too few for a byte.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        // At most one byte is ready per character, since fewer than eight bits were waiting.
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    // Unpadded input must leave no stray bits set.
    if ((bits & ((1U << count) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace ql::engine::db
