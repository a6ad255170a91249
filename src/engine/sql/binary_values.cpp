/*
 * Translates between the text a binary column shows in results and what a statement sends to write
 * those bytes back. binary_param decodes a cell with binary_cell_bytes, then encodes the bytes
 * again in the form that binary_placeholder's SQL expects for the same engine. The two switches
 * therefore have to change together, branch by branch.
 */
#include "engine/sql/binary_values.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/records/postgres_values.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::sql {

bool is_binary_type(std::string_view type_name) {
    static constexpr std::array<std::string_view, 10> BINARY = {
        "BYTEA",     "BLOB",   "TINYBLOB",  "MEDIUMBLOB", "LONGBLOB",
        "VARBINARY", "BINARY", "BIGVARBIN", "BIGBINARY",  "IMAGE"};
    return std::any_of(BINARY.begin(), BINARY.end(),
                       [&](std::string_view name) { return scan::equals_ascii_ci(name, type_name); });
}

std::string binary_cell_bytes(std::string_view type_name, std::string_view cell) {
    // Decoding needs the 0x prefix and whole digit pairs; "0x4" or "abc" comes back unchanged. The
    // even length is also what lets the loop read cell[i + 1] without a bounds check.
    if (cell.size() < 2 || cell[0] != '0' || (cell[1] != 'x' && cell[1] != 'X') || cell.size() % 2 != 0) {
        return std::string(cell);
    }
    std::string bytes;
    bytes.reserve((cell.size() - 2) / 2);
    for (std::size_t i = 2; i < cell.size(); i += 2) {
        const int high = base::hex_digit_value(cell[i]);
        const int low = base::hex_digit_value(cell[i + 1]);
        // One bad digit discards what was decoded so far and returns the whole cell, so the result
        // never mixes decoded bytes with literal text.
        if (high < 0 || low < 0) {
            return std::string(cell);
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    // PostgreSQL shows clean text bytes as the text itself: a hex-looking cell whose bytes
    // would have shown as text is that text ("0x41" stored as four characters).
    if (scan::equals_ascii_ci(type_name, "BYTEA") && records::pg_bytea_shows_as_text(bytes)) {
        return std::string(cell);
    }
    return bytes;
}

std::string binary_hex(std::string_view bytes) {
    static constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // char may be signed: without the cast, a byte such as 0xAF would be negative and index
        // outside the digit table.
        const auto b = static_cast<unsigned char>(c);
        out.push_back(HEX_DIGITS[b >> 4U]);
        out.push_back(HEX_DIGITS[b & 0x0FU]);
    }
    return out;
}

std::string binary_placeholder(config::DbType engine, std::string_view mark) {
    switch (engine) {
        case config::DbType::Postgres:
            return fmt::format("decode({}, 'hex')", mark);
        case config::DbType::MySQL:
            return fmt::format("UNHEX({})", mark);
        case config::DbType::SQLServer:
        case config::DbType::Azure:
            return fmt::format("CONVERT(varbinary(max), {}, 1)", mark);
        default:
            return fmt::format("CAST({} AS BLOB)", mark);
    }
}

std::string binary_param(config::DbType engine, std::string_view type_name, std::string_view cell) {
    std::string bytes = binary_cell_bytes(type_name, cell);
    switch (engine) {
        case config::DbType::Postgres:
        case config::DbType::MySQL:
            return binary_hex(bytes);
        case config::DbType::SQLServer:
        case config::DbType::Azure:
            // CONVERT with style 1 requires the 0x prefix in the text, while decode and UNHEX take
            // bare digits.
            return "0x" + binary_hex(bytes);
        default:
            return bytes;
    }
}

}  // namespace ql::engine::sql
