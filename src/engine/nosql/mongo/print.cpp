/*
 * Writes BSON values, documents and parsed commands as mongo shell text in which the BSON types
 * stay visible. At its core write_shell_value and write_shell_document call each other, one level
 * deeper for each nesting, and append to the same string. format_shell_command sits on top: it
 * turns a command into BsonValue arguments, which join_shell_args lays out and
 * collection_call_text puts behind the collection. Some of the number, date and type-name helpers
 * also serve the grid cells and columns.
 */
#include "engine/nosql/mongo/print.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/split.hpp"

namespace ql::engine::nosql::mongo {

namespace {

// Names the shell takes for methods of db. A collection called like one of them has to be written
// through getCollection, or db.runCommand.find() would go to the method.
constexpr std::array<std::string_view, 6> DB_METHOD_NAMES = {
    "getCollection", "createCollection", "dropDatabase", "getCollectionNames", "runCommand", "adminCommand"};

// Without a precision, std::to_chars gives the shortest text that reads back as the same double,
// so 0.1 stays 0.1. The fmt text is for the case that the buffer proves too small.
std::string to_chars_text(double value, std::chars_format format) {
    // The fixed form of a double can take a few hundred characters (1e300 has 301 digits,
    // the smallest subnormal 5e-324 has 324 places after the point).
    std::array<char, 512> buf{};
    const auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, format);
    if (ec != std::errc()) {
        return fmt::format("{}", value);
    }
    return {buf.data(), ptr};
}

bool regex_literal_allowed(std::string_view pattern) {
    if (pattern.empty() || pattern[0] == '*') {
        return false;
    }
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // A bare slash would end the literal early and is refused even inside a class; an escaped
        // one is stepped over further down and passes.
        if (c == '\n' || c == '\r' || c == '/') {
            return false;
        }
        // U+2028 and U+2029 end a line for the reader.
        if (c == '\xE2' && pattern.substr(i).starts_with("\xE2\x80") && i + 2 < pattern.size() &&
            (pattern[i + 2] == '\xA8' || pattern[i + 2] == '\xA9')) {
            return false;
        }
        if (c == '\\') {
            // A backslash at the very end would escape the closing slash.
            if (i + 1 >= pattern.size() || pattern[i + 1] == '\n' || pattern[i + 1] == '\r') {
                return false;
            }
            ++i;
            continue;
        }
        // Inside a class only ] matters, and a further [ is an ordinary character. A class still
        // open at the end refuses the pattern: [a-z] passes, [a-z does not.
        if (in_class) {
            in_class = c != ']';
        } else if (c == '[') {
            in_class = true;
        }
    }
    return !in_class;
}

// Removes the blanks libbson puts between JSON tokens, keeping those inside strings.
std::string compact_json(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            out += c;
            // The character after a backslash is copied unseen, so \" does not count as the end of
            // the string.
            if (c == '\\' && i + 1 < json.size()) {
                out += json[++i];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            out += c;
        }
    }
    return out;
}

// The JSON text of the value alone, cut out of the one-field document libbson writes.
std::string value_json(const bson_value_t& value, bool canonical) {
    BsonDoc holder;
    if (!append_value(holder.raw(), "v", value)) {
        return "null";
    }
    std::size_t len = 0;
    char* json = canonical ? bson_as_canonical_extended_json(&holder.get(), &len)
                           : bson_as_relaxed_extended_json(&holder.get(), &len);
    if (json == nullptr) {
        return "null";
    }
    const std::string compact = compact_json(std::string_view(json, len));
    // Freed only now, as compact_json read straight from this buffer.
    bson_free(json);
    // {"v":...}
    if (compact.size() < 6) {
        return "null";
    }
    // The text in front of the value takes 5 characters and the closing brace 1: {"v":12} has 8,
    // so 2 are taken from position 5.
    return compact.substr(5, compact.size() - 6);
}

