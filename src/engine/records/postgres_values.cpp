/*
 * Turns the text a PostgreSQL server sends for a value into the text the grid shows, and names
 * types for display. pg_value_text picks a rule by type id, and a text its rule cannot read is
 * shown exactly as the server sent it. The date, time and float rules parse completely before they
 * append to an output string, while intervals, JSON, arrays and bytea build a new string that is
 * dropped on failure. Reader supplies the parsing steps for dates, times and the clock part of
 * intervals. Type names come from a table searched by id, with catalogue names as the fallback.
 */
#include "engine/records/postgres_values.hpp"

#include "engine/records/float_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ql::engine::records {
namespace {

// One row of the name table. The name views a string literal, so the table can be constexpr and a
// view handed out from it stays valid for the whole run.
struct BuiltinType {
    PgOid oid;
    std::string_view name;
};

// Sorted by oid: the server's own types, named as the grid shows them.
constexpr BuiltinType builtin_types[] = {
    {16, "BOOL"},
    {17, "BYTEA"},
    {18, "\"CHAR\""},
    {19, "NAME"},
    {20, "INT8"},
    {21, "INT2"},
    {22, "INT2VECTOR"},
    {23, "INT4"},
    {24, "REGPROC"},
    {25, "TEXT"},
    {26, "OID"},
    {27, "TID"},
    {28, "XID"},
    {29, "CID"},
    {30, "OIDVECTOR"},
    {114, "JSON"},
    {142, "XML"},
    {143, "XML[]"},
    {199, "JSON[]"},
    {271, "XID8[]"},
    {600, "POINT"},
    {601, "LSEG"},
    {602, "PATH"},
    {603, "BOX"},
    {604, "POLYGON"},
    {628, "LINE"},
    {629, "LINE[]"},
    {650, "CIDR"},
    {651, "CIDR[]"},
    {700, "FLOAT4"},
    {701, "FLOAT8"},
    {705, "UNKNOWN"},
    {718, "CIRCLE"},
    {719, "CIRCLE[]"},
    {774, "MACADDR8"},
    {775, "MACADDR8[]"},
    {790, "MONEY"},
    {791, "MONEY[]"},
    {829, "MACADDR"},
    {869, "INET"},
    {1000, "BOOL[]"},
    {1001, "BYTEA[]"},
    {1002, "\"CHAR\"[]"},
    {1003, "NAME[]"},
    {1005, "INT2[]"},
    {1006, "INT2VECTOR[]"},
    {1007, "INT4[]"},
    {1008, "REGPROC[]"},
    {1009, "TEXT[]"},
    {1010, "TID[]"},
    {1011, "XID[]"},
    {1012, "CID[]"},
    {1013, "OIDVECTOR[]"},
    {1014, "CHAR[]"},
    {1015, "VARCHAR[]"},
    {1016, "INT8[]"},
    {1017, "POINT[]"},
    {1018, "LSEG[]"},
    {1019, "PATH[]"},
    {1020, "BOX[]"},
    {1021, "FLOAT4[]"},
    {1022, "FLOAT8[]"},
    {1027, "POLYGON[]"},
    {1028, "OID[]"},
    {1033, "ACLITEM"},
    {1034, "ACLITEM[]"},
    {1040, "MACADDR[]"},
    {1041, "INET[]"},
    {1042, "CHAR"},
    {1043, "VARCHAR"},
    {1082, "DATE"},
    {1083, "TIME"},
    {1114, "TIMESTAMP"},
    {1115, "TIMESTAMP[]"},
    {1182, "DATE[]"},
    {1183, "TIME[]"},
    {1184, "TIMESTAMPTZ"},
    {1185, "TIMESTAMPTZ[]"},
    {1186, "INTERVAL"},
    {1187, "INTERVAL[]"},
    {1231, "NUMERIC[]"},
    {1263, "CSTRING[]"},
    {1266, "TIMETZ"},
    {1270, "TIMETZ[]"},
    {1560, "BIT"},
    {1561, "BIT[]"},
    {1562, "VARBIT"},
    {1563, "VARBIT[]"},
    {1700, "NUMERIC"},
    {1790, "REFCURSOR"},
    {2201, "REFCURSOR[]"},
    {2202, "REGPROCEDURE"},
    {2203, "REGOPER"},
    {2204, "REGOPERATOR"},
    {2205, "REGCLASS"},
    {2206, "REGTYPE"},
    {2207, "REGPROCEDURE[]"},
    {2208, "REGOPER[]"},
    {2209, "REGOPERATOR[]"},
    {2210, "REGCLASS[]"},
    {2211, "REGTYPE[]"},
    {2249, "RECORD"},
    {2275, "CSTRING"},
    {2278, "VOID"},
    {2287, "RECORD[]"},
    {2949, "TXID_SNAPSHOT[]"},
    {2950, "UUID"},
    {2951, "UUID[]"},
    {2970, "TXID_SNAPSHOT"},
    {3220, "PG_LSN"},
    {3221, "PG_LSN[]"},
    {3614, "TSVECTOR"},
    {3615, "TSQUERY"},
    {3643, "TSVECTOR[]"},
    {3645, "TSQUERY[]"},
    {3734, "REGCONFIG"},
    {3735, "REGCONFIG[]"},
    {3769, "REGDICTIONARY"},
    {3770, "REGDICTIONARY[]"},
    {3802, "JSONB"},
    {3807, "JSONB[]"},
    {3904, "INT4RANGE"},
    {3905, "INT4RANGE[]"},
    {3906, "NUMRANGE"},
    {3907, "NUMRANGE[]"},
    {3908, "TSRANGE"},
    {3909, "TSRANGE[]"},
    {3910, "TSTZRANGE"},
    {3911, "TSTZRANGE[]"},
    {3912, "DATERANGE"},
    {3913, "DATERANGE[]"},
    {3926, "INT8RANGE"},
    {3927, "INT8RANGE[]"},
    {4072, "JSONPATH"},
    {4073, "JSONPATH[]"},
    {4089, "REGNAMESPACE"},
    {4090, "REGNAMESPACE[]"},
    {4096, "REGROLE"},
    {4097, "REGROLE[]"},
    {4191, "REGCOLLATION"},
    {4192, "REGCOLLATION[]"},
    {4451, "INT4MULTIRANGE"},
    {4532, "NUMMULTIRANGE"},
    {4533, "TSMULTIRANGE"},
    {4534, "TSTZMULTIRANGE"},
    {4535, "DATEMULTIRANGE"},
    {4536, "INT8MULTIRANGE"},
    {5069, "XID8"},
    {6150, "INT4MULTIRANGE[]"},
    {6151, "NUMMULTIRANGE[]"},
    {6152, "TSMULTIRANGE[]"},
    {6153, "TSTZMULTIRANGE[]"},
    {6155, "DATEMULTIRANGE[]"},
    {6157, "INT8MULTIRANGE[]"},
};

// The types whose text this engine rewrites (object ids fixed by the server).
namespace oid {
// Each constant here is a case label in pg_value_text. A new one has no effect until a case there
// uses it, and a type without a case keeps the server's text.
constexpr PgOid boolean = 16;
constexpr PgOid bytea = 17;
constexpr PgOid json = 114;
constexpr PgOid float4 = 700;
constexpr PgOid float8 = 701;
constexpr PgOid bool_array = 1000;
constexpr PgOid float8_array = 1022;
constexpr PgOid date = 1082;
constexpr PgOid time = 1083;
constexpr PgOid timestamp = 1114;
constexpr PgOid timestamptz = 1184;
constexpr PgOid interval = 1186;
constexpr PgOid numeric_array = 1231;
constexpr PgOid numeric = 1700;
constexpr PgOid jsonb = 3802;
}  // namespace oid

// Interval parts are summed wide so that no server text can overflow them.
__extension__ using Wide = __int128;

constexpr std::int64_t micros_per_second = 1'000'000;
// Fits only in 64 bits: 86,400 × 1,000,000 = 86,400,000,000 microseconds.
constexpr std::int64_t micros_per_day = 86'400 * micros_per_second;
// Years a date may carry and still be written; others keep the server's text.
constexpr std::int64_t max_year = 262'143;

// A left-to-right reader over a server text.
class Reader {
public:
    // The reader keeps a view, so the text must outlive it. A failed read can leave the position
    // partway through the text, so callers give up on the first failure instead of trying another
    // form.
    explicit Reader(std::string_view text) : text_(text) {}

