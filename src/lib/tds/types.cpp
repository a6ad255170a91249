/*
 * Turns raw column values of the TDS wire protocol into UTF-8 text, and answers the questions
 * about type codes that come first: whether a byte is a known type and how its length is coded.
 * append_cell_text picks a formatter by type code and value length, and whatever fits no formatter
 * is written as hex. Code-page text goes through TextDecoder, which keeps its opened ICU
 * converters and a scratch buffer between calls, under the code page Collation works out. Variant
 * values carry their own type, so they unpack a header and re-enter append_cell_text once. Output
 * is appended to the caller's string, which is never cleared here.
 */
#include "lib/tds/types.hpp"

#include "base/marks.hpp"
#include "base/text.hpp"

#include <unicode/ucnv.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace ql::tds {

// Checks a raw byte before it is trusted as a TypeCode; append_variant relies on it for the type
// byte inside a value. The switch has no default, so a compiler can warn when an enumerator is not
// listed. One left out here would be reported as unknown, and variants holding it would be written
// as hex.
bool is_type_code(std::uint8_t code) noexcept {
    switch (static_cast<TypeCode>(code)) {
        case TypeCode::Null:
        case TypeCode::Int1:
        case TypeCode::Bit:
        case TypeCode::Int2:
        case TypeCode::Int4:
        case TypeCode::Datetime4:
        case TypeCode::Float4:
        case TypeCode::Money:
        case TypeCode::Datetime:
        case TypeCode::Float8:
        case TypeCode::Money4:
        case TypeCode::Int8:
        case TypeCode::Guid:
        case TypeCode::Intn:
        case TypeCode::Bitn:
        case TypeCode::Decimaln:
        case TypeCode::Numericn:
        case TypeCode::Floatn:
        case TypeCode::Moneyn:
        case TypeCode::Datetimen:
        case TypeCode::Daten:
        case TypeCode::Timen:
        case TypeCode::Datetime2:
        case TypeCode::DatetimeOffsetn:
        case TypeCode::BigVarBin:
        case TypeCode::BigVarChar:
        case TypeCode::BigBinary:
        case TypeCode::BigChar:
        case TypeCode::NVarchar:
        case TypeCode::NChar:
        case TypeCode::Xml:
        case TypeCode::Udt:
        case TypeCode::Text:
        case TypeCode::Image:
        case TypeCode::NText:
        case TypeCode::SSVariant:
            return true;
    }
    return false;
}

// The views point at string literals, so they stay valid for the whole run. A value outside the
// enumeration gives "Null", the same text as the real Null type, so the result cannot be used to
// detect an unknown code.
std::string_view type_name(TypeCode code) noexcept {
    switch (code) {
        case TypeCode::Null:
            return "Null";
        case TypeCode::Bit:
            return "Bit";
        case TypeCode::Int1:
            return "Int1";
        case TypeCode::Int2:
            return "Int2";
        case TypeCode::Int4:
            return "Int4";
        case TypeCode::Int8:
            return "Int8";
        case TypeCode::Datetime4:
            return "Datetime4";
        case TypeCode::Float4:
            return "Float4";
        case TypeCode::Float8:
            return "Float8";
        case TypeCode::Money:
            return "Money";
        case TypeCode::Datetime:
            return "Datetime";
        case TypeCode::Money4:
            return "Money4";
        case TypeCode::Guid:
            return "Guid";
        case TypeCode::Intn:
            return "Intn";
        case TypeCode::Bitn:
            return "Bitn";
        case TypeCode::Decimaln:
            return "Decimaln";
        case TypeCode::Numericn:
            return "Numericn";
        case TypeCode::Floatn:
            return "Floatn";
        // A nullable money column; named as its siblings are.
        case TypeCode::Moneyn:
            return "Moneyn";
        case TypeCode::Datetimen:
            return "Datetimen";
        case TypeCode::Daten:
            return "Daten";
        case TypeCode::Timen:
            return "Timen";
        case TypeCode::Datetime2:
            return "Datetime2";
        case TypeCode::DatetimeOffsetn:
            return "DatetimeOffsetn";
        case TypeCode::BigVarBin:
            return "BigVarBin";
        case TypeCode::BigVarChar:
            return "BigVarChar";
        case TypeCode::BigBinary:
            return "BigBinary";
        case TypeCode::BigChar:
            return "BigChar";
        case TypeCode::NVarchar:
            return "NVarchar";
        case TypeCode::NChar:
            return "NChar";
        case TypeCode::Xml:
            return "Xml";
        case TypeCode::Udt:
            return "Udt";
        case TypeCode::Text:
            return "Text";
        case TypeCode::Image:
            return "Image";
        case TypeCode::NText:
            return "NText";
        case TypeCode::SSVariant:
            return "SSVariant";
    }
    return "Null";
}

// Data size of the types whose length follows from the code alone. 0 means "no size implied" and
// covers Null as well as the variable-length types; append_variant skips its size check on 0.
std::size_t fixed_size(TypeCode code) noexcept {
    switch (code) {
        case TypeCode::Int1:
        case TypeCode::Bit:
            return 1;
        case TypeCode::Int2:
            return 2;
        case TypeCode::Int4:
        case TypeCode::Datetime4:
        case TypeCode::Float4:
        case TypeCode::Money4:
            return 4;
        case TypeCode::Int8:
        case TypeCode::Money:
        case TypeCode::Datetime:
        case TypeCode::Float8:
            return 8;
        default:
            return 0;
    }
}