// Identifiers stay bare, other keys are quoted: the key a.b is written as "a.b".
void write_key(std::string& out, std::string_view key) {
    if (is_plain_identifier(key)) {
        out += key;
    } else {
        out += quote_shell_string(key);
    }
}

std::string compact(const BsonDoc& doc) {
    std::string out;
    write_shell_document(out, doc.get(), ShellPrintMode::Compact, 0);
    return out;
}

// A BSON array is a document whose keys are "0", "1", "2" and so on, so the keys come from the
// positions in docs.
BsonValue array_of(const std::vector<BsonDoc>& docs) {
    BsonDoc array;
    char buf[16];
    for (std::size_t n = 0; n < docs.size(); ++n) {
        const char* key = nullptr;
        // key ends up pointing at a constant of libbson or into buf, which has room for the ten
        // digits of a 32-bit number. It is used up before the next round overwrites buf.
        const std::size_t len = bson_uint32_to_string(static_cast<uint32_t>(n), &key, buf, sizeof buf);
        bson_append_document(array.raw(), key, static_cast<int>(len), &docs[n].get());
    }
    return BsonValue::from_doc(array, true);
}

BsonValue upsert_true() {
    BsonDoc doc;
    BSON_APPEND_BOOL(doc.raw(), "upsert", true);
    return BsonValue::from_doc(doc);
}

// Quotes, semicolons and white space would cut or blur the name in a use statement. So my db gets
// quoted, while my-db stays bare.
bool quote_database_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '"' || c == '\'' || c == ';' || white_space_length(name, i) > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Each started group of 3 bytes gives 4 characters, padding included, so 16 bytes give 24.
std::string base64_text(const std::uint8_t* data, std::size_t len) {
    std::string out(4 * ((len + 2) / 3), '\0');
    if (len > 0) {
        // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own
        // terminator.
        const int n =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
        out.resize(static_cast<std::size_t>(n));
    }
    return out;
}

// Accepts ASCII letters, digits, _ and $, with no digit in front. Empty text and letters beyond
// ASCII are refused, which makes the callers here quote the name.
bool is_plain_identifier(std::string_view text) noexcept {
    auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    };
    if (text.empty() || !letter(text[0])) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

void write_indent(std::string& out, std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
}

// Writes a double-quoted literal that stays on one line. Single quotes need no escape here, and
// UTF-8 bytes pass through unchanged apart from the two line separators handled below.
std::string quote_shell_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would be negative
                // there and be taken for control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                           (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                    out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    // The separator is three bytes long; two are skipped here and the loop's own
                    // step covers the other.
                    i += 2;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Keeps a double recognisable as one: a whole value gets .0, so 3 prints as 3.0 and is not taken
// for an int. Zero and magnitudes from 0.0001 up to, but not including, 1e16 are written out;
// other finite values get an exponent, as 0.00005 gives 5e-5.
std::string format_shell_double(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    const double magnitude = std::fabs(value);
    if (magnitude == 0 || (magnitude >= 0.0001 && magnitude < 1e16)) {
        std::string text = to_chars_text(value, std::chars_format::fixed);
        if (text.find('.') == std::string::npos) {
            text += ".0";
        }
        return text;
    }
    // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16"
    std::string text = to_chars_text(value, std::chars_format::scientific);
    const std::size_t e = text.find('e');
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        exponent.erase(0, 1);
    }
    // to_chars writes at least two exponent digits. Leading zeros go, but one digit has to stay.
    while (exponent.size() > 1 && exponent[0] == '0') {
        exponent.erase(0, 1);
    }
    return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