    [[nodiscard]] bool done() const noexcept { return pos_ == text_.size(); }
    [[nodiscard]] char peek() const noexcept { return done() ? '\0' : text_[pos_]; }
    bool eat(char c) noexcept {
        // At the end peek() answers '\0', so done() is tested too; otherwise eat('\0') would match
        // there and move the position beyond the text.
        if (peek() != c || done()) {
            return false;
        }
        ++pos_;
        return true;
    }
    // Consumes the whole word or nothing, which lets a caller probe for an optional suffix such as
    // " BC" and carry on when it is absent.
    bool eat(std::string_view word) noexcept {
        if (!text_.substr(pos_).starts_with(word)) {
            return false;
        }
        pos_ += word.size();
        return true;
    }
    // Exactly `count` digits, or at least `count` when `at_least`; nothing on overflow.
    std::optional<std::int64_t> digits(std::size_t count, bool at_least = false) noexcept {
        // The run is measured before anything is consumed, so a refused run leaves the position
        // unchanged. With count 2, "123" is refused instead of being read as 12 with a stray 3
        // behind it.
        std::size_t end = pos_;
        while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') {
            ++end;
        }
        const std::size_t found = end - pos_;
        // Eighteen digits is the limit because any such number fits in 64 bits signed, so the loop
        // below needs no overflow check of its own.
        if (found < count || (!at_least && found != count) || found > 18) {
            return std::nullopt;
        }
        std::int64_t value = 0;
        for (; pos_ < end; ++pos_) {
            value = value * 10 + (text_[pos_] - '0');
        }
        return value;
    }
    // A fraction after a '.': its value in microseconds (at most 6 digits).
    std::optional<std::int64_t> fraction_micros() noexcept {
        // A missing fraction counts as zero and is not a failure, since the server leaves it out
        // for whole seconds.
        if (!eat('.')) {
            return 0;
        }
        const std::size_t start = pos_;
        auto value = digits(1, true);
        const std::size_t count = pos_ - start;
        if (!value || count > 6) {
            return std::nullopt;
        }
        // Scales the digits up to microseconds: ".5" reads as 5 with count 1 and is multiplied by
        // ten five times, giving 500000, while ".000005" has all six digits and stays 5.
        for (std::size_t i = count; i < 6; ++i) {
            *value *= 10;
        }
        return value;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date with an astronomical year.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
    // Years are counted from 1 March, so January and February belong to the year before and a leap
    // day falls at the very end of its year, where it shifts no later month.
    y -= m <= 2 ? 1 : 0;
    // Rounds down for negative years too, as plain division would round towards zero: year -1
    // gives (-1 - 399) / 400 = -1, which keeps the year of the era within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Days since 1 March. The (153 × month + 2) / 5 term yields the days before each month counted
    // from March: 0 for March, 155 / 5 = 31 for April, 308 / 5 = 61 for May.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to
    // 1970-01-01. For 2000-03-01 the era is 5 and the day of the era 0, so the result is 730485 -
    // 719468 = 11017.
    return era * 146097 + doe - 719468;
}

// A calendar date. read_date fills in the year as written; it becomes astronomical, with a year 0
// and negative years, only once the era suffix has been applied.
struct Civil {
    std::int64_t year;
    std::int64_t month;
    std::int64_t day;
};

// The inverse of days_from_civil, using the same years that start in March. Day 11017 becomes
// 730485, which is era 5 and day 0 of it, and so 2000-03-01 again.
Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters only on the final day
    // of an era: day 146096 gives 146096 - 100 + 4 - 1 = 145999 and year 399, where 146000 would
    // give 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Months 0 to 9 counted from March are March to December, and 10 and 11 are January and
    // February, which is why the year returned below goes up by one for those two.
    const std::int64_t m = mp + (mp < 10 ? 3 : -9);
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// ISO date as the server writes it, "YYYY-MM-DD", the era suffix read by the caller.
std::optional<Civil> read_date(Reader& in) {
    // Four digits is a minimum, because years past 9999 are written with more. A word such as
    // "infinity" fails here, so the value keeps the server's text.
    auto year = in.digits(4, true);
    if (!year || !in.eat('-')) {
        return std::nullopt;
    }
    auto month = in.digits(2);
    if (!month || !in.eat('-')) {
        return std::nullopt;
    }
    auto day = in.digits(2);
    // The day is checked against 31 only, not against the length of its month; the range keeps the
    // month arithmetic and the two-digit output within bounds.
    if (!day || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
        return std::nullopt;
    }
    return Civil{*year, *month, *day};
}

// "HH:MM:SS[.ffffff]" as microseconds since midnight.
std::optional<std::int64_t> read_time(Reader& in) {
    auto hours = in.digits(2);
    if (!hours || !in.eat(':')) {
        return std::nullopt;
    }
    auto minutes = in.digits(2);
    if (!minutes || !in.eat(':')) {
        return std::nullopt;
    }
    auto seconds = in.digits(2);
    if (!seconds) {
        return std::nullopt;
    }
    auto fraction = in.fraction_micros();
    // Hour 24 is accepted because PostgreSQL has the time 24:00:00 as the end of a day, and
    // append_time writes it back as 24:00:00.
    if (!fraction || *hours > 24 || *minutes > 59 || *seconds > 60) {
        return std::nullopt;
    }
    return ((*hours * 60 + *minutes) * 60 + *seconds) * micros_per_second + *fraction;
}

// Years before Christ become astronomical years (1 BC is year 0).
std::optional<Civil> apply_era(Civil date, Reader& in) {
    // The suffix stands at the very end of the server's text, after the time in a timestamp, so
    // this has to be the last read. "0044-03-15 BC" gives 1 - 44 = -43.
    if (in.eat(" BC")) {
        date.year = 1 - date.year;
    }
    // Nothing may follow the era. Unread characters mean the text is in some other form, and the
    // value is then refused as a whole instead of losing its tail.
    if (!in.done() || date.year < -max_year || date.year > max_year) {
        return std::nullopt;
    }
    return date;
}

// `value` in decimal, left-padded with zeros to `width` digits.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
    std::array<char, 24> buffer{};
    // A 64-bit value has at most 20 digits, so the buffer of 24 is always large enough and the
    // error code needs no check.
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    const auto length = static_cast<std::size_t>(end - buffer.data());
    if (length < width) {
        out.append(width - length, '0');
    }
    out.append(buffer.data(), length);
}