// Says which form of length belongs to a column of this type. It depends on max_length as well as
// on the code, so max_length must be filled in before this is called for the variable-length
// types.
LengthKind TypeInfo::length_kind() const noexcept {
    switch (code) {
        case TypeCode::Null:
        case TypeCode::Int1:
        case TypeCode::Bit:
        case TypeCode::Int2:
        case TypeCode::Int4:
        case TypeCode::Datetime4:
        case TypeCode::Float4:
        case TypeCode::Money:
        case TypeCode::Datetime:
        case TypeCode::Float8:
        case TypeCode::Money4:
        case TypeCode::Int8:
            return LengthKind::Fixed;
        case TypeCode::BigVarBin:
        case TypeCode::BigVarChar:
        case TypeCode::NVarchar:
            // 0xFFFF is not a real length but the mark of a (max) column, whose data arrives in
            // chunks. A varchar(8000) column therefore gives UShort, and varchar(max) gives Plp.
            return max_length == 0xFFFF ? LengthKind::Plp : LengthKind::UShort;
        case TypeCode::BigBinary:
        case TypeCode::BigChar:
        case TypeCode::NChar:
            return LengthKind::UShort;
        case TypeCode::Xml:
        case TypeCode::Udt:
            return LengthKind::Plp;
        case TypeCode::Text:
        case TypeCode::Image:
        case TypeCode::NText:
            return LengthKind::Long;
        case TypeCode::SSVariant:
            return LengthKind::Variant;
        default:
            // What remains are the nullable number, date and time types and Guid, whose values
            // have a one-byte length. A new enumerator that is not listed above would also land
            // here.
            return LengthKind::Byte;
    }
}

namespace {

// Code page of the legacy SQL sort orders (the sort id of a SQL_… collation); 0 when
// the id is not one we know, and the locale then decides.
std::uint16_t sort_id_code_page(std::uint8_t id) noexcept {
    // The ranges do not overlap, so the order of the tests is free. They do interleave, though: 50
    // to 54 sits between two runs that give 850, so sort id 49 gives 850, 52 gives 1252 and 55
    // gives 850 again.
    if (id >= 30 && id <= 34)
        return 437;
    if ((id >= 40 && id <= 49) || (id >= 55 && id <= 61))
        return 850;
    if ((id >= 50 && id <= 54) || (id >= 183 && id <= 186) || (id >= 210 && id <= 217))
        return 1252;
    if (id >= 80 && id <= 96)
        return 1250;
    if (id >= 104 && id <= 108)
        return 1251;
    if (id >= 112 && id <= 124)
        return 1253;
    if (id >= 128 && id <= 130)
        return 1254;
    if (id >= 136 && id <= 138)
        return 1255;
    if (id >= 144 && id <= 146)
        return 1256;
    if (id >= 152 && id <= 160)
        return 1257;
    if (id == 192 || id == 193 || id == 200)
        return 932;
    if (id == 194 || id == 195 || id == 201)
        return 949;
    if (id == 196 || id == 197 || id == 202)
        return 950;
    if (id == 198 || id == 199 || id == 203)
        return 936;
    if (id >= 204 && id <= 206)
        return 874;
    return 0;
}

// Looks for the exact locale first and falls back to its language. The order matters: 0x0404
// reduces to language 0x04, which would give 936 rather than 950, and 0x0C1A reduces to 0x1A,
// which would give 1250 rather than 1251.
std::uint16_t lcid_code_page(std::uint32_t lcid) noexcept {
    switch (lcid) {  // locales whose script differs from the rest of their language
        case 0x0404:
        case 0x0C04:
        case 0x1404:
            return 950;  // Chinese, traditional
        case 0x081A:
        case 0x141A:
            return 1250;  // Serbian and Bosnian, Latin
        case 0x0C1A:
        case 0x201A:
        case 0x082C:
        case 0x0843:
            return 1251;  // Serbian, Bosnian, Azeri and Uzbek, Cyrillic
        case 0x042C:
        case 0x0443:
            return 1254;  // Azeri and Uzbek, Latin
        default:
            break;
    }
    // The low ten bits hold the language and the bits above them the regional variant, so 0x0419
    // gives 0x19 and code page 1251. Languages not listed take 1252, which means this function,
    // unlike the sort id lookup, always has an answer.
    switch (lcid & 0x3FF) {  // the primary language
        case 0x04:
            return 936;
        case 0x11:
            return 932;
        case 0x12:
            return 949;
        case 0x1E:
            return 874;
        case 0x2A:
            return 1258;
        case 0x05:
        case 0x0E:
        case 0x15:
        case 0x18:
        case 0x1A:
        case 0x1B:
        case 0x1C:
        case 0x24:
            return 1250;
        case 0x02:
        case 0x19:
        case 0x22:
        case 0x23:
        case 0x2F:
        case 0x3F:
        case 0x40:
        case 0x44:
        case 0x50:
        case 0x6D:
        case 0x85:
            return 1251;
        case 0x08:
            return 1253;
        case 0x1F:
        case 0x2C:
        case 0x43:
            return 1254;
        case 0x0D:
            return 1255;
        case 0x01:
        case 0x20:
        case 0x29:
        case 0x80:
        case 0x8C:
        case 0x92:
            return 1256;
        case 0x25:
        case 0x26:
        case 0x27:
            return 1257;
        default:
            return 1252;
    }
}

// Names as ucnv_open expects them. nullptr for an unlisted code page makes TextDecoder::converter
// store an entry without a converter, and append then falls back to 1252.
const char* icu_name(std::uint16_t code_page) noexcept {
    switch (code_page) {
        case 437:
            return "ibm-437";
        case 850:
            return "ibm-850";
        case 874:
            return "windows-874-2000";
        case 932:
            return "ibm-943_P15A-2003";
        case 936:
            return "windows-936-2000";
        case 949:
            return "windows-949-2000";
        case 950:
            return "windows-950-2000";
        case 1250:
            return "windows-1250";
        case 1251:
            return "windows-1251";
        case 1252:
            return "windows-1252";
        case 1253:
            return "windows-1253";
        case 1254:
            return "windows-1254";
        case 1255:
            return "windows-1255";
        case 1256:
            return "windows-1256";
        case 1257:
            return "windows-1257";
        case 1258:
            return "windows-1258";
        default:
            return nullptr;
    }
}

void append_code_point(char32_t cp, std::string& out) { base::append_utf8(out, cp); }

// U+FFFD stands in for input that cannot be decoded. It takes three bytes in UTF-8, so it also
// fits a slot of the converter table.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Converts the UTF-16 that ICU produces. A high and a low surrogate combine into one code point:
// D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its partner
// becomes one replacement character, and the unit after it is still read in its own right.
void append_utf16(const char16_t* units, std::size_t count, std::string& out) {
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t u = units[i];
        if (u < 0xD800 || u > 0xDFFF) {
            append_code_point(u, out);
        } else if (u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            append_code_point(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00),
                              out);
            // The low half was used up with the high one; without this step it would be seen again
            // as a lone surrogate.
            ++i;
        } else {
            append_code_point(REPLACEMENT, out);
        }
    }
}