// Unlike format_shell_double, this uses no exponent and adds no .0, so 3.0 gives 3.
std::string format_plain_double(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    // The shortest digits that read back (as the scientific form gives them), written out
    // without exponent: 1e300 is a 1 and 300 zeros, not the 301 exact digits of the double.
    const std::string scientific = to_chars_text(value, std::chars_format::scientific);
    const std::size_t e = scientific.find('e');
    const bool negative = scientific.starts_with('-');
    std::string digits;
    // Collects the digits between the sign and the e, without the point: -1.25e+02 gives 125.
    for (const char c : std::string_view(scientific).substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    // std::from_chars does not accept a leading plus, so it is stepped over; a minus is read as
    // part of the number.
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                    exponent);
    // The point goes after digit number `exponent + 1`.
    const long point = static_cast<long>(exponent) + 1;
    std::string out = negative ? "-" : "";
    const auto n = static_cast<long>(digits.size());
    // The point can fall before, after or among the digits. 1.5e-07 has point -6 and gives 0.
    // followed by six zeros and 15; 1e+20 has point 21 and gets 20 zeros; 1.2345e+03 has point 4
    // and gives 1234.5.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// Formats milliseconds since the start of 1970 as UTC. Years outside 0 to 9999 do not fit the four
// digits and give no text; write_shell_value then writes new Date(millis).
std::optional<std::string> format_iso_date(std::int64_t millis) {
    std::int64_t seconds = millis / 1000;
    std::int64_t ms = millis % 1000;
    // Integer division rounds towards zero, but the date needs the second below. So -1 becomes
    // second -1 with 999 ms, then day -1 with 86399 seconds: 1969-12-31T23:59:59.999Z.
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since the epoch.
    const std::int64_t z = days + 719468;
    // Counts in years that start in March, which puts the leap day last, and in eras of 400 years
    // with 146097 days each. Day 0 has z 719468, which gives era 4, doe 135080, yoe 369 and, for
    // now, year 1969.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    // Day 0 goes on with doy 306, mp 10, day 1 and month 1. January and February still belong to
    // the March year before, so they add one to the year: 1970-01-01.
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    year += month <= 2 ? 1 : 0;
    if (year < 0 || year > 9999) {
        return std::nullopt;
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, rem / 3600,
                       rem / 60 % 60, rem % 60, ms);
}

// Writes the high half of each byte first and no dashes; the UUID case puts those in.
std::string bytes16_hex(std::span<const std::uint8_t, 16> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4U];
        out += digits[b & 0xFU];
    }
    return out;
}

// The canonical form keeps number types in wrappers: the int 5 gives {"$numberInt":"5"}. A value
// that cannot be written gives null.
std::string canonical_extended_json(const bson_value_t& value) {
    return value_json(value, true);
}

// level is the depth of the braces themselves: fields stand one deeper, and the closing brace
// returns to level. The compact form reads {a: 1, b: 2}. An empty or unreadable document gives {}
// in both modes.
void write_shell_document(std::string& out, const bson_t& doc, ShellPrintMode mode, std::size_t level) {
    bson_iter_t iter;
    if (!bson_iter_init(&iter, &doc) || bson_count_keys(&doc) == 0) {
        out += "{}";
        return;
    }
    out += '{';
    bool first = true;
    while (bson_iter_next(&iter)) {
        if (!first) {
            out += ',';
        }
        // In the indented form the line break separates the fields, so no blank follows the comma.
        if (mode == ShellPrintMode::Indented) {
            write_indent(out, level + 1);
        } else if (!first) {
            out += ' ';
        }
        first = false;
        write_key(out, std::string_view(bson_iter_key(&iter), bson_iter_key_len(&iter)));
        out += ": ";
        write_shell_value(out, *bson_iter_value(&iter), mode, level + 1);
    }
    if (mode == ShellPrintMode::Indented) {
        write_indent(out, level);
    }
    out += '}';
}