void append_date(std::string& out, const Civil& date) {
    // Years beyond four digits carry an explicit sign, as in "+10000-01-01". Negative years get
    // theirs here because the number below is written from its magnitude: -43 becomes "-0043".
    if (date.year < 0 || date.year > 9999) {
        out += date.year < 0 ? '-' : '+';
    }
    append_padded(out, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
    out += '-';
    append_padded(out, static_cast<std::uint64_t>(date.month), 2);
    out += '-';
    append_padded(out, static_cast<std::uint64_t>(date.day), 2);
}

// Whole milliseconds show 3 digits, whole microseconds 6, none when there is no fraction.
void append_time(std::string& out, std::int64_t micros) {
    // Expects a count that is not negative, since both results are cast to unsigned. The hours are
    // not wrapped at 24.
    const auto seconds = static_cast<std::uint64_t>(micros / micros_per_second);
    const auto fraction = static_cast<std::uint64_t>(micros % micros_per_second);
    append_padded(out, seconds / 3600, 2);
    out += ':';
    append_padded(out, seconds / 60 % 60, 2);
    out += ':';
    append_padded(out, seconds % 60, 2);
    if (fraction == 0) {
        return;
    }
    out += '.';
    // 123000 microseconds show as ".123" and 1500 as ".001500"; the padding keeps the leading
    // zeros, without which 1500 would read as a different fraction.
    if (fraction % 1000 == 0) {
        append_padded(out, fraction / 1000, 3);
    } else {
        append_padded(out, fraction, 6);
    }
}

// Float must be the width of the column's type, since the shortest digits that read back depend on
// it. A float8 sent as "1.5e-05" comes out as "0.000015".
template <typename Float>
bool write_float(std::string_view text, std::string& out) {
    // The three special values are handled first because append_shortest_float takes finite values
    // only, and infinity is shown in a shorter form than the server's.
    if (text == "NaN") {
        out += "NaN";
        return true;
    }
    if (text == "Infinity") {
        out += "inf";
        return true;
    }
    if (text == "-Infinity") {
        out += "-inf";
        return true;
    }
    Float value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must have been read; a number followed by anything else is refused, as is one
    // outside the type's range.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return false;
    }
    return append_shortest_float(value, out);
}