// ORs the bytes together, so the top bit of the result is set if it was set in at least one of
// them. An empty span counts as ASCII.
bool all_ascii(std::span<const std::uint8_t> bytes) noexcept {
    std::uint8_t any = 0;
    for (const std::uint8_t b : bytes)
        any |= b;
    return any < 0x80;
}

// The bytes are copied as they are, which is correct UTF-8 only below 0x80; the caller must have
// checked with all_ascii.
void append_ascii(std::span<const std::uint8_t> bytes, std::string& out) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// The UTF-8 flag wins over the sort id, and the sort id over the locale. A sort id that is zero or
// not in the table leaves the decision to the locale, so a code page always results.
std::uint16_t Collation::code_page() const noexcept {
    if (utf8())
        return CODE_PAGE_UTF8;
    if (sort_id != 0) {
        if (const std::uint16_t cp = sort_id_code_page(sort_id); cp != 0)
            return cp;
    }
    return lcid_code_page(lcid());
}

// Decodes straight from wire bytes with the same surrogate rules as append_utf16. Units are put
// together from two bytes, low byte first, so the span needs no alignment and the byte order of
// the host does not matter.
void append_utf16le(std::span<const std::uint8_t> bytes, std::string& out) {
    const std::size_t units = bytes.size() / 2;
    std::size_t i = 0;
    // Mostly-ASCII text skips the general path.
    while (i < units && bytes[2 * i + 1] == 0 && bytes[2 * i] < 0x80) {
        out.push_back(static_cast<char>(bytes[2 * i]));
        ++i;
    }
    // Goes on from where the ASCII loop stopped and does not return to it: after the first other
    // character the rest of the text takes this path.
    for (; i < units; ++i) {
        const auto u = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (u < 0xD800 || u > 0xDFFF) {
            append_code_point(u, out);
            continue;
        }
        // i + 1 < units guarantees that bytes 2i + 2 and 2i + 3 exist, so a high surrogate at the
        // very end is replaced and nothing is read past the span.
        if (u <= 0xDBFF && i + 1 < units) {
            const auto low = static_cast<char16_t>(bytes[2 * i + 2] | (bytes[2 * i + 3] << 8));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_code_point(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00), out);
                ++i;
                continue;
            }
        }
        append_code_point(REPLACEMENT, out);
    }
    // An odd length leaves half a unit over; it shows up as one replacement character instead of
    // vanishing.
    if (bytes.size() % 2 != 0)
        append_code_point(REPLACEMENT, out);
}

// One opened converter; single-byte code pages also get a byte → UTF-8 table so that
// their text never goes through ICU's buffers.
struct TextDecoder::Converter {
    std::uint16_t code_page = 0;
    // Owned by this entry and closed in its destructor. Null means that the code page has no ICU
    // name or could not be opened, and this is remembered too.
    UConverter* icu = nullptr;
    // Set only together with a filled table; append must not use the table while this is false.
    bool single_byte = false;
    std::array<std::array<char, 4>, 256> table{};  // UTF-8 bytes; [3] holds the count

    ~Converter() {
        if (icu != nullptr)
            ucnv_close(icu);
    }
};

// These are defined here because Converter is complete only in this file, and destroying or moving
// the list of owned entries needs the complete type.
TextDecoder::TextDecoder() = default;
TextDecoder::~TextDecoder() = default;
TextDecoder::TextDecoder(TextDecoder&&) noexcept = default;
TextDecoder& TextDecoder::operator=(TextDecoder&&) noexcept = default;