// Types without a literal of their own are mostly wrapped in a shell constructor, so that a long,
// a date or an object id can be told from a plain number or string.
void write_shell_value(std::string& out, const bson_value_t& value, ShellPrintMode mode, std::size_t level) {
    switch (value.value_type) {
        case BSON_TYPE_DOUBLE:
            out += format_shell_double(value.value.v_double);
            return;
        case BSON_TYPE_UTF8:
            out += quote_shell_string(std::string_view(value.value.v_utf8.str, value.value.v_utf8.len));
            return;
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY: {
            // view only refers to the bytes held by value, so there is nothing to free.
            bson_t view;
            if (!bson_init_static(&view, value.value.v_doc.data, value.value.v_doc.data_len)) {
                out += value.value_type == BSON_TYPE_ARRAY ? "[]" : "{}";
                return;
            }
            // Documents and arrays share one byte layout and hence the view. Arrays are written
            // below, with their index keys left out.
            if (value.value_type == BSON_TYPE_DOCUMENT) {
                write_shell_document(out, view, mode, level);
                return;
            }
            bson_iter_t iter;
            if (!bson_iter_init(&iter, &view) || bson_count_keys(&view) == 0) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            while (bson_iter_next(&iter)) {
                if (!first) {
                    out += mode == ShellPrintMode::Indented ? "," : ", ";
                }
                first = false;
                if (mode == ShellPrintMode::Indented) {
                    write_indent(out, level + 1);
                }
                write_shell_value(out, *bson_iter_value(&iter), mode, level + 1);
            }
            if (mode == ShellPrintMode::Indented) {
                write_indent(out, level);
            }
            out += ']';
            return;
        }
        case BSON_TYPE_BOOL:
            out += value.value.v_bool ? "true" : "false";
            return;
        case BSON_TYPE_NULL:
            out += "null";
            return;
        case BSON_TYPE_REGEX: {
            const std::string_view pattern = value.value.v_regex.regex;
            const std::string_view options = value.value.v_regex.options ? value.value.v_regex.options : "";
            if (regex_literal_allowed(pattern)) {
                out += '/';
                out += pattern;
                out += '/';
                out += options;
            } else if (options.empty()) {
                out += fmt::format("RegExp({})", quote_shell_string(pattern));
            } else {
                out +=
                    fmt::format("RegExp({}, {})", quote_shell_string(pattern), quote_shell_string(options));
            }
            return;
        }
        case BSON_TYPE_CODE:
            out += fmt::format("{{$code: {}}}", quote_shell_string(std::string_view(
                                                    value.value.v_code.code, value.value.v_code.code_len)));
            return;
        case BSON_TYPE_CODEWSCOPE: {
            out += fmt::format("{{$code: {}, $scope: ",
                               quote_shell_string(std::string_view(value.value.v_codewscope.code,
                                                                   value.value.v_codewscope.code_len)));
            bson_t scope;
            if (bson_init_static(&scope, value.value.v_codewscope.scope_data,
                                 value.value.v_codewscope.scope_len)) {
                // The scope is compact even within an indented document, as it stands inside a
                // one-line wrapper.
                write_shell_document(out, scope, ShellPrintMode::Compact, 0);
            } else {
                out += "{}";
            }
            out += '}';
            return;
        }
        case BSON_TYPE_INT32:
            out += fmt::format("{}", value.value.v_int32);
            return;
        case BSON_TYPE_INT64: {
            const std::int64_t n = value.value.v_int64;
            // A double, the shell's plain number, holds integers exactly up to 2^53. Beyond that
            // the digits go in quotes: 9007199254740992 prints bare, 9007199254740993 as
            // NumberLong("9007199254740993").
            constexpr std::int64_t limit = std::int64_t{1} << 53;
            if (n > limit || n < -limit) {
                out += fmt::format("NumberLong(\"{}\")", n);
            } else {
                out += fmt::format("NumberLong({})", n);
            }
            return;
        }
        case BSON_TYPE_TIMESTAMP:
            out += fmt::format("Timestamp({}, {})", value.value.v_timestamp.timestamp,
                               value.value.v_timestamp.increment);
            return;
        case BSON_TYPE_BINARY: {
            const auto& bin = value.value.v_binary;
            // The length is checked as well as the subtype, because bytes16_hex reads exactly 16
            // bytes; other lengths print as BinData. The dashes split the digits 8-4-4-4-12.
            if (bin.subtype == BSON_SUBTYPE_UUID && bin.data_len == 16) {
                const std::string hex = bytes16_hex(std::span<const std::uint8_t, 16>(bin.data, 16));
                out += fmt::format("UUID(\"{}-{}-{}-{}-{}\")", hex.substr(0, 8), hex.substr(8, 4),
                                   hex.substr(12, 4), hex.substr(16, 4), hex.substr(20));
            } else {
                out += fmt::format("BinData({}, \"{}\")", static_cast<unsigned>(bin.subtype),
                                   base64_text(bin.data, bin.data_len));
            }
            return;
        }
        case BSON_TYPE_OID: {
            // 24 hex digits and the closing NUL.
            char hex[25];
            bson_oid_to_string(&value.value.v_oid, hex);
            out += fmt::format("ObjectId(\"{}\")", hex);
            return;
        }
        case BSON_TYPE_DATE_TIME:
            if (const auto text = format_iso_date(value.value.v_datetime)) {
                out += fmt::format("ISODate(\"{}\")", *text);
            } else {
                out += fmt::format("new Date({})", value.value.v_datetime);
            }
            return;
        case BSON_TYPE_SYMBOL:
            out += fmt::format(
                "{{$symbol: {}}}",
                quote_shell_string(std::string_view(value.value.v_symbol.symbol, value.value.v_symbol.len)));
            return;
        case BSON_TYPE_DECIMAL128: {
            char text[BSON_DECIMAL128_STRING];
            bson_decimal128_to_string(&value.value.v_decimal128, text);
            out += fmt::format("NumberDecimal(\"{}\")", text);
            return;
        }
        case BSON_TYPE_UNDEFINED:
            out += "undefined";
            return;
        case BSON_TYPE_MAXKEY:
            out += "MaxKey()";
            return;
        case BSON_TYPE_MINKEY:
            out += "MinKey()";
            return;
        case BSON_TYPE_DBPOINTER:
            // Written as relaxed extended JSON, the one case here that goes through value_json.
            out += value_json(value, false);
            return;
        default:
            out += "undefined";
            return;
    }
}