// Works on the characters, because a numeric can have more digits than any binary type holds.
// "0.00" and "-0.0" are zero; "NaN" and an empty text are not.
bool is_zero_numeric(std::string_view text) noexcept {
    if (text.starts_with('-')) {
        text.remove_prefix(1);
    }
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    auto all_zero = [](std::string_view s) {
        return std::ranges::all_of(s, [](char c) { return c == '0'; });
    };
    return !whole.empty() && all_zero(whole) && all_zero(fraction);
}

// One-dimensional arrays of unquoted elements with a lower bound of 1, each element
// rewritten by `element`; NULL elements stay the four letters.
template <typename ElementRule>
std::optional<std::string> array_text(std::string_view text, ElementRule element) {
    // A second brace means a nested array, and a text that starts with bounds such as "[0:1]="
    // fails the first test. "{}" passes with an empty body and is returned as "{}".
    if (text.size() < 2 || text.front() != '{' || text.back() != '}' || text[1] == '{') {
        return std::nullopt;
    }
    std::string out = "{";
    std::string_view body = text.substr(1, text.size() - 2);
    bool first = true;
    while (!body.empty()) {
        const std::size_t comma = body.find(',');
        const std::string_view item = body.substr(0, comma);
        // Quoted elements may hold commas or braces, which splitting at commas would tear apart,
        // so one of them makes the whole array keep the server's text.
        if (item.empty() || item.front() == '"') {
            return std::nullopt;
        }
        if (!first) {
            out += ',';
        }
        first = false;
        // NULL is copied before the rule sees it, since a rule would refuse the word and with it
        // the whole array. As float8, "{1.50,NULL}" becomes "{1.5,NULL}".
        if (item == "NULL") {
            out += item;
        } else {
            auto written = element(item);
            if (!written) {
                return std::nullopt;
            }
            out += *written;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        body.remove_prefix(comma + 1);
        // A comma with nothing behind it would otherwise just end the loop and silently drop an
        // empty last element.
        if (body.empty()) {
            return std::nullopt;
        }
    }
    out += '}';
    return out;
}

// The element rule for boolean arrays. Any other text gives nothing, which makes array_text refuse
// the whole array.
std::optional<std::string> bool_text(std::string_view text) {
    if (text == "t") {
        return "true";
    }
    if (text == "f") {
        return "false";
    }
    return std::nullopt;
}

// Only zeros change, so "{0.00,1.50}" becomes "{0,1.50}"; other elements keep their trailing
// zeros, which show the scale. This rule never refuses an element.
std::optional<std::string> numeric_element_text(std::string_view text) {
    return std::string(is_zero_numeric(text) ? std::string_view{"0"} : text);
}

// Valid UTF-8 without any control character (C0, DEL or C1), which would garble a cell.
bool is_clean_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            if (b0 < 0x20 || b0 == 0x7F) {
                return false;
            }
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t cp = 0;
        // Lead bytes C0 and C1 could only start overlong forms and those above F4 would pass the
        // last code point, so they fall through to the refusal, as does a stray continuation byte.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end of the
        // bytes is refused without reading beyond them.
        if (i + length > bytes.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        // Decoding is needed for these tests: the ranges of the lead bytes alone would let through
        // overlong forms, surrogates, values above 10FFFF, and C1 controls such as C2 80, which
        // decodes to 80.
        const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F)) {
            return false;
        }
        i += length;
    }
    return true;
}