// Finds the converter for a code page or opens it on first use. The list is searched in order,
// which is cheap because it holds one entry per code page met. The result may be null, and the
// decoder keeps ownership of it.
UConverter* TextDecoder::converter(std::uint16_t code_page) {
    for (const auto& c : converters_) {
        if (c->code_page == code_page)
            return c->icu;
    }
    auto entry = std::make_unique<Converter>();
    entry->code_page = code_page;
    if (const char* name = icu_name(code_page); name != nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* icu = ucnv_open(name, &status);
        if (U_FAILURE(status)) {
            if (icu != nullptr)
                ucnv_close(icu);
            icu = nullptr;
        }
        entry->icu = icu;
    }
    // One byte per character at most means that each of the 256 byte values can be converted in
    // advance, on its own. Multi-byte code pages cannot be treated this way, as a lead byte means
    // nothing without the byte after it.
    if (entry->icu != nullptr && ucnv_getMaxCharSize(entry->icu) == 1) {
        entry->single_byte = true;
        for (int b = 0; b < 256; ++b) {
            const char byte = static_cast<char>(b);
            std::array<UChar, 4> units{};
            UErrorCode status = U_ZERO_ERROR;
            const int32_t n = ucnv_toUChars(entry->icu, units.data(), units.size(), &byte, 1, &status);
            std::string utf8;
            // A byte that the code page does not define still gets an entry, so lookups in the
            // table need no error path.
            if (U_FAILURE(status) || n <= 0) {
                append_code_point(REPLACEMENT, utf8);
            } else {
                append_utf16(reinterpret_cast<const char16_t*>(units.data()), static_cast<std::size_t>(n),
                             utf8);
            }
            auto& slot = entry->table[static_cast<std::size_t>(b)];
            // Characters up to U+FFFF take at most three bytes in UTF-8. The limit keeps the
            // fourth byte of the slot free for the count: "é" is stored as C3 A9, an unused byte,
            // and 2.
            const std::size_t len = std::min<std::size_t>(utf8.size(), 3);
            std::memcpy(slot.data(), utf8.data(), len);
            slot[3] = static_cast<char>(len);
        }
    }
    // The entry is stored even when opening failed, so a missing converter is looked for once and
    // not again for every cell.
    converters_.push_back(std::move(entry));
    return converters_.back()->icu;
}

// Tries the cheapest way first: UTF-8 is copied, plain ASCII is copied, single-byte pages use the
// table, and only the rest runs through ICU. Input that does not decode is replaced, never
// reported. The call may change converters_ and scratch_, so one decoder must not be used by two
// threads at the same time.
void TextDecoder::append(std::uint16_t code_page, std::span<const std::uint8_t> bytes, std::string& out) {
    if (code_page == CODE_PAGE_UTF8) {
        const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // The check comes first so that valid text, the usual case, is appended directly without
        // building a second string.
        if (base::is_valid_utf8(view)) {
            out.append(view);
        } else {
            out.append(base::utf8_lossy(view));
        }
        return;
    }
    if (all_ascii(bytes)) {  // every code page we read agrees with ASCII below 0x80
        append_ascii(bytes, out);
        return;
    }
    UConverter* icu = converter(code_page);
    // code_page is changed along with the converter because the table search below compares
    // against it; with the old number it would miss the 1252 table.
    if (icu == nullptr && code_page != 1252) {
        code_page = 1252;
        icu = converter(code_page);
    }
    if (icu == nullptr) {  // no ICU data at all: read the bytes as Latin-1
        for (const std::uint8_t b : bytes)
            append_code_point(b, out);
        return;
    }
    for (const auto& c : converters_) {
        if (c->code_page == code_page && c->single_byte) {
            for (const std::uint8_t b : bytes) {
                const auto& slot = c->table[b];
                out.append(slot.data(), static_cast<std::size_t>(slot[3]));
            }
            return;
        }
    }
    // Two UTF-16 units per input byte, plus a little for the terminator. The buffer is a member so
    // that its memory is reused from cell to cell.
    scratch_.resize(bytes.size() * 2 + 2);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(
        icu, reinterpret_cast<UChar*>(scratch_.data()), static_cast<int32_t>(scratch_.size()),
        reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size()), &status);
    // When ICU reports an error, its output is dropped and the ASCII bytes are kept. The others
    // each become a replacement character, so a two-byte character may show as two of them.
    if (U_FAILURE(status) || n < 0) {
        for (const std::uint8_t b : bytes)
            append_code_point(b < 0x80 ? b : REPLACEMENT, out);
        return;
    }
    append_utf16(scratch_.data(), static_cast<std::size_t>(n), out);
}

namespace {

// Reads an unsigned little-endian number of up to 8 bytes: 34 12 gives 0x1234. Nothing is checked
// here, so the caller must know that offset + size lies within the span. Signed values come from
// casting the result to the signed type of the same width.
std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i)
        v |= std::uint64_t{bytes[offset + i]} << (8 * i);
    return v;
}