std::string format_shell_value(const bson_value_t& value, ShellPrintMode mode) {
    std::string out;
    write_shell_value(out, value, mode, 0);
    return out;
}

// Tries a single line first. If that takes more than 80 bytes, the arguments are all written again
// in the indented form. The limit counts the arguments alone, not the collection in front or a
// .sort() behind.
std::string join_shell_args(std::span<const BsonValue> args) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            joined += ", ";
        }
        write_shell_value(joined, args[i].get(), ShellPrintMode::Compact, 0);
    }
    if (joined.size() <= 80 && joined.find('\n') == std::string::npos) {
        return joined;
    }
    joined.clear();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            joined += ", ";
        }
        write_shell_value(joined, args[i].get(), ShellPrintMode::Indented, 0);
    }
    return joined;
}

// Chooses between db.name and db.getCollection("name"). The short form needs an identifier in each
// part between dots: logs.app qualifies, logs.2024 does not, and neither does an empty name or one
// ending in a dot.
std::string collection_call_text(std::string_view collection, std::string_view method,
                                 std::span<const BsonValue> args) {
    bool plain =
        std::find(DB_METHOD_NAMES.begin(), DB_METHOD_NAMES.end(), collection) == DB_METHOD_NAMES.end();
    if (plain) {
        std::size_t from = 0;
        while (true) {
            const std::size_t dot = collection.find('.', from);
            // At the last part dot is npos, which substr takes as everything up to the end.
            if (!is_plain_identifier(
                    collection.substr(from, dot == std::string_view::npos ? dot : dot - from))) {
                plain = false;
                break;
            }
            if (dot == std::string_view::npos) {
                break;
            }
            from = dot + 1;
        }
    }
    const std::string prefix = plain ? fmt::format("db.{}", collection)
                                     : fmt::format("db.getCollection({})", quote_shell_string(collection));
    return fmt::format("{}.{}({})", prefix, method, join_shell_args(args));
}