// A JSON string from its opening quote, written with the minimal escapes.
bool copy_json_string(std::string_view in, std::size_t& i, std::string& out) {
    auto read_hex4 = [&](std::size_t at) -> std::optional<char32_t> {
        if (at + 4 > in.size()) {
            return std::nullopt;
        }
        char32_t value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int digit = base::hex_digit_value(in[at + k]);
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<char32_t>(digit);
        }
        return value;
    };
    out += '"';
    ++i;
    while (i < in.size()) {
        const char c = in[i];
        if (c == '"') {
            out += '"';
            ++i;
            return true;
        }
        // A raw control character is not allowed inside a JSON string. The cast matters where char
        // is signed: bytes of multi-byte characters would be negative there and be refused as
        // well.
        if (static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= in.size()) {
            return false;
        }
        const char escape = in[i + 1];
        // From here `i` stands behind the escape letter, which for 'u' is the first of the four
        // hexadecimal digits.
        i += 2;
        char32_t cp = 0;
        switch (escape) {
            case '"':
                cp = '"';
                break;
            case '\\':
                cp = '\\';
                break;
            case '/':
                cp = '/';
                break;
            case 'b':
                cp = '\b';
                break;
            case 'f':
                cp = '\f';
                break;
            case 'n':
                cp = '\n';
                break;
            case 'r':
                cp = '\r';
                break;
            case 't':
                cp = '\t';
                break;
            case 'u': {
                auto unit = read_hex4(i);
                if (!unit) {
                    return false;
                }
                i += 4;
                cp = *unit;
                // The low half of a surrogate pair cannot come first, and a high half must be
                // followed at once by an escaped low half; a lone half has no UTF-8 form.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i + 2 > in.size() || in[i] != '\\' || in[i + 1] != 'u') {
                        return false;
                    }
                    auto low = read_hex4(i + 2);
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                        return false;
                    }
                    i += 6;
                    // Joins the two halves, ten bits from each: D83D and DE00 give 10000 + F400 +
                    // 200 = 1F600 in hexadecimal.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                break;
            }
            default:
                return false;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (cp < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
                } else {
                    base::append_utf8(out, cp);
                }
        }
    }
    return false;
}

// A JSON number copied digit for digit after checking its grammar.
bool copy_json_number(std::string_view in, std::size_t& i, std::string& out) {
    const std::size_t start = i;
    auto digit_run = [&] {
        const std::size_t from = i;
        while (i < in.size() && in[i] >= '0' && in[i] <= '9') {
            ++i;
        }
        return i - from;
    };
    if (i < in.size() && in[i] == '-') {
        ++i;
    }
    // A leading zero stands alone. For "01" only the 0 is taken, and pg_json_text then refuses the
    // 1 because it expects a comma, a closing bracket or the end.
    if (i < in.size() && in[i] == '0') {
        ++i;
    } else if (digit_run() == 0) {
        return false;
    }
    if (i < in.size() && in[i] == '.') {
        ++i;
        if (digit_run() == 0) {
            return false;
        }
    }
    if (i < in.size() && (in[i] == 'e' || in[i] == 'E')) {
        ++i;
        if (i < in.size() && (in[i] == '+' || in[i] == '-')) {
            ++i;
        }
        if (digit_run() == 0) {
            return false;
        }
    }
    out.append(in.substr(start, i - start));
    return true;
}

}  // namespace

std::optional<std::string_view> pg_builtin_type_name(PgOid type) noexcept {
    // A binary search, so the table must stay sorted by id: an entry out of order could be missed
    // or hide others. The second test below catches an id that falls between two entries.
    const auto* found = std::ranges::lower_bound(builtin_types, type, {}, &BuiltinType::oid);
    if (found == std::end(builtin_types) || found->oid != type) {
        return std::nullopt;
    }
    return found->name;
}

// Names a type from its catalogue row. The table's name wins over the one passed in; otherwise ids
// below pg_first_user_oid are put in capitals to match the table, and types users created keep
// their spelling.
std::string pg_catalogue_type_name(PgOid type, std::string_view type_name, bool is_array, PgOid element,
                                   std::string_view element_name) {
    auto display = [](PgOid id, std::string_view name) {
        if (auto known = pg_builtin_type_name(id)) {
            return std::string(*known);
        }
        std::string text(name);
        if (id < pg_first_user_oid) {
            // Changes ASCII letters only, so the result does not depend on the locale and bytes of
            // multi-byte characters stay intact.
            std::ranges::transform(text, text.begin(), [](char c) {
                return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            });
        }
        return text;
    };
    // An array is named after its element, because the catalogue's own names for arrays are of the
    // form "_int4". The array's id and name are not used in this case.
    if (is_array) {
        return display(element, element_name) + "[]";
    }
    return display(type, type_name);
}