// The fallback for whatever has no better text. An empty value gives just "0x", and the digits are
// upper case, unlike those of a GUID.
void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    out.append("0x");
    const std::size_t start = out.size();
    out.resize(start + bytes.size() * 2);
    char* p = out.data() + start;
    for (const std::uint8_t b : bytes) {
        *p++ = DIGITS[b >> 4];
        *p++ = DIGITS[b & 0x0F];
    }
}

template <typename T>
void append_integer(T value, std::string& out) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not looked at.
    std::array<char, 24> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    out.append(buffer.data(), end);
}

// Decimal digits of `v`, zero-padded to at least `width` (dates, times and fractions are
// written this way on every row, so without a formatting library call).
void append_padded(std::uint64_t v, int width, std::string& out) {
    // 20 digits are enough for the largest 64-bit value, and width must not exceed 20 either.
    // Digits are collected lowest first and then copied in reverse; the do-while makes sure that 0
    // still gives one digit.
    std::array<char, 20> buffer{};
    int n = 0;
    do {
        buffer[static_cast<std::size_t>(n++)] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width)
        buffer[static_cast<std::size_t>(n++)] = '0';
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(n));
    char* p = out.data() + start;
    while (n > 0)
        *p++ = buffer[static_cast<std::size_t>(--n)];
}

// Shortest text that reads back as the same value, always written out in full.
template <typename F>
void append_float(F value, std::string& out) {
    // NaN and the infinities must be dealt with first: their text has no exponent, and the parsing
    // below depends on finding an 'e'.
    if (std::isnan(value)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(value)) {
        out.append(value < 0 ? "-inf" : "inf");
        return;
    }
    // The shortest digits come from the scientific form; they are then placed around
    // the point by hand, so 1e20 gives a 1 and twenty zeros, not the binary value's digits.
    std::array<char, 64> buffer{};
    const auto end =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific).ptr;
    const std::string_view sci(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so the plus in "1e+20" has to be skipped.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
    if (!mantissa.empty() && mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::array<char, 32> digit_buffer{};
    std::size_t digit_count = 0;
    for (const char ch : mantissa) {
        if (ch != '.' && digit_count < digit_buffer.size())
            digit_buffer[digit_count++] = ch;
    }
    const std::string_view digits(digit_buffer.data(), digit_count);
    // digits = d1 d2 d3 …, value = d1.d2d3… × 10^exponent
    const int point = exponent + 1;  // digits before the point
    // 0.0015 arrives as 1.5e-03: the digits are "15" and point is -2, so "0." is followed by two
    // zeros and the digits.
    if (point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // No fraction is left, so whole values are written without a point: 10 arrives as 1e+01,
        // with the digit "1" and point 2, and gives "10". Zero gives "0".
        out.append(digits);
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        // 1234.5 arrives as 1.2345e+03, so point is 4 and the digits are split into "1234" and
        // "5".
        out.append(digits.substr(0, static_cast<std::size_t>(point)));
        out.push_back('.');
        out.append(digits.substr(static_cast<std::size_t>(point)));
    }
}

// Money is a count of ten-thousandths: written exactly, without trailing zeros in the
// fraction and without a point for whole amounts (10 → "10", 12.5 → "12.5").
void append_money(std::int64_t ten_thousandths, std::string& out) {
    const bool negative = ten_thousandths < 0;
    // The sign is removed in unsigned arithmetic because the smallest 64-bit value has no positive
    // counterpart, and negating it as a signed number would overflow.
    const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(ten_thousandths)
                                             : static_cast<std::uint64_t>(ten_thousandths);
    if (negative)
        out.push_back('-');
    append_integer(magnitude / 10000, out);
    std::uint64_t fraction = magnitude % 10000;
    if (fraction == 0)
        return;
    // digits counts the places still to be written, so that zeros right after the point survive:
    // 10500 leaves the fraction 500, which shrinks to 5 with two places and gives "1.05".
    int digits = 4;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --digits;
    }
    out.push_back('.');
    append_padded(fraction, digits, out);
}

// Needs 5, 9, 13 or 17 bytes, as append_cell_text checks; anything longer would overrun the four
// words. The number is turned into a digit string first, and the point is then set by counting
// scale digits from the right.
void append_decimal(std::span<const std::uint8_t> value, std::uint8_t scale, std::string& out) {
    // value = sign byte (0 negative, 1 positive), then the magnitude little-endian.
    std::array<std::uint32_t, 4> words{};
    const std::size_t word_count = (value.size() - 1) / 4;
    for (std::size_t i = 0; i < word_count; ++i) {
        words[i] = static_cast<std::uint32_t>(read_le(value, 1 + 4 * i, 4));
    }
    // Repeated division by 10^9 gives the digits nine at a time, lowest first.
    std::array<std::uint32_t, 5> groups{};
    std::size_t group_count = 0;
    bool zero = false;
    // Each pass divides the whole number by 10^9 and keeps the remainder, until the quotient is
    // zero. 5000000012 gives 12 first and then 5. The largest 128-bit value has 39 digits, so five
    // groups suffice, and zero still takes one pass.
    while (!zero) {
        std::uint64_t remainder = 0;
        zero = true;
        // Long division from the highest word down. The remainder stays below 10^9, so current
        // fits in 64 bits and the quotient in 32.
        for (std::size_t i = words.size(); i-- > 0;) {
            const std::uint64_t current = (remainder << 32) | words[i];
            words[i] = static_cast<std::uint32_t>(current / 1000000000);
            remainder = current % 1000000000;
            if (words[i] != 0)
                zero = false;
        }
        groups[group_count++] = static_cast<std::uint32_t>(remainder);
    }
    std::string digits;
    // The top group is written without padding and those below it with nine digits, so the groups
    // 5 and 12 give "5000000012" and not "512".
    append_padded(groups[group_count - 1], 1, digits);
    for (std::size_t i = group_count - 1; i-- > 0;)
        append_padded(groups[i], 9, digits);
    const bool is_zero = digits == "0";
    // Zero is written without a sign even when the sign byte says negative.
    if (value[0] == 0 && !is_zero)
        out.push_back('-');
    // Scale 0 still gets a fraction, so 42 becomes "42.0", whereas money and floats write whole
    // values without a point.
    if (scale == 0) {
        out.append(digits);
        out.append(".0");
        return;
    }
    // Makes sure that at least one digit stands before the point: 5 with scale 2 becomes "005" and
    // then "0.05".
    if (digits.size() <= scale)
        digits.insert(0, scale + 1 - digits.size(), '0');
    out.append(digits, 0, digits.size() - scale);
    out.push_back('.');
    out.append(digits, digits.size() - scale, scale);
}

