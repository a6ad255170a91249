/*
 * Checks the text and type facts derived from TDS values against hand-built bytes. A CellText test
 * lists cases of a type, its raw value and the expected text; expect_cells sends them through
 * cell, which calls append_cell_text with a fresh decoder. The bytes are given with the row's
 * length prefix already removed. Values of a wrong length are expected as hexadecimal, and
 * out-of-range dates and times in a stretched form. The remaining tests cover code pages, names,
 * length kinds and the Null type.
 */
#include "lib/tds/types.hpp"

#include "base/marks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ql::tds {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Leaves max_length and precision at 0, so a test about length kinds must set max_length itself,
// and a decimal's expected text rests on its scale and bytes alone.
TypeInfo type_of(TypeCode code, std::uint8_t scale = 0, Collation collation = {}) {
    TypeInfo t;
    t.code = code;
    t.scale = scale;
    t.collation = collation;
    return t;
}

// A new TextDecoder per call means no case can lean on a converter that an earlier one loaded.
std::string cell(const TypeInfo& type, const Bytes& value) {
    TextDecoder text;
    std::string out;
    append_cell_text(type, value, text, out);
    return out;
}

// The low 20 bits of info are the LCID, here 0x409. The nonzero sort id marks a SQL collation.
constexpr Collation LATIN1_CP1{0x00D00409, 52};  // SQL_Latin1_General_CP1_CI_AS
constexpr Collation JAPANESE{0x00D00411, 0};     // Japanese_CI_AS
constexpr Collation CYRILLIC{0x00D00419, 0};     // Cyrillic_General_CI_AS
// Same LCID as LATIN1_CP1, but bit 0x04000000 is set, which is what utf8() tests.
constexpr Collation LATIN1_UTF8{0x04D00409, 0};  // Latin1_General_100_CI_AS_SC_UTF8

struct CellCase {
    const char* what;
    TypeInfo type;
    Bytes value;
    std::string text;
};

// EXPECT_EQ does not stop at a failure, so the rest of the table still runs, and the streamed name
// tells which case broke.
void expect_cells(const std::vector<CellCase>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(cell(c.type, c.value), c.text) << c.what;
}

// Intn has no width of its own: the byte count picks it, so one byte is an unsigned tinyint and
// four are a signed int. Bytes are little-endian: FE FF is 0xFFFE, or -2 in 16 bits.
TEST(CellText, IntegersAndBits) {
    expect_cells({
        {"tinyint is unsigned", type_of(TypeCode::Int1), {0xFF}, "255"},
        {"nullable tinyint is unsigned", type_of(TypeCode::Intn), {0xFF}, "255"},
        {"smallint", type_of(TypeCode::Int2), {0xFE, 0xFF}, "-2"},
        {"int", type_of(TypeCode::Intn), {0x15, 0xCD, 0x5B, 0x07}, "123456789"},
        {"bigint minimum", type_of(TypeCode::Int8), {0, 0, 0, 0, 0, 0, 0, 0x80}, "-9223372036854775808"},
        {"bit on", type_of(TypeCode::Bitn), {0x01}, "true"},
        {"bit off", type_of(TypeCode::Bit), {0x00}, "false"},
    });
}

// A four-byte value must be formatted as a float, not widened first: 0x3DCCCCCD gives 0.1, but as
// a double it would print as 0.10000000149011612. Floatn chooses between the two by byte count.
TEST(CellText, FloatsAreShortestAndWrittenOut) {
    expect_cells({
        {"real 0.1 reads back as itself", type_of(TypeCode::Float4), {0xCD, 0xCC, 0xCC, 0x3D}, "0.1"},
        {"whole real has no fraction", type_of(TypeCode::Floatn), {0x00, 0x00, 0x80, 0x3F}, "1"},
        {"1e20 with its twenty zeros",
         type_of(TypeCode::Float4),
         {0xEC, 0x78, 0xAD, 0x60},
         "100000000000000000000"},
        {"float 12.5", type_of(TypeCode::Floatn), {0, 0, 0, 0, 0, 0, 0x29, 0x40}, "12.5"},
        {"small float written out",
         type_of(TypeCode::Float8),
         {0xF1, 0x68, 0xE3, 0x88, 0xB5, 0xF8, 0xE4, 0x3E},
         "0.00001"},
        {"negative zero", type_of(TypeCode::Float8), {0, 0, 0, 0, 0, 0, 0, 0x80}, "-0"},
        {"NaN", type_of(TypeCode::Float8), {0, 0, 0, 0, 0, 0, 0xF8, 0x7F}, "NaN"},
        {"inf", type_of(TypeCode::Float8), {0, 0, 0, 0, 0, 0, 0xF0, 0x7F}, "inf"},
        {"-inf", type_of(TypeCode::Float4), {0x00, 0x00, 0x80, 0xFF}, "-inf"},
    });
}