namespace {

// Appends only after the whole text has been accepted, a rule the writers for times, timestamps
// and floats keep as well, so a false result leaves `out` as it was.
bool write_date(std::string_view server_text, std::string& out) {
    Reader in(server_text);
    auto date = read_date(in);
    if (!date) {
        return false;
    }
    date = apply_era(*date, in);
    if (!date) {
        return false;
    }
    append_date(out, *date);
    return true;
}

bool write_time(std::string_view server_text, std::string& out) {
    Reader in(server_text);
    auto time = read_time(in);
    // A text that goes on after the seconds, such as one with an offset, is refused instead of
    // being shown without it.
    if (!time || !in.done()) {
        return false;
    }
    append_time(out, *time);
    return true;
}

bool write_timestamp(std::string_view server_text, std::string& out) {
    Reader in(server_text);
    auto date = read_date(in);
    if (!date || !in.eat(' ')) {
        return false;
    }
    auto time = read_time(in);
    if (!time) {
        return false;
    }
    // The era is read after the time, where the server puts it, although it changes the date. No
    // time zone shift is made for this type.
    date = apply_era(*date, in);
    if (!date) {
        return false;
    }
    append_date(out, *date);
    out += ' ';
    append_time(out, *time);
    return true;
}

// Reads the local time with the session's offset and writes the same instant in UTC, so the text
// shown does not depend on the session's time zone.
bool write_timestamptz(std::string_view server_text, std::string& out) {
    Reader in(server_text);
    auto date = read_date(in);
    if (!date || !in.eat(' ')) {
        return false;
    }
    auto time = read_time(in);
    if (!time) {
        return false;
    }
    // The session's offset: ±HH, then optional :MM and :SS.
    int sign = 0;
    if (in.eat('+')) {
        sign = 1;
    } else if (in.eat('-')) {
        sign = -1;
    } else {
        return false;
    }
    auto offset_hours = in.digits(2);
    if (!offset_hours) {
        return false;
    }
    std::int64_t offset = *offset_hours * 3600;
    // The minutes count 60 seconds each and the seconds 1: "+05:30" gives 5 × 3600 + 30 × 60 =
    // 19800. The sign is applied later to the sum, so in "-03:30" the minutes are negative too.
    for (std::int64_t unit : {60, 1}) {
        if (!in.eat(':')) {
            break;
        }
        auto part = in.digits(2);
        if (!part) {
            return false;
        }
        offset += *part * unit;
    }
    if (in.eat(" BC")) {
        date->year = 1 - date->year;
    }
    if (!in.done()) {
        return false;
    }
    const std::int64_t local = days_from_civil(date->year, date->month, date->day) * micros_per_day + *time;
    // The offset says how far local time is ahead of UTC, so it is subtracted: 12:00 at +02 is
    // 10:00.
    const std::int64_t utc = local - sign * offset * micros_per_second;
    std::int64_t days = utc / micros_per_day;
    std::int64_t within = utc % micros_per_day;
    // Division rounds towards zero, so an instant before 1970 needs a step down to the day before.
    // 1970-01-01 00:30:00+01 is -1800 seconds: day 0 and -1800 become day -1 and 84600, which is
    // 1969-12-31 at 23:30.
    if (within < 0) {
        within += micros_per_day;
        --days;
    }
    const Civil utc_date = civil_from_days(days);
    if (utc_date.year < -max_year || utc_date.year > max_year) {
        return false;
    }
    append_date(out, utc_date);
    // The T and the fixed offset set this type apart from a plain timestamp, which write_timestamp
    // writes with a space and no offset.
    out += 'T';
    append_time(out, within);
    out += "+00:00";
    return true;
}

}  // namespace

// Adapts a writer, which appends and reports success, to the form that returns an optional string.
// pg_value_text calls the writers directly to reuse its buffer.
template <typename Writer>
std::optional<std::string> written_text(std::string_view server_text, Writer writer) {
    std::string out;
    if (!writer(server_text, out)) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> pg_date_text(std::string_view server_text) {
    return written_text(server_text, write_date);
}

std::optional<std::string> pg_time_text(std::string_view server_text) {
    return written_text(server_text, write_time);
}

std::optional<std::string> pg_timestamp_text(std::string_view server_text) {
    return written_text(server_text, write_timestamp);
}

std::optional<std::string> pg_timestamptz_text(std::string_view server_text) {
    return written_text(server_text, write_timestamptz);
}

// Also serves as the element rule for float8 arrays in pg_value_text, so a change here reaches
// both.
std::optional<std::string> pg_float8_text(std::string_view server_text) {
    return written_text(server_text, write_float<double>);
}

std::optional<std::string> pg_float4_text(std::string_view server_text) {
    return written_text(server_text, write_float<float>);
}

// Adds the parts up in the three units PostgreSQL keeps separately, months, days and microseconds,
// and writes the sums out again. They are never converted into each other, since a month has no
// fixed number of days and a day no fixed number of hours. Other interval styles fail to parse and
// give nothing.
std::optional<std::string> pg_interval_text(std::string_view server_text) {
    // The server's default style: "[N year(s)] [N mon(s)] [N day(s)] [[+-]H:MM:SS[.f]]".
    Wide months = 0;
    Wide days = 0;
    Wide micros = 0;
    bool any = false;
    std::string_view rest = server_text;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view token = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        // An empty token comes from a doubled or leading space, which the default style does not
        // have.
        if (token.empty()) {
            return std::nullopt;
        }
        any = true;
        // The colon tells the clock part from a count, which is always followed by its unit.
        if (token.find(':') != std::string_view::npos) {
            Reader in(token);
            std::int64_t sign = 1;
            if (in.eat('-')) {
                sign = -1;
            } else {
                in.eat('+');
            }
            // Hours may have more than two digits, because the server does not carry them over
            // into days: "100:00:00" is a valid clock part.
            auto hours = in.digits(2, true);
            if (!hours || !in.eat(':')) {
                return std::nullopt;
            }
            auto minutes = in.digits(2);
            if (!minutes || !in.eat(':')) {
                return std::nullopt;
            }
            auto seconds = in.digits(2);
            if (!seconds) {
                return std::nullopt;
            }
            auto fraction = in.fraction_micros();
            if (!fraction || !in.done()) {
                return std::nullopt;
            }
            // The sign covers the whole clock part, so "-00:00:01.5" is -1500000 microseconds. The
            // hours are widened before multiplying, as 18 digits times 3600 seconds in
            // microseconds would overflow 64 bits.
            micros +=
                sign * ((static_cast<Wide>(*hours) * 3600 + *minutes * 60 + *seconds) * micros_per_second +
                        *fraction);
            continue;
        }
        std::int64_t value = 0;
        // from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over
        // first. A count with no text left after it has no unit and is refused.
        const auto [end, ec] = std::from_chars(token.data() + (token.front() == '+' ? 1 : 0),
                                               token.data() + token.size(), value);
        if (ec != std::errc{} || end != token.data() + token.size() || rest.empty()) {
            return std::nullopt;
        }
        const std::size_t unit_end = rest.find(' ');
        const std::string_view unit = rest.substr(0, unit_end);
        rest = unit_end == std::string_view::npos ? std::string_view{} : rest.substr(unit_end + 1);
        if (unit == "year" || unit == "years") {
            months += static_cast<Wide>(value) * 12;
        } else if (unit == "mon" || unit == "mons") {
            months += value;
        } else if (unit == "day" || unit == "days") {
            days += value;
        } else {
            return std::nullopt;
        }
    }
    constexpr auto i32_min = std::numeric_limits<std::int32_t>::min();
    constexpr auto i32_max = std::numeric_limits<std::int32_t>::max();
    // These are the ranges PostgreSQL stores, and they make the narrowing casts below exact. An
    // empty text is refused here too, through `any`.
    if (!any || months < i32_min || months > i32_max || days < i32_min || days > i32_max ||
        micros < std::numeric_limits<std::int64_t>::min() ||
        micros > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
    }
    const auto total_months = static_cast<std::int64_t>(months);
    std::vector<std::string> parts;
    auto counted = [&](std::int64_t n, std::string_view unit) {
        if (n != 0) {
            parts.push_back(fmt::format("{} {}{}", n, unit, n == 1 || n == -1 ? "" : "s"));
        }
    };
    // Division and remainder both take the sign of the total, so 14 months are "1 year 2 mons" and
    // -14 are "-1 year -2 mons". Parts that are zero are left out.
    counted(total_months / 12, "year");
    counted(total_months % 12, "mon");
    counted(static_cast<std::int64_t>(days), "day");
    const auto time = static_cast<std::int64_t>(micros);
    if (time != 0) {
        // The magnitude of INT64_MIN only fits unsigned.
        const std::uint64_t magnitude =
            time < 0 ? static_cast<std::uint64_t>(-(time + 1)) + 1 : static_cast<std::uint64_t>(time);
        const std::uint64_t seconds = magnitude / micros_per_second;
        std::string text = fmt::format("{}{:02}:{:02}:{:02}", time < 0 ? "-" : "", seconds / 3600,
                                       seconds / 60 % 60, seconds % 60);
        if (const std::uint64_t fraction = magnitude % micros_per_second; fraction != 0) {
            std::string digits = fmt::format("{:06}", fraction);
            // Trailing zeros go, unlike in append_time: 500000 shows as ".5". The loop ends
            // because the fraction is not zero and so has another digit to stop at.
            while (digits.back() == '0') {
                digits.pop_back();
            }
            text += '.';
            text += digits;
        }
        parts.push_back(std::move(text));
    }
    // An interval of zero has no parts at all, and without this it would show as an empty cell.
    if (parts.empty()) {
        return "00:00:00";
    }
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) {
            out += ' ';
        }
        out += part;
    }
    return out;
}