// Reads exactly 16 bytes and writes 32 lower-case digits with four dashes. ORDER gives the wire
// position of each printed byte: 33 22 11 00 at the start comes out as "00112233".
void append_guid(std::span<const std::uint8_t> v, std::string& out) {
    // The first three groups are little-endian on the wire; the last two are bytes.
    static constexpr std::array<std::uint8_t, 16> ORDER = {3, 2, 1,  0,  5,  4,  7,  6,
                                                           8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr char DIGITS[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out.resize(start + 36);
    char* p = out.data() + start;
    for (std::size_t i = 0; i < ORDER.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *p++ = '-';
        const std::uint8_t b = v[ORDER[i]];
        *p++ = DIGITS[b >> 4];
        *p++ = DIGITS[b & 0x0F];
    }
}

// Days relative to 0001-01-01 of the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the very end. This keeps leap years out of the month arithmetic.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years always have 146097 days, and 306 days lie between 1 March of year 0 and 1 January
    // of year 1. The result for 0001-01-01 is therefore 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 306;  // 0000-03-01 based
}

constexpr std::int64_t DAY_0001 = days_from_civil(1, 1, 1);
constexpr std::int64_t DAY_1900 = days_from_civil(1900, 1, 1) - DAY_0001;
constexpr std::int64_t NS_PER_SECOND = 1000000000;
constexpr std::int64_t NS_PER_DAY = 86400 * NS_PER_SECOND;

// Writes a date given as days since 0001-01-01. Days beyond 9999-12-31 (or before year 1)
// still get a date: the year then has more digits (or a sign).
void append_date(std::int64_t days, std::string& out) {
    // Reverses days_from_civil step by step. For day 0, z is 306, which is day 306 of the
    // March-based year 0; mp is then 10, so m is 1, d is 1, and the year moves on to 1, giving
    // "0001-01-01".
    const std::int64_t z = days + DAY_0001 + 306;
    // Division rounds toward zero, so the shift by 146096 makes it round down for days before the
    // era and keeps doe from going negative.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    if (y < 0)
        out.push_back('-');
    append_padded(static_cast<std::uint64_t>(y < 0 ? -y : y), 4, out);
    out.push_back('-');
    append_padded(m, 2, out);
    out.push_back('-');
    append_padded(d, 2, out);
}

// Milliseconds, microseconds or nanoseconds: the fewest digits that keep the value.
void append_fraction(std::int64_t ns, std::string& out) {
    // Whole seconds get no point at all. Otherwise 3, 6 or 9 digits are written: half a second
    // gives ".500", and 123456700 ns gives ".123456700".
    if (ns == 0)
        return;
    out.push_back('.');
    const auto v = static_cast<std::uint64_t>(ns);
    if (v % 1000000 == 0) {
        append_padded(v / 1000000, 3, out);
    } else if (v % 1000 == 0) {
        append_padded(v / 1000, 6, out);
    } else {
        append_padded(v, 9, out);
    }
}

// A time of day in nanoseconds; a stored value past midnight keeps counting hours.
void append_time(std::int64_t ns, std::string& out) {
    // The value must not be negative, as it is cast to unsigned below; append_datetimeoffset
    // brings it into the day first. 86400 seconds are written as "24:00:00".
    const std::int64_t seconds = ns / NS_PER_SECOND;
    const auto s = static_cast<std::uint64_t>(seconds);
    append_padded(s / 3600, 2, out);
    out.push_back(':');
    append_padded(s / 60 % 60, 2, out);
    out.push_back(':');
    append_padded(s % 60, 2, out);
    append_fraction(ns % NS_PER_SECOND, out);
}

// Bytes used by a stored time of this scale. It is meaningful up to scale 7, which
// append_cell_text checks before it trusts the layout.
std::size_t time_size(std::uint8_t scale) noexcept {
    return scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
}

// The stored number counts units of 10^-scale seconds, so it is multiplied by ten until it counts
// nanoseconds. With scale 3, 45296789 is 12:34:56.789. Even the largest stored number stays within
// 64 bits for scales 0 to 7.
std::int64_t time_ns(std::span<const std::uint8_t> v, std::uint8_t scale) noexcept {
    std::int64_t units = static_cast<std::int64_t>(read_le(v, 0, time_size(scale)));
    for (std::uint8_t s = scale; s < 9; ++s)
        units *= 10;
    return units;
}

void append_datetime(std::span<const std::uint8_t> v, std::string& out) {
    // The day count is signed, since dates before 1900 are stored as negative numbers. It is
    // widened to 64 bits when DAY_1900 is added.
    const auto days = static_cast<std::int32_t>(read_le(v, 0, 4));
    const auto ticks = static_cast<std::int64_t>(read_le(v, 4, 4));  // 1/300 s since midnight
    append_date(DAY_1900 + days, out);
    out.push_back(' ');
    // Whole seconds and the leftover ticks are converted separately. The leftover is cut to a
    // nanosecond: 3 ticks give ".010", while 1 tick gives ".003333333".
    append_time(ticks / 300 * NS_PER_SECOND + ticks % 300 * NS_PER_SECOND / 300, out);
}

void append_smalldatetime(std::span<const std::uint8_t> v, std::string& out) {
    // Unlike the 8-byte form, both halves are unsigned 16-bit numbers: days since 1900 and minutes
    // since midnight. The seconds therefore always come out as "00".
    const auto days = static_cast<std::int64_t>(read_le(v, 0, 2));
    const auto minutes = static_cast<std::int64_t>(read_le(v, 2, 2));
    append_date(DAY_1900 + days, out);
    out.push_back(' ');
    append_time(minutes * 60 * NS_PER_SECOND, out);
}

void append_datetimeoffset(std::span<const std::uint8_t> v, std::uint8_t scale, std::string& out) {
    const std::size_t t = time_size(scale);
    // The stored date and time are UTC; the text shows them at the stored offset.
    const auto offset = static_cast<std::int16_t>(read_le(v, t + 3, 2));
    std::int64_t days = static_cast<std::int64_t>(read_le(v, t, 3));
    std::int64_t ns = time_ns(v, scale) + std::int64_t{offset} * 60 * NS_PER_SECOND;
    days += ns / NS_PER_DAY;
    ns %= NS_PER_DAY;
    // The remainder of a negative number is negative, so a day has to be borrowed. 00:30 UTC at
    // offset -60 gives minus 30 minutes, which becomes 23:30 on the day before.
    if (ns < 0) {
        ns += NS_PER_DAY;
        --days;
    }
    append_date(days, out);
    out.push_back('T');
    append_time(ns, out);
    const int magnitude = offset < 0 ? -offset : offset;
    out.push_back(offset < 0 ? '-' : '+');
    append_padded(static_cast<std::uint64_t>(magnitude / 60), 2, out);
    out.push_back(':');
    append_padded(static_cast<std::uint64_t>(magnitude % 60), 2, out);
}

// Declared ahead because append_cell_text and append_variant call each other.
void append_variant(std::span<const std::uint8_t> v, TextDecoder& text, std::string& out);

}  // namespace