// Writes a parsed command back as a statement. The last branch takes whatever has no branch of its
// own and reads c.command and c.admin, so a new alternative without those members fails to compile
// there.
std::string format_shell_command(const ShellCommand& command) {
    using namespace shell;
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Use>) {
                return fmt::format(
                    "use {}", quote_database_name(c.database) ? quote_shell_string(c.database) : c.database);
            } else if constexpr (std::is_same_v<T, ShowDbs>) {
                return "show dbs";
            } else if constexpr (std::is_same_v<T, ShowCollections>) {
                return "show collections";
            } else if constexpr (std::is_same_v<T, Find>) {
                // The filter is printed even when empty, because arguments go by position and the
                // projection comes second.
                std::vector<BsonValue> args{BsonValue::from_doc(c.filter)};
                if (c.projection) {
                    args.push_back(BsonValue::from_doc(*c.projection));
                }
                std::string text = collection_call_text(c.collection, c.find_one ? "findOne" : "find", args);
                // The cursor calls print in this fixed order, each only when set.
                if (c.sort) {
                    text += fmt::format(".sort({})", compact(*c.sort));
                }
                if (c.skip) {
                    text += fmt::format(".skip({})", *c.skip);
                }
                if (c.limit) {
                    text += fmt::format(".limit({})", *c.limit);
                }
                return text;
            } else if constexpr (std::is_same_v<T, Aggregate>) {
                std::vector<BsonValue> args{array_of(c.pipeline)};
                if (c.options) {
                    args.push_back(BsonValue::from_doc(*c.options));
                }
                return collection_call_text(c.collection, "aggregate", args);
            } else if constexpr (std::is_same_v<T, CountDocuments>) {
                const BsonValue args[] = {BsonValue::from_doc(c.filter)};
                return collection_call_text(c.collection, "countDocuments", args);
            } else if constexpr (std::is_same_v<T, EstimatedDocumentCount>) {
                return collection_call_text(c.collection, "estimatedDocumentCount", {});
            } else if constexpr (std::is_same_v<T, Distinct>) {
                std::vector<BsonValue> args{BsonValue::from_utf8(c.field)};
                // An empty filter selects the same as none, so it is left out, as in
                // distinct("city").
                if (!c.filter.empty()) {
                    args.push_back(BsonValue::from_doc(c.filter));
                }
                return collection_call_text(c.collection, "distinct", args);
            } else if constexpr (std::is_same_v<T, InsertOne>) {
                const BsonValue args[] = {BsonValue::from_doc(c.document)};
                return collection_call_text(c.collection, "insertOne", args);
            } else if constexpr (std::is_same_v<T, InsertMany>) {
                std::vector<BsonValue> args{array_of(c.documents)};
                if (c.options) {
                    args.push_back(BsonValue::from_doc(*c.options));
                }
                return collection_call_text(c.collection, "insertMany", args);
            } else if constexpr (std::is_same_v<T, Update>) {
                std::vector<BsonValue> args{BsonValue::from_doc(c.filter)};
                // The update is either one document or a list of them, and the list prints as an
                // array.
                if (const auto* doc = std::get_if<BsonDoc>(&c.update)) {
                    args.push_back(BsonValue::from_doc(*doc));
                } else {
                    args.push_back(array_of(std::get<std::vector<BsonDoc>>(c.update)));
                }
                if (c.upsert) {
                    // The options document is the third argument and appears only when upsert is
                    // on.
                    args.push_back(upsert_true());
                }
                return collection_call_text(c.collection, c.many ? "updateMany" : "updateOne", args);
            } else if constexpr (std::is_same_v<T, ReplaceOne>) {
                std::vector<BsonValue> args{BsonValue::from_doc(c.filter),
                                            BsonValue::from_doc(c.replacement)};
                if (c.upsert) {
                    args.push_back(upsert_true());
                }
                return collection_call_text(c.collection, "replaceOne", args);
            } else if constexpr (std::is_same_v<T, Delete>) {
                const BsonValue args[] = {BsonValue::from_doc(c.filter)};
                return collection_call_text(c.collection, c.many ? "deleteMany" : "deleteOne", args);
            } else if constexpr (std::is_same_v<T, CreateIndex>) {
                std::vector<BsonValue> args{BsonValue::from_doc(c.keys)};
                if (c.options) {
                    args.push_back(BsonValue::from_doc(*c.options));
                }
                return collection_call_text(c.collection, "createIndex", args);
            } else if constexpr (std::is_same_v<T, DropIndex>) {
                // index is a BsonValue already and prints as whatever it holds, a string in
                // quotes.
                const BsonValue args[] = {c.index};
                return collection_call_text(c.collection, "dropIndex", args);
            } else if constexpr (std::is_same_v<T, GetIndexes>) {
                return collection_call_text(c.collection, "getIndexes", {});
            } else if constexpr (std::is_same_v<T, CreateCollection>) {
                std::vector<BsonValue> args{BsonValue::from_utf8(c.name)};
                if (c.options) {
                    args.push_back(BsonValue::from_doc(*c.options));
                }
                return fmt::format("db.createCollection({})", join_shell_args(args));
            } else if constexpr (std::is_same_v<T, Drop>) {
                return collection_call_text(c.collection, "drop", {});
            } else if constexpr (std::is_same_v<T, DropDatabase>) {
                return "db.dropDatabase()";
            } else if constexpr (std::is_same_v<T, GetCollectionNames>) {
                return "db.getCollectionNames()";
            } else {
                const BsonValue args[] = {BsonValue::from_doc(c.command)};
                return fmt::format("db.{}({})", c.admin ? "adminCommand" : "runCommand",
                                   join_shell_args(args));
            }
        },
        command.v);
}