// Checks the JSON and rewrites it without the white space between tokens in a single pass: '{"a":
// 1}' becomes '{"a":1}'. Key order and repeated keys are kept, because nothing is collected into a
// map. Open containers are kept in a vector, so deep nesting does not use up the call stack.
std::optional<std::string> pg_json_text(std::string_view in) {
    // What may come next. The forms with OrClose also accept the closing bracket. Key and Value
    // without it apply after a comma, so "[1,]" is refused while "[]" is accepted.
    enum class Want { Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose, Nothing };
    std::string out;
    out.reserve(in.size());
    std::vector<char> open;  // the closing bracket each open container expects
    Want want = Want::Value;
    // Run after each finished value, closed containers included. CommaOrClose is therefore set
    // only while a container is open, which is what makes open.back() valid in that case below.
    auto after_value = [&] { want = open.empty() ? Want::Nothing : Want::CommaOrClose; };
    std::size_t i = 0;
    while (true) {
        while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\n' || in[i] == '\r')) {
            ++i;
        }
        if (i == in.size()) {
            break;
        }
        const char c = in[i];
        // The bracket must be the one the innermost container expects, so "[1}" does not match
        // here and is refused by the switch.
        if ((want == Want::ValueOrClose || want == Want::KeyOrClose || want == Want::CommaOrClose) &&
            !open.empty() && c == open.back()) {
            out += c;
            open.pop_back();
            ++i;
            after_value();
            continue;
        }
        switch (want) {
            case Want::Key:
            case Want::KeyOrClose:
                if (c != '"' || !copy_json_string(in, i, out)) {
                    return std::nullopt;
                }
                want = Want::Colon;
                break;
            case Want::Colon:
                if (c != ':') {
                    return std::nullopt;
                }
                out += ':';
                ++i;
                want = Want::Value;
                break;
            case Want::CommaOrClose:
                if (c != ',') {
                    return std::nullopt;
                }
                out += ',';
                ++i;
                // After a comma an object needs another key and an array another value; the
                // expected bracket tells which of the two is open.
                want = open.back() == '}' ? Want::Key : Want::Value;
                break;
            case Want::Value:
            case Want::ValueOrClose:
                if (c == '{' || c == '[') {
                    out += c;
                    open.push_back(c == '{' ? '}' : ']');
                    want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
                    ++i;
                } else if (c == '"') {
                    if (!copy_json_string(in, i, out)) {
                        return std::nullopt;
                    }
                    after_value();
                } else if (c == '-' || (c >= '0' && c <= '9')) {
                    if (!copy_json_number(in, i, out)) {
                        return std::nullopt;
                    }
                    after_value();
                } else {
                    bool matched = false;
                    for (std::string_view word : {"true", "false", "null"}) {
                        // Only the start is compared. In "truex" the word is taken, and the x is
                        // refused on the next round, where no value may begin.
                        if (in.substr(i).starts_with(word)) {
                            out += word;
                            i += word.size();
                            matched = true;
                            break;
                        }
                    }
                    if (!matched) {
                        return std::nullopt;
                    }
                    after_value();
                }
                break;
            // The outermost value is complete, so anything but white space after it is an error.
            case Want::Nothing:
                return std::nullopt;
        }
    }
    // The text ended too early: it was empty, or a container was still open.
    if (want != Want::Nothing) {
        return std::nullopt;
    }
    return out;
}