// Eight-byte money stores its high 32 bits first, then the low 32, each half little-endian, and
// counts ten-thousandths. Zero followed by 48 E8 01 00 is 0x1E848 = 125000, or 12.5. Four-byte
// money is a single 32-bit count: 0x1F4 = 500 is 0.05.
TEST(CellText, MoneyIsExactWithoutTrailingZeros) {
    expect_cells({
        {"10", type_of(TypeCode::Money), {0, 0, 0, 0, 0xA0, 0x86, 0x01, 0x00}, "10"},
        {"12.5", type_of(TypeCode::Moneyn), {0, 0, 0, 0, 0x48, 0xE8, 0x01, 0x00}, "12.5"},
        {"one ten-thousandth below zero",
         type_of(TypeCode::Money),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "-0.0001"},
        // Beyond a double's precision: a float would give 922337203685477.6.
        {"largest",
         type_of(TypeCode::Money),
         {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF},
         "922337203685477.5807"},
        {"smallest", type_of(TypeCode::Money), {0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}, "-922337203685477.5808"},
        {"smallmoney smallest", type_of(TypeCode::Money4), {0x00, 0x00, 0x00, 0x80}, "-214748.3648"},
        {"smallmoney 0.05", type_of(TypeCode::Moneyn), {0xF4, 0x01, 0x00, 0x00}, "0.05"},
    });
}