// The views point at string literals, which lets FlatColumns keep them without copying the text.
// finish_flat_columns compares against null, so that name has to stay the same in both places.
// Code with and without a scope shares the name javascript.
std::string_view bson_type_name(const bson_value_t& value) {
    switch (value.value_type) {
        case BSON_TYPE_DOUBLE:
            return "double";
        case BSON_TYPE_UTF8:
            return "string";
        case BSON_TYPE_DOCUMENT:
            return "object";
        case BSON_TYPE_ARRAY:
            return "array";
        case BSON_TYPE_BINARY:
            return "binData";
        case BSON_TYPE_UNDEFINED:
            return "undefined";
        case BSON_TYPE_OID:
            return "objectId";
        case BSON_TYPE_BOOL:
            return "bool";
        case BSON_TYPE_DATE_TIME:
            return "date";
        case BSON_TYPE_NULL:
            return "null";
        case BSON_TYPE_REGEX:
            return "regex";
        case BSON_TYPE_DBPOINTER:
            return "dbPointer";
        case BSON_TYPE_CODE:
        case BSON_TYPE_CODEWSCOPE:
            return "javascript";
        case BSON_TYPE_SYMBOL:
            return "symbol";
        case BSON_TYPE_INT32:
            return "int";
        case BSON_TYPE_TIMESTAMP:
            return "timestamp";
        case BSON_TYPE_INT64:
            return "long";
        case BSON_TYPE_DECIMAL128:
            return "decimal";
        case BSON_TYPE_MINKEY:
            return "minKey";
        case BSON_TYPE_MAXKEY:
            return "maxKey";
        default:
            return "undefined";
    }
}

}  // namespace ql::engine::nosql::mongo
