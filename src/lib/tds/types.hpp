// What a TDS value means: data type codes and their names, collations and the code page
// of non-Unicode text, and the cell text of one value given its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct UConverter;

namespace ql::tds {

// The data type tokens a server may describe a column, parameter or variant with.
enum class TypeCode : std::uint8_t {
    Null = 0x1F,
    Int1 = 0x30,
    Bit = 0x32,
    Int2 = 0x34,
    Int4 = 0x38,
    Datetime4 = 0x3A,
    Float4 = 0x3B,
    Money = 0x3C,
    Datetime = 0x3D,
    Float8 = 0x3E,
    Money4 = 0x7A,
    Int8 = 0x7F,
    Guid = 0x24,
    Intn = 0x26,
    Bitn = 0x68,
    Decimaln = 0x6A,
    Numericn = 0x6C,
    Floatn = 0x6D,
    Moneyn = 0x6E,
    Datetimen = 0x6F,
    Daten = 0x28,
    Timen = 0x29,
    Datetime2 = 0x2A,
    DatetimeOffsetn = 0x2B,
    BigVarBin = 0xA5,
    BigVarChar = 0xA7,
    BigBinary = 0xAD,
    BigChar = 0xAF,
    NVarchar = 0xE7,
    NChar = 0xEF,
    Xml = 0xF1,
    Udt = 0xF0,
    Text = 0x23,
    Image = 0x22,
    NText = 0x63,
    SSVariant = 0x62,
};

// How the length of a value of a type is written in a row.
enum class LengthKind {
    Fixed,    // no prefix: the type fixes the size
    Byte,     // 1-byte length, 0 = NULL
    UShort,   // 2-byte length, 0xFFFF = NULL
    Long,     // text pointer, timestamp, 4-byte length (TEXT, NTEXT, IMAGE)
    Variant,  // 4-byte length, 0 = NULL (SSVARIANT)
    Plp,      // partially length-prefixed: 8-byte total, then chunks
};

// True when `code` is one of the TypeCode values.
[[nodiscard]] bool is_type_code(std::uint8_t code) noexcept;

// The name shown for a column of this type ("Intn", "NVarchar", …).
[[nodiscard]] std::string_view type_name(TypeCode code) noexcept;

// Size of a value of a fixed-length type (0 for the others and for Null).
[[nodiscard]] std::size_t fixed_size(TypeCode code) noexcept;

// Code page meaning "the bytes are UTF-8".
inline constexpr std::uint16_t CODE_PAGE_UTF8 = 65001;

// The 5-byte collation of a text column: LCID, comparison flags and version packed in a
// little-endian 32-bit value, then the SQL sort id (0 for Windows collations).
struct Collation {
    std::uint32_t info = 0;
    std::uint8_t sort_id = 0;

    [[nodiscard]] std::uint32_t lcid() const noexcept { return info & 0xFFFFF; }
    [[nodiscard]] bool utf8() const noexcept { return (info & 0x04000000) != 0; }
    // The code page of non-Unicode text under this collation (CODE_PAGE_UTF8 for the
    // _UTF8 collations); unknown locales count as 1252, the server's own default.
    [[nodiscard]] std::uint16_t code_page() const noexcept;
};

struct TypeInfo {
    TypeCode code = TypeCode::Null;
    // Declared size in bytes for variable types (0xFFFF marks a (max) column).
    std::uint32_t max_length = 0;
    std::uint8_t precision = 0;
    std::uint8_t scale = 0;  // decimals; fractional-second digits of time types
    Collation collation;     // text types only
    std::string udt_name;    // the type name of a UDT column ("hierarchyid", …)

    [[nodiscard]] LengthKind length_kind() const noexcept;
};

// Turns bytes of a code page into UTF-8. Keeps the converters it opened, so one per
// reader: never shared between threads.
class TextDecoder {
public:
    TextDecoder();
    ~TextDecoder();
    TextDecoder(TextDecoder&&) noexcept;
    TextDecoder& operator=(TextDecoder&&) noexcept;
    TextDecoder(const TextDecoder&) = delete;
    TextDecoder& operator=(const TextDecoder&) = delete;

    // Appends `bytes`, read in `code_page`, as UTF-8; bytes the code page does not map
    // become U+FFFD. A code page that cannot be loaded is read as 1252.
    void append(std::uint16_t code_page, std::span<const std::uint8_t> bytes, std::string& out);

private:
    struct Converter;
    [[nodiscard]] UConverter* converter(std::uint16_t code_page);

    std::vector<std::unique_ptr<Converter>> converters_;
    std::u16string scratch_;
};

// Appends UTF-16LE text as UTF-8; unpaired surrogates and an odd last byte become U+FFFD.
void append_utf16le(std::span<const std::uint8_t> bytes, std::string& out);

// Appends the cell text of one non-NULL value of `type` whose bytes (the PLP chunks
// joined, the length prefix removed) are `value`. A value no text form accepts (a length
// its type does not have, a date beyond the calendar's range) is still written: as
// 0x-hexadecimal bytes, or with the date form stretched past its range.
void append_cell_text(const TypeInfo& type, std::span<const std::uint8_t> value, TextDecoder& text,
                      std::string& out);

}  // namespace ql::tds