// A decimal is a sign byte, 1 for positive and 0 for negative, then a little-endian magnitude. At
// scale 2, 00 96 is minus 150 and reads -1.50, keeping the zero that money would drop. Scale 0
// still ends in ".0", and zero loses its minus sign.
TEST(CellText, DecimalsKeepTheirScale) {
    TypeInfo scale2 = type_of(TypeCode::Decimaln, 2);
    TypeInfo scale0 = type_of(TypeCode::Numericn, 0);
    TypeInfo scale38 = type_of(TypeCode::Decimaln, 38);
    // The 38 nines fill 16 magnitude bytes, beyond what a 64-bit integer or a double holds
    // exactly.
    expect_cells({
        {"decimal(5,2) -1.50", scale2, {0x00, 0x96, 0x00, 0x00, 0x00}, "-1.50"},
        {"decimal(10,0) 42", scale0, {0x01, 0x2A, 0, 0, 0, 0, 0, 0, 0}, "42.0"},
        {"1.05", scale2, {0x01, 0x69, 0x00, 0x00, 0x00}, "1.05"},
        {"-0.05", scale2, {0x00, 0x05, 0x00, 0x00, 0x00}, "-0.05"},
        {"zero stored with the negative sign", scale2, {0x00, 0x00, 0x00, 0x00, 0x00}, "0.00"},
        {"38 nines",
         scale0,
         {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x22, 0x8A, 0x09, 0x7A, 0xC4, 0x86, 0x5A, 0xA8, 0x4C, 0x3B,
          0x4B},
         "99999999999999999999999999999999999999.0"},
        {"all digits behind the point",
         scale38,
         {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "0.00000000000000000000000000000000000001"},
        {"sign byte other than 0 or 1 falls back to hex",
         scale2,
         {0x07, 0x01, 0x00, 0x00, 0x00},
         "0x0701000000"},
    });
}

// The first three GUID groups are little-endian and the last eight bytes stay in order: FF 19 96
// 6F prints as 6f9619ff, while B4 2D stays b42d. GUID digits are lower case, those of the 0x form
// upper case. A time(7) takes five bytes, so three fall back to hex.
TEST(CellText, GuidBinaryAndWrongLengths) {
    expect_cells({
        {"guid in display order",
         type_of(TypeCode::Guid),
         {0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0, 0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF},
         "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
        {"varbinary", type_of(TypeCode::BigVarBin), {0x00, 0xFF, 0xAB}, "0x00FFAB"},
        {"empty binary", type_of(TypeCode::BigBinary), {}, "0x"},
        {"invalid UTF-8 stays visible", type_of(TypeCode::Image), {0xC3, 0x28}, "0xC328"},
        {"udt bytes", type_of(TypeCode::Udt), {0x58}, "0x58"},
        // Lengths no form of the type has: shown, never as NULL.
        {"three-byte int", type_of(TypeCode::Intn), {0x01, 0x02, 0x03}, "0x010203"},
        {"short guid", type_of(TypeCode::Guid), {0x01, 0x02}, "0x0102"},
        {"two-byte date", type_of(TypeCode::Daten), {0x01, 0x02}, "0x0102"},
        {"time of the wrong size for its scale", type_of(TypeCode::Timen, 7), {0x01, 0x02, 0x03}, "0x010203"},
    });
}

// A datetime is a signed day count from 1900-01-01, then ticks of 1/300 s: 0xFFFF2E46 is -53690
// days, which reaches 1753, and 0xC5C101 is noon plus one tick. Fractions take three, six or nine
// digits, as few as hold the value, and whole seconds have none.
TEST(CellText, DatesAndTimes) {
    // Days since 0001-01-01 in three little-endian bytes: 0x0B46BE = 739006.
    const Bytes date_2024_05_01 = {0xBE, 0x46, 0x0B};
    // The time part precedes the date: 0x53D1BEE687 = 360001234567 steps of 100 ns, which is
    // 10:00:00.1234567.
    Bytes datetime2 = {0x87, 0xE6, 0xBE, 0xD1, 0x53};
    datetime2.insert(datetime2.end(), date_2024_05_01.begin(), date_2024_05_01.end());
    // A datetimeoffset holds UTC time and date, then signed minutes to add for display: 0x7080 =
    // 28800 s is 08:00, and 120 minutes make it 10:00+02:00. With 01:00 UTC and 0xFED4 = -300, the
    // local date is the day before. Time past midnight is not carried into the date: 97200 s reads
    // 27:00:00.
    expect_cells({
        {"date", type_of(TypeCode::Daten), date_2024_05_01, "2024-05-01"},
        {"first day", type_of(TypeCode::Daten), {0x00, 0x00, 0x00}, "0001-01-01"},
        {"last day", type_of(TypeCode::Daten), {0xDA, 0xB9, 0x37}, "9999-12-31"},
        {"datetime one 1/300 s step after noon",
         type_of(TypeCode::Datetime),
         {0, 0, 0, 0, 0x01, 0xC1, 0xC5, 0x00},
         "1900-01-01 12:00:00.003333333"},
        {"datetime three steps after noon",
         type_of(TypeCode::Datetimen),
         {0, 0, 0, 0, 0x03, 0xC1, 0xC5, 0x00},
         "1900-01-01 12:00:00.010"},
        {"datetime before 1900",
         type_of(TypeCode::Datetime),
         {0x46, 0x2E, 0xFF, 0xFF, 0, 0, 0, 0},
         "1753-01-01 00:00:00"},
        {"smalldatetime", type_of(TypeCode::Datetime4), {0x63, 0xB1, 0x3C, 0x00}, "2024-05-01 01:00:00"},
        {"datetime2(7) keeps nine digits", type_of(TypeCode::Datetime2, 7), datetime2,
         "2024-05-01 10:00:00.123456700"},
        {"time(3) whole milliseconds", type_of(TypeCode::Timen, 3), {0xF4, 0x01, 0x00, 0x00}, "00:00:00.500"},
        {"time(6) one microsecond",
         type_of(TypeCode::Timen, 6),
         {0x01, 0x00, 0x00, 0x00, 0x00},
         "00:00:00.000001"},
        {"time(0)", type_of(TypeCode::Timen, 0), {0x7F, 0x51, 0x01}, "23:59:59"},
        {"datetimeoffset at +02:00",
         type_of(TypeCode::DatetimeOffsetn, 0),
         {0x80, 0x70, 0x00, 0xBE, 0x46, 0x0B, 0x78, 0x00},
         "2024-05-01T10:00:00+02:00"},
        {"datetimeoffset at zero offset",
         type_of(TypeCode::DatetimeOffsetn, 0),
         {0x80, 0x70, 0x00, 0xBE, 0x46, 0x0B, 0x00, 0x00},
         "2024-05-01T08:00:00+00:00"},
        {"datetimeoffset back across midnight",
         type_of(TypeCode::DatetimeOffsetn, 0),
         {0x10, 0x0E, 0x00, 0xBE, 0x46, 0x0B, 0xD4, 0xFE},
         "2024-04-30T20:00:00-05:00"},
        // Out of range: the same shape stretched, never NULL.
        {"day after 9999-12-31", type_of(TypeCode::Daten), {0xDB, 0xB9, 0x37}, "10000-01-01"},
        {"time(0) past midnight", type_of(TypeCode::Timen, 0), {0xB0, 0x7B, 0x01}, "27:00:00"},
        {"datetime ticks past midnight",
         type_of(TypeCode::Datetime),
         {0, 0, 0, 0, 0x40, 0xF2, 0xBC, 0x01},
         "1900-01-01 27:00:00"},
    });
}

// The same byte range means different text by collation, and double-byte pages need two bytes per
// character: 93 FA is one character in 932. Unicode types ignore the collation, and a surrogate
// pair such as D83D DE00 must join into one character.
TEST(CellText, TextUsesTheCollationsCodePage) {
    expect_cells({
        {"cp1252", type_of(TypeCode::BigVarChar, 0, LATIN1_CP1), {'c', 'a', 'f', 0xE9, ' ', 0x80}, "café €"},
        {"cp932", type_of(TypeCode::BigChar, 0, JAPANESE), {0x93, 0xFA, 0x96, 0x7B}, "日本"},
        {"cp1251", type_of(TypeCode::Text, 0, CYRILLIC), {0xCF, 0xF0, 0xE8}, "При"},
        {"UTF-8 collation passes through",
         type_of(TypeCode::BigVarChar, 0, LATIN1_UTF8),
         {0xE2, 0x80, 0x99},
         "’"},
        {"invalid UTF-8 under a UTF-8 collation",
         type_of(TypeCode::BigVarChar, 0, LATIN1_UTF8),
         {'a', 0xFF},
         "a\xEF\xBF\xBD"},
        {"nvarchar", type_of(TypeCode::NVarchar), {'a', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}, "aé😀"},
        {"unpaired surrogate and odd byte",
         type_of(TypeCode::NChar),
         {0x3D, 0xD8, 'b', 0, 'c'},
         "\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"xml is UTF-16", type_of(TypeCode::Xml), {'<', 0, 'a', 0, '/', 0, '>', 0}, "<a/>"},
    });
}

// A variant starts with its base type and a count of property bytes, then the properties and the
// value. For 6A 02 05 02 these are decimal, two bytes, precision 5 and scale 2. Character types
// carry seven: a 5-byte collation and a 2-byte maximum length. When the inside cannot be read, the
// hex includes the header, so no byte is lost.
TEST(CellText, VariantsUseTheirBaseType) {
    expect_cells({
        {"int", type_of(TypeCode::SSVariant), {0x38, 0x00, 0x2A, 0x00, 0x00, 0x00}, "42"},
        {"decimal(5,2)",
         type_of(TypeCode::SSVariant),
         {0x6A, 0x02, 0x05, 0x02, 0x01, 0x69, 0x00, 0x00, 0x00},
         "1.05"},
        {"nvarchar",
         type_of(TypeCode::SSVariant),
         {0xE7, 0x07, 0x09, 0x04, 0xD0, 0x00, 0x34, 0x0A, 0x00, 'h', 0, 'i', 0},
         "hi"},
        {"varchar in cp1252",
         type_of(TypeCode::SSVariant),
         {0xA7, 0x07, 0x09, 0x04, 0xD0, 0x00, 0x34, 0x0A, 0x00, 0xE9},
         "é"},
        {"time(0)", type_of(TypeCode::SSVariant), {0x29, 0x01, 0x00, 0x7F, 0x51, 0x01}, "23:59:59"},
        {"int of the wrong size", type_of(TypeCode::SSVariant), {0x38, 0x00, 0x2A}, "0x38002A"},
        {"unknown base type", type_of(TypeCode::SSVariant), {0x01, 0x00, 0x2A}, "0x01002A"},
        {"property count beyond the value", type_of(TypeCode::SSVariant), {0x6A, 0x09, 0x05}, "0x6A0905"},
        {"nested variant", type_of(TypeCode::SSVariant), {0x62, 0x00, 0x38}, "0x620038"},
    });
}

// A nonzero sort id can override the locale: LCID 0x409 gives 1252 with sort id 0 but 437 with 30.
// The full LCID matters too, since 0x081A and 0x0C1A share their low byte yet map to 1250 and
// 1251.
TEST(Types, CodePageOfCollations) {
    struct Case {
        Collation collation;
        std::uint16_t code_page;
    };
    const Case cases[] = {
        {LATIN1_CP1, 1252},      {{0x00D00409, 0}, 1252},   {JAPANESE, 932},
        {{0x00D00804, 0}, 936},  {{0x00D00404, 0}, 950},    {{0x00D00412, 0}, 949},
        {{0x00D0041E, 0}, 874},  {{0x00D00405, 0}, 1250},   {CYRILLIC, 1251},
        {{0x00D00408, 0}, 1253}, {{0x00D0041F, 0}, 1254},   {{0x00D0040D, 0}, 1255},
        {{0x00D00401, 0}, 1256}, {{0x00D00425, 0}, 1257},   {{0x00D0042A, 0}, 1258},
        {{0x00D0081A, 0}, 1250}, {{0x00D00C1A, 0}, 1251},   {{0x00D00409, 30}, 437},
        {{0x00D00409, 42}, 850}, {{0x00D00409, 106}, 1251}, {LATIN1_UTF8, CODE_PAGE_UTF8},
    };
    for (const auto& c : cases) {
        // The int cast prints sort_id as a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(c.collation.code_page(), c.code_page)
            << std::hex << c.collation.info << " sort " << std::dec << int(c.collation.sort_id);
    }
}

TEST(Types, NamesAndLengthKinds) {
    EXPECT_EQ(type_name(TypeCode::Intn), "Intn");
    EXPECT_EQ(type_name(TypeCode::NVarchar), "NVarchar");
    EXPECT_EQ(type_name(TypeCode::DatetimeOffsetn), "DatetimeOffsetn");
    EXPECT_EQ(type_name(TypeCode::SSVariant), "SSVariant");
    EXPECT_FALSE(is_type_code(0x00));
    EXPECT_FALSE(is_type_code(0x27));  // the pre-7.0 VARCHAR

    TypeInfo varchar = type_of(TypeCode::BigVarChar);
    varchar.max_length = 8000;
    EXPECT_EQ(varchar.length_kind(), LengthKind::UShort);
    // 0xFFFF in max_length is a marker, not a size, and moves the same type code from a 2-byte
    // prefix to chunks.
    varchar.max_length = 0xFFFF;  // varchar(max)
    EXPECT_EQ(varchar.length_kind(), LengthKind::Plp);
    // Xml is chunked by its code alone: max_length is still 0 here.
    EXPECT_EQ(type_of(TypeCode::Xml).length_kind(), LengthKind::Plp);
    EXPECT_EQ(type_of(TypeCode::NText).length_kind(), LengthKind::Long);
    EXPECT_EQ(type_of(TypeCode::Datetime2).length_kind(), LengthKind::Byte);
}

// An empty value of an ordinary binary type reads "0x", so the Null type has to be recognised by
// its code before the bytes are looked at.
TEST(Types, NullTypeIsAlwaysNull) {
    EXPECT_EQ(cell(type_of(TypeCode::Null), {}), base::NULL_MARK);
}

}  // namespace
}  // namespace ql::tds