bool pg_bytea_shows_as_text(std::string_view bytes) noexcept {
    // The same test pg_bytea_text makes on its decoded bytes, so both agree on which values appear
    // as text and which as hexadecimal digits.
    return is_clean_utf8(bytes);
}

// Decodes either of the server's two output forms to bytes and then chooses how to show them:
// "\x4869" becomes "Hi", while "\x00FF" holds a control character and becomes "0x00FF". Gives
// nothing when the text is in neither form.
std::optional<std::string> pg_bytea_text(std::string_view server_text) {
    std::string bytes;
    if (server_text.starts_with("\\x")) {
        const std::string_view hex = server_text.substr(2);
        if (hex.size() % 2 != 0) {
            return std::nullopt;
        }
        bytes.reserve(hex.size() / 2);
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const int high = base::hex_digit_value(hex[i]);
            const int low = base::hex_digit_value(hex[i + 1]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            bytes += static_cast<char>(high * 16 + low);
        }
    } else {
        // The older escape output: "\\" for a backslash, "\ooo" for other unprintable bytes.
        for (std::size_t i = 0; i < server_text.size(); ++i) {
            if (server_text[i] != '\\') {
                bytes += server_text[i];
            } else if (i + 1 < server_text.size() && server_text[i + 1] == '\\') {
                bytes += '\\';
                ++i;
            } else if (i + 3 < server_text.size() && server_text[i + 1] >= '0' && server_text[i + 1] <= '3') {
                int value = 0;
                for (std::size_t k = 1; k <= 3; ++k) {
                    const char d = server_text[i + k];
                    if (d < '0' || d > '7') {
                        return std::nullopt;
                    }
                    value = value * 8 + (d - '0');
                }
                bytes += static_cast<char>(value);
                // Skips the three digits; the loop's own step moves past the last of them.
                i += 3;
            } else {
                return std::nullopt;
            }
        }
    }
    if (is_clean_utf8(bytes)) {
        return bytes;
    }
    // Anything a cell could not show as text is written as hexadecimal digits.
    std::string out = "0x";
    out.reserve(2 + bytes.size() * 2);
    // The cast keeps bytes from 80 upwards from being formatted as negative numbers.
    for (const char b : bytes) {
        fmt::format_to(std::back_inserter(out), "{:02X}", static_cast<unsigned char>(b));
    }
    return out;
}

// The result views a literal, `server_text` or `scratch`, so it is valid only while the server's
// text lives and until `scratch` is next changed. `server_text` must not itself view `scratch`,
// which is cleared before the text is read.
std::string_view pg_value_text(PgOid type, std::string_view server_text, std::string& scratch) {
    // The frequent types write straight into the scratch text, whose capacity is reused
    // from cell to cell.
    auto write = [&](auto writer) -> std::string_view {
        scratch.clear();
        // A refused text is answered with the server's own, so a value the rules do not know, such
        // as an infinite date, is still shown.
        return writer(server_text, scratch) ? std::string_view{scratch} : server_text;
    };
    std::optional<std::string> rewritten;
    switch (type) {
        case oid::boolean:
            return server_text == "t" ? "true" : server_text == "f" ? "false" : server_text;
        case oid::float8:
            return write(write_float<double>);
        case oid::float4:
            return write(write_float<float>);
        case oid::numeric:
            // Any spelling of zero shows as a plain 0, so "0.00" loses its scale; other numerics
            // are passed on digit for digit.
            return is_zero_numeric(server_text) ? "0" : server_text;
        case oid::timestamptz:
            return write(write_timestamptz);
        case oid::timestamp:
            return write(write_timestamp);
        case oid::date:
            return write(write_date);
        case oid::time:
            return write(write_time);
        case oid::json:
        case oid::jsonb:
            rewritten = pg_json_text(server_text);
            break;
        case oid::interval:
            rewritten = pg_interval_text(server_text);
            break;
        case oid::float8_array:
            rewritten = array_text(server_text, pg_float8_text);
            break;
        case oid::bool_array:
            rewritten = array_text(server_text, bool_text);
            break;
        case oid::numeric_array:
            rewritten = array_text(server_text, numeric_element_text);
            break;
        case oid::bytea:
            rewritten = pg_bytea_text(server_text);
            break;
        default:
            // Text types, integers, uuids, arrays the server already writes as wanted, and
            // every type without a display of its own: the server's text.
            return server_text;
    }
    // Covers the rules that return their own string: when one gives nothing the server's text is
    // shown unchanged, and `scratch` is left alone.
    if (!rewritten) {
        return server_text;
    }
    scratch = std::move(*rewritten);
    return scratch;
}

}  // namespace ql::engine::records