// Writes one value of the given type. The span holds the data alone, without its length prefix,
// and its size chooses between layouts of one family, such as the 1, 2, 4 and 8 byte integers of
// Intn. A size that does not fit leaves the switch and ends as hex, which is how the formatters
// get lengths they can read without checks of their own. The null mark is written only for the
// Null type; an empty Intn value, for example, gives "0x".
void append_cell_text(const TypeInfo& type, std::span<const std::uint8_t> v, TextDecoder& text,
                      std::string& out) {
    const std::size_t n = v.size();
    switch (type.code) {
        case TypeCode::Null:
            out.append(base::NULL_MARK);
            return;
        case TypeCode::Int1:
        case TypeCode::Int2:
        case TypeCode::Int4:
        case TypeCode::Int8:
        case TypeCode::Intn:
            // A single byte is unsigned and the wider integers are signed: FF gives 255, while FF
            // FF gives -1.
            if (n == 1)
                return append_integer(v[0], out);
            if (n == 2)
                return append_integer(static_cast<std::int16_t>(read_le(v, 0, 2)), out);
            if (n == 4)
                return append_integer(static_cast<std::int32_t>(read_le(v, 0, 4)), out);
            if (n == 8)
                return append_integer(static_cast<std::int64_t>(read_le(v, 0, 8)), out);
            break;
        case TypeCode::Bit:
        case TypeCode::Bitn:
            if (n == 1) {
                out.append(v[0] != 0 ? "true" : "false");
                return;
            }
            break;
        case TypeCode::Float4:
        case TypeCode::Float8:
        case TypeCode::Floatn:
            if (n == 4)
                return append_float(std::bit_cast<float>(static_cast<std::uint32_t>(read_le(v, 0, 4))), out);
            if (n == 8)
                return append_float(std::bit_cast<double>(read_le(v, 0, 8)), out);
            break;
        case TypeCode::Money:
        case TypeCode::Money4:
        case TypeCode::Moneyn:
            if (n == 4)
                return append_money(static_cast<std::int32_t>(read_le(v, 0, 4)), out);
            if (n == 8) {  // the high half comes first
                const std::uint64_t raw = (read_le(v, 0, 4) << 32) | read_le(v, 4, 4);
                return append_money(static_cast<std::int64_t>(raw), out);
            }
            break;
        case TypeCode::Datetime:
        case TypeCode::Datetime4:
        case TypeCode::Datetimen:
            if (n == 4)
                return append_smalldatetime(v, out);
            if (n == 8)
                return append_datetime(v, out);
            break;
        case TypeCode::Guid:
            if (n == 16)
                return append_guid(v, out);
            break;
        case TypeCode::Decimaln:
        case TypeCode::Numericn:
            // The sizes are a sign byte plus one to four 32-bit words, which is all that
            // append_decimal has room for. A sign byte above 1 is not a number in this layout and
            // goes to hex.
            if ((n == 5 || n == 9 || n == 13 || n == 17) && v[0] <= 1)
                return append_decimal(v, type.scale, out);
            break;
        case TypeCode::Daten:
            if (n == 3)
                return append_date(static_cast<std::int64_t>(read_le(v, 0, 3)), out);
            break;
        case TypeCode::Timen:
            // Both tests are needed: time_size answers 5 for larger scales as well, so the length
            // alone would let an unknown scale through.
            if (type.scale <= 7 && n == time_size(type.scale))
                return append_time(time_ns(v, type.scale), out);
            break;
        case TypeCode::Datetime2:
            // The time comes first on the wire and the three-byte date after it, while the text
            // has them the other way round.
            if (type.scale <= 7 && n == time_size(type.scale) + 3) {
                append_date(static_cast<std::int64_t>(read_le(v, time_size(type.scale), 3)), out);
                out.push_back(' ');
                return append_time(time_ns(v, type.scale), out);
            }
            break;
        case TypeCode::DatetimeOffsetn:
            if (type.scale <= 7 && n == time_size(type.scale) + 5)
                return append_datetimeoffset(v, type.scale, out);
            break;
        case TypeCode::BigVarChar:
        case TypeCode::BigChar:
        case TypeCode::Text:
            return text.append(type.collation.code_page(), v, out);
        case TypeCode::NVarchar:
        case TypeCode::NChar:
        case TypeCode::NText:
        case TypeCode::Xml:
            return append_utf16le(v, out);
        case TypeCode::BigVarBin:
        case TypeCode::BigBinary:
        case TypeCode::Image:
        case TypeCode::Udt:
            // Binary data has no text form of its own and takes the hex path below on purpose.
            break;
        case TypeCode::SSVariant:
            return append_variant(v, text, out);
    }
    append_hex(v, out);
}

namespace {

// A variant value: base type, count of property bytes, the properties, the data.
void append_variant(std::span<const std::uint8_t> v, TextDecoder& text, std::string& out) {
    // The order of the tests matters: v[0] and v[1] exist only once the size is known to be at
    // least 2. Each rejection in this function dumps the whole value with its header, so no byte
    // is lost from the output.
    if (v.size() < 2 || !is_type_code(v[0]) || v.size() < 2u + v[1])
        return append_hex(v, out);
    TypeInfo inner;
    inner.code = static_cast<TypeCode>(v[0]);
    const std::span<const std::uint8_t> props = v.subspan(2, v[1]);
    const std::span<const std::uint8_t> data = v.subspan(2u + v[1]);
    // The number of property bytes each base type must have. The default branch leaves it at 0,
    // which suits integers, floats, money, dates and GUIDs. Properties are read only when their
    // count matches, and the comparison after the switch rejects the rest.
    std::size_t expected_props = 0;
    switch (inner.code) {
        case TypeCode::Timen:
        case TypeCode::Datetime2:
        case TypeCode::DatetimeOffsetn:
            expected_props = 1;
            if (props.size() == 1)
                inner.scale = props[0];
            break;
        case TypeCode::Decimaln:
        case TypeCode::Numericn:
            expected_props = 2;
            if (props.size() == 2) {
                inner.precision = props[0];
                inner.scale = props[1];
            }
            break;
        case TypeCode::BigVarBin:
        case TypeCode::BigBinary:
            expected_props = 2;
            break;
        case TypeCode::BigVarChar:
        case TypeCode::BigChar:
        case TypeCode::NVarchar:
        case TypeCode::NChar:
            expected_props = 7;
            if (props.size() == 7) {
                // Four bytes of locale and flags, then the sort id. This lets code_page() work for
                // the inner text just as for a column; the last two property bytes are not used.
                inner.collation.info = static_cast<std::uint32_t>(read_le(props, 0, 4));
                inner.collation.sort_id = props[4];
            }
            break;
        case TypeCode::Null:
        case TypeCode::Xml:
        case TypeCode::Udt:
        case TypeCode::Text:
        case TypeCode::Image:
        case TypeCode::NText:
        case TypeCode::SSVariant:
            // Rejecting SSVariant here also limits the nesting, since append_cell_text cannot get
            // back to this function through an inner value.
            return append_hex(v, out);  // not allowed inside a variant
        default:
            break;
    }
    if (props.size() != expected_props)
        return append_hex(v, out);
    // Types with an implied size must match it exactly, so an Int4 with two data bytes is shown as
    // hex and not read as a smaller integer. For the others append_cell_text checks the length
    // itself.
    if (const std::size_t fixed = fixed_size(inner.code); fixed != 0 && data.size() != fixed) {
        return append_hex(v, out);
    }
    // Only the data goes on, described by the type built above: the code for Int4, a zero and 01
    // 00 00 00 give "1".
    append_cell_text(inner, data, text, out);
}

}  // namespace

}  // namespace ql::tds
