/*
 * Turns text in the MongoDB shell's syntax into BSON, and ISO 8601 dates into milliseconds since
 * 1970. Reading has two stages: parse_value picks a reader from the first character and builds a
 * tree of ShellValue, calling itself for nested lists and documents, then ext_json_to_bson appends
 * that tree to a BSON document. Constructors such as ObjectId(...) are evaluated during the first
 * stage, while documents opening with an Extended JSON keyword are resolved in the second by
 * libbson's JSON reader. The readers share one ShellCursor, which carries the position and nesting
 * depth.
 */
#include "engine/nosql/mongo/value.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "base/text.hpp"
#include "engine/nosql/mongo/print.hpp"

namespace ql::engine::nosql::mongo {

namespace {

using Err = ShellSyntaxError;
template <typename T>
using Result = std::expected<T, Err>;

// Deeper nesting than any document the server stores; bounds the parser's recursion.
constexpr std::size_t MAX_NESTING = 200;

// Compares ranges instead of calling std::isdigit, whose behaviour is undefined for a negative
// char such as a byte of a UTF-8 sequence.
bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
bool is_ascii_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Digits count here even in first place. parse_identifier refuses a leading digit itself, while an
// unquoted document key may start with one, as in {0: 1}.
bool is_word_char(char c) noexcept {
    return is_ascii_letter(c) || is_digit(c) || c == '_' || c == '$';
}
// `count` hexadecimal digits at `at`, or nothing.
std::optional<std::uint32_t> read_hex(std::string_view text, std::size_t at, std::size_t count) {
    // The size is compared with `at` first, because the subtraction after it is unsigned and would
    // wrap round if `at` lay past the end.
    if (text.size() < at || text.size() - at < count) {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const int d = base::hex_digit_value(text[at + k]);
        if (d < 0) {
            return std::nullopt;
        }
        // Each digit shifts the earlier ones up by four bits: "1f" gives 1, then 0x1f. Eight
        // digits fill the result; the callers ask for 2 or 4.
        v = (v << 4U) | static_cast<std::uint32_t>(d);
    }
    return v;
}

std::string_view trim_blanks(std::string_view text) {
    text.remove_prefix(skip_white_space(text, 0));
    // Trailing white space: step back over whole characters.
    while (!text.empty()) {
        std::size_t k = text.size() - 1;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so this steps back over at most
        // two of them to reach the start of a character of up to three bytes.
        while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0U) == 0x80U && text.size() - k < 3) {
            --k;
        }
        std::size_t found = 0;
        for (std::size_t s = k; s < text.size(); ++s) {
            // A match counts only if it ends exactly at the end of the text; otherwise a blank
            // followed by other bytes would be cut off together with them.
            if (const std::size_t ws = white_space_length(text, s); ws > 0 && s + ws == text.size()) {
                found = ws;
                break;
            }
        }
        if (found == 0) {
            break;
        }
        text.remove_suffix(found);
    }
    return text;
}

// Reads a double from decimal text; values beyond the range become infinities or zero.
double read_double(std::string_view digits) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone out of range; strtod in the C locale rounds
        // it to infinity or zero as the shell does.
        locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
        // strtod_l needs a terminating NUL, which a view into a longer text does not have.
        const std::string copy(digits);
        d = strtod_l(copy.c_str(), nullptr, c_locale);
        freelocale(c_locale);
    }
    (void)ptr;
    return d;
}

// Reads an optional sign, then Infinity, NaN, a hexadecimal integer or a decimal number. The
// cursor must stand on a character, since text[p] is read at once, and it moves only on success. A
// number without point or exponent is an integer if it fits in 64 bits and a double otherwise.
Result<ShellValue> parse_number(ShellCursor& cur) {
    const std::string_view text = cur.text;
    const std::size_t start = cur.pos;
    std::size_t p = cur.pos;
    bool negative = false;
    if (text[p] == '-' || text[p] == '+') {
        negative = text[p] == '-';
        ++p;
    }
    const std::string_view rest = text.substr(p);
    // parse_value sends a word here only behind a sign, as in -Infinity; without a sign the word
    // is handled there as an identifier.
    if (rest.starts_with("Infinity")) {
        cur.pos = p + 8;
        return ShellValue{negative ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity()};
    }
    if (rest.starts_with("NaN")) {
        cur.pos = p + 3;
        return ShellValue{std::numeric_limits<double>::quiet_NaN()};
    }
    if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        std::size_t q = p + 2;
        std::uint64_t v = 0;
        bool overflow = false;
        while (q < text.size() && base::hex_digit_value(text[q]) >= 0) {
            // Tested before the shift: if v is above the maximum divided by 16, its top four bits
            // are in use and the shift would drop them.
            if (v > (std::numeric_limits<std::uint64_t>::max() >> 4U)) {
                overflow = true;
            }
            v = (v << 4U) | static_cast<std::uint64_t>(base::hex_digit_value(text[q]));
            ++q;
        }
        // Refuses "0x" without digits and values above the signed 64-bit maximum. That bound also
        // means the negation below cannot overflow.
        if (q == p + 2 || overflow ||
            v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(cur.error("Nombre hexadécimal invalide", start));
        }
        cur.pos = q;
        const auto n = static_cast<std::int64_t>(v);
        return ShellValue{negative ? -n : n};
    }
    std::size_t q = p;
    std::size_t int_digits = 0;
    while (q < text.size() && is_digit(text[q])) {
        ++q;
        ++int_digits;
    }
    bool is_float = false;
    std::size_t frac_digits = 0;
    // The point is taken if digits stand on at least one side, so "5." and ".5" are numbers. A
    // lone "." is left in place and refused by the check that follows.
    if (q < text.size() && text[q] == '.') {
        std::size_t r = q + 1;
        while (r < text.size() && is_digit(text[r])) {
            ++r;
            ++frac_digits;
        }
        if (int_digits > 0 || frac_digits > 0) {
            q = r;
            is_float = true;
        }
    }
    if (int_digits == 0 && frac_digits == 0) {
        return std::unexpected(cur.error("Nombre invalide", start));
    }
    // The exponent is taken only when a digit follows it. For "1e" or "1e+", q stays before the e
    // and the word character check refuses the number.
    if (q < text.size() && (text[q] == 'e' || text[q] == 'E')) {
        std::size_t r = q + 1;
        if (r < text.size() && (text[r] == '+' || text[r] == '-')) {
            ++r;
        }
        if (r < text.size() && is_digit(text[r])) {
            while (r < text.size() && is_digit(text[r])) {
                ++r;
            }
            q = r;
            is_float = true;
        }
    }
    // Without this check "12abc" would be read as 12, with the rest left for the caller to stumble
    // on.
    if (q < text.size() && is_word_char(text[q])) {
        return std::unexpected(cur.error("Nombre invalide", start));
    }
    cur.pos = q;
    // The sign is left out because std::from_chars does not accept a leading plus; a minus is
    // applied to the result.
    const std::string_view digits = text.substr(p, q - p);
    if (!is_float) {
        std::int64_t n = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc{}) {
            return ShellValue{negative ? -n : n};
        }
        // The lowest 64-bit integer has a magnitude one above the highest, so -9223372036854775808
        // fails without its sign and is read again from p - 1, where the minus stands. Integers
        // that fit neither way go on to be read as doubles.
        if (negative) {
            const std::string_view with_sign = text.substr(p - 1, q - p + 1);
            auto [ptr2, ec2] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), n);
            if (ec2 == std::errc{}) {
                return ShellValue{n};
            }
        }
        (void)ptr;
    }
    // from_chars does not take a leading "." without digits before it being a problem,
    // but it does refuse "5." in some library versions: give it a trailing zero.
    double d = 0;
    // "5." becomes "5.0", and in the branch below "5.e3" becomes "5.0e3".
    if (!digits.empty() && digits.back() == '.') {
        d = read_double(std::string(digits) + "0");
    } else if (!digits.empty() && digits.find_first_of("eE") != std::string_view::npos &&
               digits[digits.find_first_of("eE") - 1] == '.') {
        std::string fixed(digits);
        fixed.insert(fixed.find_first_of("eE"), "0");
        d = read_double(fixed);
    } else {
        d = read_double(digits);
    }
    // Negating the double keeps the sign of zero, so -0.0 stays negative, whereas "-0" has already
    // returned as the integer 0.
    return ShellValue{negative ? -d : d};
}

// Reads /pattern/options with the cursor on the opening slash. The pattern is found by looking for
// its closing slash and keeps its backslashes as written; parse_regex_options then checks it. The
// cursor moves only on success, and errors point at the opening slash.
Result<ShellValue> parse_regex_literal(ShellCursor& cur) {
    const std::string_view text = cur.text;
    const std::size_t open = cur.pos;
    std::size_t p = open + 1;
    // Inside a character class a slash is an ordinary character, so /[/]/ is one whole expression
    // with the pattern [/].
    bool in_class = false;
    while (true) {
        if (p >= text.size() || text[p] == '\n') {
            return std::unexpected(cur.error("Expression régulière non fermée", open));
        }
        const char c = text[p];
        // A backslash is skipped together with the character after it, so \/ does not end the
        // pattern and \] does not end a class. It cannot reach over a line end.
        if (c == '\\') {
            if (p + 1 >= text.size() || text[p + 1] == '\n') {
                return std::unexpected(cur.error("Expression régulière non fermée", open));
            }
            p += 2;
            continue;
        }
        if (in_class) {
            in_class = c != ']';
        } else if (c == '[') {
            in_class = true;
        } else if (c == '/') {
            break;
        }
        ++p;
    }
    const std::string_view pattern = text.substr(open + 1, p - open - 1);
    std::size_t q = p + 1;
    // Takes the whole run of letters, known options or not, so that an unknown one is refused by
    // name instead of being left behind as stray text.
    while (q < text.size() && is_ascii_letter(text[q])) {
        ++q;
    }
    const std::string_view options = text.substr(p + 1, q - p - 1);
    auto regex = parse_regex_options(pattern, options);
    if (!regex) {
        return std::unexpected(cur.error(std::move(regex.error()), open));
    }
    cur.pos = q;
    return ShellValue{std::move(*regex)};
}

// Reads the items of a bracketed list whose opener is at the cursor, up to and with its
// closer; a comma may follow the last item. `item` reads one item.
template <typename ReadItem>
Result<void> parse_list(ShellCursor& cur, char closer, const char* unclosed, const char* separator,
                        ReadItem item) {
    const std::size_t open = cur.pos;
    // The depth lives in the cursor, so arrays, documents and call arguments count together. With
    // 200 of them open, the next opener is refused before anything recurses into it.
    if (cur.depth >= MAX_NESTING) {
        return std::unexpected(cur.error("Imbrication trop profonde", open));
    }
    ++cur.depth;
    ++cur.pos;
    while (true) {
        if (auto skipped = skip_blanks_and_comments(cur); !skipped) {
            return std::unexpected(skipped.error());
        }
        if (cur.at_end()) {
            return std::unexpected(cur.error(unclosed, open));
        }
        // Looking for the closer before each item is what allows [1,] and []. In [1,,2] the second
        // comma reaches the item reader, which refuses it.
        if (cur.peek() == closer) {
            break;
        }
        if (auto read = item(); !read) {
            return std::unexpected(std::move(read.error()));
        }
        if (auto skipped = skip_blanks_and_comments(cur); !skipped) {
            return std::unexpected(skipped.error());
        }
        if (cur.at_end()) {
            return std::unexpected(cur.error(unclosed, open));
        }
        if (cur.peek() == ',') {
            ++cur.pos;
        } else if (cur.peek() != closer) {
            return std::unexpected(cur.error(separator, cur.pos));
        }
    }
    ++cur.pos;
    // Only a list that was closed gives its level back; the error paths leave the depth as it is,
    // and the readers here pass the error straight up.
    --cur.depth;
    return {};
}

Result<ShellValue> parse_array(ShellCursor& cur) {
    ShellArray array;
    auto listed = parse_list(cur, ']', "Tableau non fermé : « ] » attendu", "« , » ou « ] » attendu",
                             [&]() -> Result<void> {
                                 auto value = parse_value(cur);
                                 if (!value) {
                                     return std::unexpected(std::move(value.error()));
                                 }
                                 array.items.push_back(std::move(*value));
                                 return {};
                             });
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    return ShellValue{std::move(array)};
}

Result<ShellValue> parse_document(ShellCursor& cur) {
    ShellDocument doc;
    // The base is added now because later errors about this document are raised while building
    // BSON, when the cursor is no longer at hand.
    doc.position = cur.base + cur.pos;
    auto listed = parse_list(
        cur, '}', "Objet non fermé : « } » attendu", "« , » ou « } » attendu", [&]() -> Result<void> {
            // parse_list has skipped the blanks and checked for the end, so there is a character
            // to look at.
            const char c = cur.peek();
            std::string key;
            if (c == '"' || c == '\'') {
                auto quoted = parse_string_literal(cur);
                if (!quoted) {
                    return std::unexpected(std::move(quoted.error()));
                }
                key = std::move(*quoted);
            } else if (is_word_char(c)) {
                // An unquoted key is a run of letters, digits, _ and $. A key with a dot or hyphen
                // needs quotes: in {a.b: 1} the key ends at a, and the dot is refused where the
                // colon should be.
                const std::size_t from = cur.pos;
                while (!cur.at_end() && is_word_char(cur.peek())) {
                    ++cur.pos;
                }
                key = cur.text.substr(from, cur.pos - from);
            } else {
                return std::unexpected(cur.error("Nom de champ attendu", cur.pos));
            }
            if (auto colon = expect_char(cur, ':'); !colon) {
                return std::unexpected(std::move(colon.error()));
            }
            auto value = parse_value(cur);
            if (!value) {
                return std::unexpected(std::move(value.error()));
            }
            // A repeated key keeps the last value, at the last place.
            std::erase_if(doc.entries, [&](const auto& entry) { return entry.first == key; });
            // With the earlier entry removed, {a: 1, b: 2, a: 3} holds b: 2, then a: 3. The key
            // may be moved from only here, after the comparisons that used it.
            doc.entries.emplace_back(std::move(key), std::move(*value));
            return {};
        });
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    return ShellValue{std::move(doc)};
}

// Reads a whole text as a signed 64-bit decimal integer, blanks around it allowed. Empty text, a
// value out of range or anything left over gives nothing.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
    text = trim_blanks(text);
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        // Once the plus is removed, "+-5" would otherwise be read as -5.
        if (!text.empty() && text[0] == '-') {
            return std::nullopt;
        }
    }
    if (text.empty() || (text.size() == 1 && text[0] == '-')) {
        return std::nullopt;
    }
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // std::from_chars stops at the first character it cannot use, so "12x" and "1.5" are caught by
    // checking that it reached the end.
    if (ec != std::errc{} || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return n;
}

// Gives a pointer into the value, or null if it holds something other than a string; the pointer
// lasts no longer than the value.
const std::string* as_string(const ShellValue& value) {
    return std::get_if<std::string>(&value.v);
}

std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

BsonValue date_value(std::int64_t millis) {
    bson_value_t v{};
    v.value_type = BSON_TYPE_DATE_TIME;
    v.value.v_datetime = millis;
    return BsonValue(v);
}

// The bson_value_t only borrows the vector's bytes; the const_cast is there because libbson's
// field is not const.
BsonValue binary_value(std::uint8_t subtype, const std::vector<std::uint8_t>& bytes) {
    bson_value_t v{};
    v.value_type = BSON_TYPE_BINARY;
    v.value.v_binary.subtype = static_cast<bson_subtype_t>(subtype);
    v.value.v_binary.data = const_cast<std::uint8_t*>(bytes.data());
    v.value.v_binary.data_len = static_cast<uint32_t>(bytes.size());
    return BsonValue(v);
}

// Standard Base64 with padding, canonical only; nothing for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Padded Base64 comes in groups of four characters. Empty text passes and gives no bytes.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    // Checked by hand because EVP_DecodeBlock tolerates blanks around the text, and an equals sign
    // is valid only in the final padding.
    for (std::size_t k = 0; k < text.size() - pad; ++k) {
        const char c = text[k];
        if (!(is_ascii_letter(c) || is_digit(c) || c == '+' || c == '/')) {
            return std::nullopt;
        }
    }
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    if (!text.empty()) {
        const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
        if (n < 0) {
            return std::nullopt;
        }
        // EVP_DecodeBlock counts padding as zero bytes: "QQ==" decodes to 3 bytes, and taking away
        // the 2 of padding leaves the single byte 0x41.
        out.resize(static_cast<std::size_t>(n) - pad);
        // Bits beyond the last byte must be zero, or two texts would give the same bytes.
        const char tail = text[text.size() - pad - 1];
        const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const auto index = alphabet.find(tail);
        // With one padding sign the last character has 2 spare bits, with two it has 4. Q is index
        // 16, whose low four bits are zero, so "QQ==" passes; R is 17, so "QR==" is refused though
        // it would give the same byte.
        if ((pad == 1 && (index & 0x3U) != 0) || (pad == 2 && (index & 0xFU) != 0)) {
            return std::nullopt;
        }
    }
    return out;
}

// Two digits make one byte, in upper or lower case: "0aFF" gives 0x0A, 0xFF. An odd length or
// another character gives nothing. Any even length passes, so callers that need a fixed size check
// it first.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t k = 0; k < text.size(); k += 2) {
        const auto v = read_hex(text, k, 2);
        if (!v) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(*v));
    }
    return out;
}

// Evaluates a constructor call whose arguments are already parsed. The name is compared with each
// known one, case included, and the matching branch checks the number and types of its arguments
// before building the value. Errors carry the position of the name, not that of the faulty
// argument.
Result<BsonValue> build_constructor(std::string_view name, std::size_t at,
                                    const std::vector<ShellArg>& args) {
    // `at` already counts the base.
    auto fail = [at](std::string message) -> Result<BsonValue> {
        return std::unexpected(Err{std::move(message), at});
    };
    const std::size_t argc = args.size();
    // Null when there are no arguments, so each branch must look at argc before it reads through
    // this pointer.
    const ShellValue* first = argc > 0 ? &args[0].value : nullptr;
    if (name == "ObjectId") {
        bson_value_t v{};
        v.value_type = BSON_TYPE_OID;
        if (argc == 0) {
            // Without an argument a new id is generated; the null context makes libbson use its
            // default one.
            bson_oid_init(&v.value.v_oid, nullptr);
            return BsonValue(v);
        }
        const std::string* s = argc == 1 ? as_string(*first) : nullptr;
        if (s == nullptr) {
            return fail("ObjectId : une chaîne hexadécimale attendue");
        }
        // The length is checked before decoding, so exactly 12 bytes are copied into the id below.
        // Blanks around the digits are not accepted here, unlike for UUID.
        const auto bytes = s->size() == 24 ? decode_hex(*s) : std::nullopt;
        if (!bytes) {
            return fail(fmt::format("ObjectId invalide : « {} »", *s));
        }
        std::copy(bytes->begin(), bytes->end(), v.value.v_oid.bytes);
        return BsonValue(v);
    }
    if (name == "Date" || name == "ISODate") {
        if (argc == 0) {
            return date_value(now_millis());
        }
        if (argc == 1) {
            if (const std::string* s = as_string(*first)) {
                const auto millis = parse_iso_date(*s);
                if (!millis) {
                    return fail(fmt::format("Date invalide : « {} »", *s));
                }
                return date_value(*millis);
            }
            // A number is taken as milliseconds since 1970. It must be whole, so Date(1.5) falls
            // through to the general message, as do other types and extra arguments.
            if (const auto millis = bson_as_i64(*first)) {
                return date_value(*millis);
            }
        }
        return fail(fmt::format("{} : une date ISO 8601 ou des millisecondes attendues", name));
    }
    if (name == "NumberLong" || name == "NumberInt") {
        const bool is_long = name == "NumberLong";
        const char* general =
            is_long ? "NumberLong : un entier attendu" : "NumberInt : un entier 32 bits attendu";
        if (argc != 1) {
            return fail(general);
        }
        std::optional<std::int64_t> n;
        if (const std::string* s = as_string(*first)) {
            n = parse_decimal_integer(*s);
            // A bad string is quoted back for NumberLong; for NumberInt it falls to the general
            // message below, which also covers values out of range.
            if (!n && is_long) {
                return fail(fmt::format("NumberLong invalide : « {} »", *s));
            }
        } else {
            n = bson_as_i64(*first);
        }
        if (!n) {
            return fail(general);
        }
        if (is_long) {
            // The width is fixed here as a BsonValue. A bare 5 would be stored in 32 bits by
            // append_shell_value, so NumberLong(5) is the way to ask for 64.
            return BsonValue::from_int64(*n);
        }
        // NumberInt(3000000000) is refused rather than wrapped to a negative number by the cast.
        if (*n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
            return fail(general);
        }
        return BsonValue::from_int32(static_cast<std::int32_t>(*n));
    }
    if (name == "NumberDecimal" || name == "Decimal128") {
        // Every accepted argument is turned into text, since libbson builds a decimal from a
        // string. A string keeps its digits exactly, while a fractional number has already been
        // rounded to a double by the parser.
        std::string text;
        if (argc == 1) {
            if (const std::string* s = as_string(*first)) {
                text = *s;
            } else if (const auto* i = std::get_if<std::int64_t>(&first->v)) {
                text = fmt::format("{}", *i);
            } else if (const auto* d = std::get_if<double>(&first->v)) {
                text = format_plain_double(*d);
            } else {
                return fail(fmt::format("{} : un nombre décimal attendu", name));
            }
        } else {
            return fail(fmt::format("{} : un nombre décimal attendu", name));
        }
        const std::string trimmed(trim_blanks(text));
        bson_value_t v{};
        v.value_type = BSON_TYPE_DECIMAL128;
        // c_str() ends at the first NUL, so a string such as "1\0x" would pass as 1 without the
        // search for a NUL character.
        if (!bson_decimal128_from_string(trimmed.c_str(), &v.value.v_decimal128) ||
            trimmed.find('\0') != std::string::npos) {
            return fail(fmt::format("Nombre décimal invalide : « {} »", text));
        }
        return BsonValue(v);
    }
    if (name == "BinData") {
        const char* general = "BinData : (sous-type, \"base64\") attendus";
        if (argc != 2) {
            return fail(general);
        }
        const auto subtype = bson_as_i64(args[0].value);
        const std::string* b64 = as_string(args[1].value);
        // The subtype is stored in one byte, hence the range 0 to 255, checked before the cast
        // that would otherwise cut it.
        if (!subtype || *subtype < 0 || *subtype > 255 || b64 == nullptr) {
            return fail(general);
        }
        const auto bytes = decode_base64(*b64);
        if (!bytes) {
            return fail("BinData : base64 invalide");
        }
        return binary_value(static_cast<std::uint8_t>(*subtype), *bytes);
    }
    if (name == "UUID") {
        std::vector<std::uint8_t> bytes(16);
        if (argc == 0) {
            if (RAND_bytes(bytes.data(), 16) != 1) {
                return fail("UUID : génération impossible");
            }
            // These two lines mark the random bytes as a version 4 UUID: the high half of byte 6
            // becomes 4 and the top two bits of byte 8 become 10. 0xFF turns into 0x4F in the
            // first and 0xBF in the second.
            bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0FU) | 0x40U);
            bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3FU) | 0x80U);
            return binary_value(BSON_SUBTYPE_UUID, bytes);
        }
        const std::string* s = argc == 1 ? as_string(*first) : nullptr;
        if (s == nullptr) {
            return fail("UUID : une chaîne attendue");
        }
        std::string digits(trim_blanks(*s));
        // Hyphens are dropped wherever they stand, so the usual grouping is not checked; what
        // counts is that 32 hexadecimal digits remain.
        std::erase(digits, '-');
        const auto decoded = digits.size() == 32 ? decode_hex(digits) : std::nullopt;
        if (!decoded) {
            return fail(fmt::format("UUID invalide : « {} »", *s));
        }
        return binary_value(BSON_SUBTYPE_UUID, *decoded);
    }
    if (name == "Timestamp") {
        std::optional<std::int64_t> t;
        std::optional<std::int64_t> i;
        if (argc == 2) {
            t = bson_as_i64(args[0].value);
            i = bson_as_i64(args[1].value);
        } else if (argc == 1) {
            // The single argument form is a document such as {t: 1, i: 2}. Other keys are ignored,
            // and a missing t or i stays empty and is refused below.
            if (const auto* doc = std::get_if<ShellDocument>(&first->v)) {
                for (const auto& [key, value] : doc->entries) {
                    if (key == "t") {
                        t = bson_as_i64(value);
                    } else if (key == "i") {
                        i = bson_as_i64(value);
                    }
                }
            }
        }
        // Both halves of a timestamp are unsigned 32-bit numbers, so this is the largest value
        // each can hold.
        constexpr std::int64_t max = 4294967295;
        if (!t || !i || *t < 0 || *t > max || *i < 0 || *i > max) {
            return fail("Timestamp : (secondes, incrément) attendus");
        }
        bson_value_t v{};
        v.value_type = BSON_TYPE_TIMESTAMP;
        v.value.v_timestamp.timestamp = static_cast<uint32_t>(*t);
        v.value.v_timestamp.increment = static_cast<uint32_t>(*i);
        return BsonValue(v);
    }
    if (name == "RegExp") {
        const std::string* pattern = argc >= 1 && argc <= 2 ? as_string(*first) : nullptr;
        const std::string* options = argc == 2 ? as_string(args[1].value) : nullptr;
        // options is null both when the argument is absent, which is allowed, and when it is not a
        // string, which is not; argc tells the two apart.
        if (pattern == nullptr || (argc == 2 && options == nullptr)) {
            return fail("RegExp : (\"motif\", \"options\") attendus");
        }
        auto regex = parse_regex_options(*pattern, options ? std::string_view(*options) : std::string_view());
        if (!regex) {
            return fail(std::move(regex.error()));
        }
        return std::move(*regex);
    }
    if (name == "MinKey" || name == "MaxKey") {
        if (argc != 0) {
            return fail(fmt::format("{} : aucun argument attendu", name));
        }
        bson_value_t v{};
        v.value_type = name == "MinKey" ? BSON_TYPE_MINKEY : BSON_TYPE_MAXKEY;
        return BsonValue(v);
    }
    return fail(fmt::format("Constructeur inconnu : {}", name));
}

// The value as Extended JSON text, for libbson's reader.
void write_json(std::string& out, const ShellValue& value) {
    // Each alternative of the value has its own branch, chosen at compile time, and lists and
    // documents recurse. Values that are already BSON are written in canonical form so that their
    // exact type survives the trip through text.
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, BsonValue>) {
                out += canonical_extended_json(v.get());
            } else if constexpr (std::is_same_v<T, ShellDocument>) {
                out += '{';
                bool first = true;
                for (const auto& [key, item] : v.entries) {
                    if (!first) {
                        out += ',';
                    }
                    first = false;
                    out += quote_shell_string(key);
                    out += ':';
                    write_json(out, item);
                }
                out += '}';
            } else if constexpr (std::is_same_v<T, ShellArray>) {
                out += '[';
                bool first = true;
                for (const auto& item : v.items) {
                    if (!first) {
                        out += ',';
                    }
                    first = false;
                    write_json(out, item);
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, std::string>) {
                out += quote_shell_string(v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += fmt::format("{}", v);
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no number for infinity or NaN, so these take the Extended JSON form
                // instead.
                if (std::isfinite(v)) {
                    out += format_shell_double(v);
                } else {
                    out += canonical_extended_json(BsonValue::from_double(v).get());
                }
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else {
                out += "null";
            }
        },
        value.v);
}

// Only the first key decides: {$date: ...} is Extended JSON, while {a: 1, $date: 2} is an ordinary
// document. An empty document has no first key and is ordinary too.
bool is_extended_json(const ShellDocument& doc) {
    if (doc.entries.empty()) {
        return false;
    }
    const std::string& key = doc.entries.front().first;
    return std::find(std::begin(extended_json_keywords), std::end(extended_json_keywords), key) !=
           std::end(extended_json_keywords);
}

Result<void> append_shell_value(bson_t* parent, std::string_view key, const ShellValue& value,
                                std::size_t where);

// libbson's append calls return just true or false, so one message covers their failures as well
// as the NUL check on keys.
Result<void> append_fail(std::size_t where) {
    return std::unexpected(Err{"Nom de champ invalide ou document trop grand", where});
}

// Writes the document as JSON text, lets libbson read it, and appends the outcome under `key`. A
// reading error is reported at the document's own opening brace.
Result<void> append_extended_json(bson_t* parent, std::string_view key, const ShellDocument& doc) {
    // The document is wrapped under a field v because it may stand for a plain value:
    // {$numberLong: "5"} becomes a 64-bit integer, which cannot be the top level of a BSON
    // document.
    std::string json = "{\"v\":";
    write_json(json, ShellValue{doc});
    json += '}';
    bson_error_t error;
    bson_t* read = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                      static_cast<ssize_t>(json.size()), &error);
    if (read == nullptr) {
        return std::unexpected(Err{fmt::format("JSON étendu invalide : {}", error.message), doc.position});
    }
    bson_iter_t iter;
    // The iterator's value points into `read`, so it has to be appended before `read` is
    // destroyed.
    bool ok = bson_iter_init_find(&iter, read, "v") && append_value(parent, key, *bson_iter_value(&iter));
    bson_destroy(read);
    if (!ok) {
        return append_fail(doc.position);
    }
    return {};
}

// Appends one value, and all that it contains, to an open BSON document. `where` is the position
// blamed for values that do not know their own; a document carries its position and passes it on
// to its fields. After an error the parent may already hold part of the value, so the result must
// be dropped.
Result<void> append_shell_value(bson_t* parent, std::string_view key, const ShellValue& value,
                                std::size_t where) {
    const auto k = key.data();
    const int klen = static_cast<int>(key.size());
    // BSON keys end at a NUL, so a key with one inside would be cut short.
    if (key.find('\0') != std::string_view::npos) {
        return append_fail(where);
    }
    bool ok = true;
    if (const auto* b = std::get_if<BsonValue>(&value.v)) {
        ok = append_value(parent, key, b->get());
    } else if (const auto* doc = std::get_if<ShellDocument>(&value.v)) {
        // Checked at every level, so that {a: {$oid: "..."}} also stores an ObjectId in a rather
        // than a nested document.
        if (is_extended_json(*doc)) {
            return append_extended_json(parent, key, *doc);
        }
        bson_t child;
        if (!bson_append_document_begin(parent, k, klen, &child)) {
            return append_fail(doc->position);
        }
        for (const auto& [child_key, item] : doc->entries) {
            if (auto r = append_shell_value(&child, child_key, item, doc->position); !r) {
                // The child is closed on the error path too, because libbson wants each begin
                // matched by an end before the parent is used again.
                bson_append_document_end(parent, &child);
                return r;
            }
        }
        ok = bson_append_document_end(parent, &child);
    } else if (const auto* array = std::get_if<ShellArray>(&value.v)) {
        bson_t child;
        if (!bson_append_array_begin(parent, k, klen, &child)) {
            return append_fail(where);
        }
        char buf[16];
        for (std::size_t n = 0; n < array->items.size(); ++n) {
            const char* index_key = nullptr;
            // BSON arrays are documents with the keys "0", "1" and so on. libbson may point
            // index_key at a constant of its own instead of filling buf, so the key is read
            // through index_key.
            const std::size_t len =
                bson_uint32_to_string(static_cast<uint32_t>(n), &index_key, buf, sizeof buf);
            if (auto r = append_shell_value(&child, std::string_view(index_key, len), array->items[n], where);
                !r) {
                bson_append_array_end(parent, &child);
                return r;
            }
        }
        ok = bson_append_array_end(parent, &child);
    } else if (const auto* s = std::get_if<std::string>(&value.v)) {
        // The length is passed along, so a NUL inside a string value is kept, unlike in a key.
        ok = bson_append_utf8(parent, k, klen, s->data(), static_cast<int>(s->size()));
    } else if (const auto* i = std::get_if<std::int64_t>(&value.v)) {
        // A bare integer gets the smallest type that holds it: 5 is stored in 32 bits, 3000000000
        // in 64.
        if (*i >= std::numeric_limits<std::int32_t>::min() &&
            *i <= std::numeric_limits<std::int32_t>::max()) {
            ok = bson_append_int32(parent, k, klen, static_cast<std::int32_t>(*i));
        } else {
            ok = bson_append_int64(parent, k, klen, *i);
        }
    } else if (const auto* d = std::get_if<double>(&value.v)) {
        // A double stays a double even when whole, so 5.0 and 5 are stored with different types.
        ok = bson_append_double(parent, k, klen, *d);
    } else if (const auto* flag = std::get_if<bool>(&value.v)) {
        ok = bson_append_bool(parent, k, klen, *flag);
    } else {
        ok = bson_append_null(parent, k, klen);
    }
    if (!ok) {
        return append_fail(where);
    }
    return {};
}

}  // namespace

// Reads a name at the cursor itself, without skipping blanks. The cursor moves only when a name is
// found, and the view returned points into the cursor's text, so it lives no longer than that
// text.
std::optional<std::string_view> parse_identifier(ShellCursor& cursor) {
    const std::string_view text = cursor.text;
    const std::size_t start = cursor.pos;
    if (start >= text.size()) {
        return std::nullopt;
    }
    const char c = text[start];
    if (!(is_ascii_letter(c) || c == '$' || c == '_')) {
        return std::nullopt;
    }
    std::size_t p = start + 1;
    while (p < text.size() && is_word_char(text[p])) {
        ++p;
    }
    cursor.pos = p;
    return text.substr(start, p - start);
}

// Has three outcomes: true when the character was there and taken, false when another one or the
// end is next, and an error when the blanks and comments before it cannot be skipped. The blanks
// are consumed even when the answer is false.
std::expected<bool, ShellSyntaxError> eat_char(ShellCursor& cursor, char c) {
    if (auto skipped = skip_blanks_and_comments(cursor); !skipped) {
        return std::unexpected(skipped.error());
    }
    if (!cursor.at_end() && cursor.peek() == c) {
        ++cursor.pos;
        return true;
    }
    return false;
}

std::expected<void, ShellSyntaxError> expect_char(ShellCursor& cursor, char c) {
    auto eaten = eat_char(cursor, c);
    if (!eaten) {
        return std::unexpected(std::move(eaten.error()));
    }
    if (!*eaten) {
        // eat_char has already passed the blanks, so the error points at the character found in
        // place of the expected one.
        return std::unexpected(cursor.error(fmt::format("« {} » attendu", c), cursor.pos));
    }
    return {};
}

// Gives the value as a 64-bit integer if that loses nothing. It also takes 32-bit and 64-bit BSON
// integers, which is what makes Date(NumberLong(5)) work; strings, booleans and other types give
// nothing.
std::optional<std::int64_t> bson_as_i64(const ShellValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value.v)) {
        return *i;
    }
    if (const auto* d = std::get_if<double>(&value.v)) {
        // Casting a double outside the 64-bit range is undefined. The maximum is about 9.223e18,
        // so the bound stays a little under it; infinities, NaN and fractions are refused as well.
        if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) {
            return static_cast<std::int64_t>(*d);
        }
        return std::nullopt;
    }
    if (const auto* b = std::get_if<BsonValue>(&value.v)) {
        if (b->type() == BSON_TYPE_INT32) {
            return b->get().value.v_int32;
        }
        if (b->type() == BSON_TYPE_INT64) {
            return b->get().value.v_int64;
        }
    }
    return std::nullopt;
}

// Reads a string in single or double quotes, with the cursor on the opening quote. Plain runs and
// decoded escapes are added in turn to `out`, and the cursor moves past the closing quote only on
// success. A raw line end inside the string counts as unclosed.
std::expected<std::string, ShellSyntaxError> parse_string_literal(ShellCursor& cur) {
    const std::string_view text = cur.text;
    const std::size_t open = cur.pos;
    const char quote = text[open];
    std::size_t p = open + 1;
    std::string out;
    auto unclosed = [&] { return std::unexpected(cur.error("Chaîne non fermée", open)); };
    while (true) {
        // Copy the plain run in one go.
        std::size_t run = p;
        while (run < text.size() && text[run] != quote && text[run] != '\\' && text[run] != '\n') {
            ++run;
        }
        out.append(text.substr(p, run - p));
        p = run;
        if (p >= text.size() || text[p] == '\n') {
            return unclosed();
        }
        if (text[p] == quote) {
            cur.pos = p + 1;
            return out;
        }
        // A backslash.
        const std::size_t slash = p;
        if (p + 1 >= text.size()) {
            return unclosed();
        }
        const char e = text[p + 1];
        p += 2;
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case '"':
            case '\'':
            case '/':
            case '\\':
                out += e;
                break;
            case '0':
                // \0 followed by a digit would look like an octal escape, so "\01" is refused
                // instead of being read as a NUL and a 1.
                if (p < text.size() && is_digit(text[p])) {
                    return std::unexpected(cur.error("Échappement inconnu : \\0", slash));
                }
                out += '\0';
                break;
            case 'x': {
                const auto v = read_hex(text, p, 2);
                if (!v) {
                    return std::unexpected(cur.error("Échappement hexadécimal invalide", slash));
                }
                // The number is a code point, not a raw byte: \xe9 adds é, which is two bytes in
                // UTF-8.
                base::append_utf8(out, *v);
                p += 2;
                break;
            }
            case 'u': {
                const auto unit = read_hex(text, p, 4);
                if (!unit) {
                    return std::unexpected(cur.error("Échappement hexadécimal invalide", slash));
                }
                p += 4;
                char32_t cp = *unit;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const auto low = p + 1 < text.size() && text[p] == '\\' && text[p + 1] == 'u'
                                         ? read_hex(text, p + 2, 4)
                                         : std::nullopt;
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10U) + (*low - 0xDC00);
                        p += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                base::append_utf8(out, cp);
                break;
            }
            default: {
                // Name the whole character after the backslash, not one byte of it.
                std::size_t len = 1;
                const auto b = static_cast<unsigned char>(e);
                // C2 to F4 are the bytes that can start a multibyte UTF-8 character, and their
                // value tells its length. The length is cut to what is left, in case the text ends
                // inside the character.
                if (b >= 0xC2 && b <= 0xF4) {
                    len = b >= 0xF0 ? 4 : (b >= 0xE0 ? 3 : 2);
                    len = std::min(len, text.size() - (slash + 1));
                }
                return std::unexpected(
                    cur.error(fmt::format("Échappement inconnu : \\{}", text.substr(slash + 1, len)), slash));
            }
        }
    }
}

// Builds the BSON expression for both /pattern/ literals and RegExp(...). The error is plain text
// without a position, which each caller adds. The pattern's own syntax is not checked here.
std::expected<BsonValue, std::string> parse_regex_options(std::string_view pattern,
                                                          std::string_view options) {
    std::string sorted;
    for (const char c : options) {
        if (std::string_view("imxsul").find(c) == std::string_view::npos) {
            return std::unexpected(fmt::format("Option d'expression régulière inconnue : {}", c));
        }
        // A repeated letter is kept once and the letters are then sorted, as BSON wants them in
        // alphabetical order: "mim" becomes "im".
        if (sorted.find(c) == std::string::npos) {
            sorted += c;
        }
    }
    std::sort(sorted.begin(), sorted.end());
    // BSON stores the pattern as a NUL-terminated string, so a NUL inside would cut it.
    if (pattern.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("Expression régulière invalide (caractère nul)"));
    }
    // The view may not end in a NUL, which the C field needs. The value below borrows both this
    // copy and `sorted`.
    const std::string owned(pattern);
    bson_value_t v{};
    v.value_type = BSON_TYPE_REGEX;
    v.value.v_regex.regex = const_cast<char*>(owned.c_str());
    v.value.v_regex.options = sorted.data();
    return BsonValue(v);
}

std::expected<std::vector<ShellArg>, ShellSyntaxError> parse_call_args(ShellCursor& cur) {
    if (auto skipped = skip_blanks_and_comments(cur); !skipped) {
        return std::unexpected(skipped.error());
    }
    if (cur.at_end() || cur.peek() != '(') {
        return std::unexpected(cur.error("« ( » attendu", cur.pos));
    }
    std::vector<ShellArg> args;
    auto listed = parse_list(cur, ')', "Parenthèse non fermée : « ) » attendu", "« , » ou « ) » attendu",
                             [&]() -> Result<void> {
                                 // parse_list has skipped the blanks, so this is where the
                                 // argument itself begins, counted from the start of the outer
                                 // text.
                                 const std::size_t at = cur.base + cur.pos;
                                 auto value = parse_value(cur);
                                 if (!value) {
                                     return std::unexpected(std::move(value.error()));
                                 }
                                 args.push_back({std::move(*value), at});
                                 return {};
                             });
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    return args;
}

// The cursor stands after the name. The arguments are read in full before the name is looked up,
// so a syntax error among them is reported ahead of an unknown constructor. `name_position`
// already includes the cursor's base.
std::expected<ShellValue, ShellSyntaxError> parse_constructor(ShellCursor& cursor, std::string_view name,
                                                              std::size_t name_position) {
    auto args = parse_call_args(cursor);
    if (!args) {
        return std::unexpected(std::move(args.error()));
    }
    auto built = build_constructor(name, name_position, *args);
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    return ShellValue{std::move(*built)};
}

// Reads one value and leaves what follows it, blanks included, to the caller. The first character
// decides the reader; whatever is left must be a word: a constant, a constructor call, or one of
// these after `new`.
std::expected<ShellValue, ShellSyntaxError> parse_value(ShellCursor& cur) {
    if (auto skipped = skip_blanks_and_comments(cur); !skipped) {
        return std::unexpected(skipped.error());
    }
    if (cur.at_end()) {
        return std::unexpected(cur.error("Valeur attendue", cur.pos));
    }
    const char c = cur.peek();
    if (c == '"' || c == '\'') {
        auto s = parse_string_literal(cur);
        if (!s) {
            return std::unexpected(std::move(s.error()));
        }
        return ShellValue{std::move(*s)};
    }
    // Comments were skipped above, so a slash here can only open a regular expression.
    if (c == '/') {
        return parse_regex_literal(cur);
    }
    if (c == '[') {
        return parse_array(cur);
    }
    if (c == '{') {
        return parse_document(cur);
    }
    if (c == '+' || c == '-' || c == '.' || is_digit(c)) {
        return parse_number(cur);
    }
    const std::size_t word_at = cur.pos;
    const auto word = parse_identifier(cur);
    if (!word) {
        return std::unexpected(cur.error("Valeur attendue", cur.pos));
    }
    // The two numeric words are handled here when unsigned; -Infinity starts with a sign and goes
    // through parse_number.
    if (*word == "NaN") {
        return ShellValue{std::numeric_limits<double>::quiet_NaN()};
    }
    if (*word == "Infinity") {
        return ShellValue{std::numeric_limits<double>::infinity()};
    }
    if (*word == "true" || *word == "false") {
        return ShellValue{*word == "true"};
    }
    if (*word == "null") {
        return ShellValue{ShellNull{}};
    }
    if (*word == "undefined") {
        bson_value_t v{};
        v.value_type = BSON_TYPE_UNDEFINED;
        return ShellValue{BsonValue(v)};
    }
    if (auto skipped = skip_blanks_and_comments(cur); !skipped) {
        return std::unexpected(skipped.error());
    }
    // The word only has to be followed by a constructor: new Date(0) and Date(0) take the same
    // path and give the same value.
    if (*word == "new") {
        const std::size_t name_at = cur.pos;
        const auto name = parse_identifier(cur);
        if (!name) {
            return std::unexpected(cur.error("Constructeur attendu après « new »", cur.pos));
        }
        // The base is added because errors raised while building the value are made without the
        // cursor.
        return parse_constructor(cur, *name, cur.base + name_at);
    }
    if (cur.peek() == '(') {
        return parse_constructor(cur, *word, cur.base + word_at);
    }
    return std::unexpected(cur.error(fmt::format("Valeur inconnue : {}", *word), word_at));
}

// Turns a parsed tree into one BSON value. libbson appends only into a document, so the value goes
// under a field v of a temporary one and is taken out again. A value that is already BSON is
// returned directly.
std::expected<BsonValue, ShellSyntaxError> ext_json_to_bson(const ShellValue& value) {
    if (const auto* b = std::get_if<BsonValue>(&value.v)) {
        return *b;
    }
    BsonDoc holder;
    // Only documents record where they began; an error on another kind of value is reported at
    // position 0.
    const std::size_t where =
        std::holds_alternative<ShellDocument>(value.v) ? std::get<ShellDocument>(value.v).position : 0;
    if (auto r = append_shell_value(holder.raw(), "v", value, where); !r) {
        return std::unexpected(std::move(r.error()));
    }
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, &holder.get(), "v")) {
        return std::unexpected(Err{"Valeur attendue", where});
    }
    return BsonValue(*bson_iter_value(&iter));
}

std::expected<BsonValue, ShellSyntaxError> parse_shell_value(std::string_view text) {
    ShellCursor cur{text, 0, 0};
    auto value = parse_value(cur);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if (auto skipped = skip_blanks_and_comments(cur); !skipped) {
        return std::unexpected(skipped.error());
    }
    // The text must hold a single value: "{a: 1} x" is refused, while blanks and comments after
    // the value are fine.
    if (!cur.at_end()) {
        return std::unexpected(cur.error("Texte inattendu après la valeur", cur.pos));
    }
    return ext_json_to_bson(*value);
}

std::expected<BsonDoc, ShellSyntaxError> parse_shell_document(std::string_view text) {
    ShellCursor cur{text, 0, 0};
    if (auto skipped = skip_blanks_and_comments(cur); !skipped) {
        return std::unexpected(skipped.error());
    }
    // Text with nothing but blanks and comments means an empty document, not an error.
    if (cur.at_end()) {
        return BsonDoc{};
    }
    // The first character after the leading blanks (comments are not blanks here).
    const std::size_t first = skip_white_space(text, 0);
    // Parses from the start of the text, not from the cursor, so error positions refer to what the
    // caller passed in.
    auto value = parse_shell_value(text);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // The check is made on the finished BSON because braces are not enough: {$oid: "..."} is
    // written as a document but yields an ObjectId.
    if (value->type() != BSON_TYPE_DOCUMENT) {
        return std::unexpected(Err{"Document attendu : { … }", first});
    }
    return value->as_doc();
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, which puts the leap day at its very end; January and
    // February therefore belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // The calendar repeats every 400 years. The correction by 399 makes the division round down
    // for negative years too.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0 for 1 March; January is month 10 and 1 January is day
    // 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A cycle has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the cycle is 4 and the day in it 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Reads exactly `n` digits.
bool digits(std::string_view t, std::size_t& p, std::size_t n, int& out) {
    // On failure p stays where it was, but `out` may hold part of the number.
    if (t.size() < p + n) {
        return false;
    }
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!is_digit(t[p + k])) {
            return false;
        }
        out = out * 10 + (t[p + k] - '0');
    }
    p += n;
    return true;
}

}  // namespace

// Reads a date with an optional time and zone, from left to right, p marking what has been used.
// The separator sets how strict the rest is: after a lower case t both seconds and a zone are
// required, while T and a space accept shorter forms. A missing zone means UTC. Text that fits no
// form gives nothing.
std::optional<std::int64_t> parse_iso_date(std::string_view input) {
    std::string_view t = trim_blanks(input);
    std::size_t p = 0;
    // Year: four digits or more.
    std::size_t year_end = 0;
    while (year_end < t.size() && is_digit(t[year_end])) {
        ++year_end;
    }
    // More than nine digits could overflow the int that `digits` fills.
    if (year_end < 4 || year_end > 9) {
        return std::nullopt;
    }
    int year = 0;
    if (!digits(t, p, year_end, year)) {
        return std::nullopt;
    }
    int month = 0;
    int day = 0;
    // The conditions must run in this order: each one moves p for the next, and the length is
    // checked before t[p++] is read.
    if (p >= t.size() || t[p++] != '-' || !digits(t, p, 2, month) || p >= t.size() || t[p++] != '-' ||
        !digits(t, p, 2, day)) {
        return std::nullopt;
    }
    static constexpr std::array<int, 12> month_days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked first because it indexes the table. February gains a day in a leap
    // year, so 2024-02-29 passes and 2023-02-29 does not.
    if (month < 1 || month > 12 || day < 1 ||
        day > month_days[static_cast<std::size_t>(month - 1)] + (month == 2 && leap(year) ? 1 : 0)) {
        return std::nullopt;
    }
    std::int64_t millis =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400000;
    // A date alone is midnight UTC.
    if (p == t.size()) {
        return millis;
    }
    const char sep = t[p++];
    if (sep != 'T' && sep != 't' && sep != ' ') {
        return std::nullopt;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!digits(t, p, 2, hour) || p >= t.size() || t[p++] != ':' || !digits(t, p, 2, minute)) {
        return std::nullopt;
    }
    bool has_seconds = false;
    std::int64_t fraction_ms = 0;
    if (p < t.size() && t[p] == ':') {
        ++p;
        if (!digits(t, p, 2, second)) {
            return std::nullopt;
        }
        has_seconds = true;
        if (p < t.size() && t[p] == '.') {
            ++p;
            std::size_t count = 0;
            while (p < t.size() && is_digit(t[p])) {
                // Milliseconds are the finest unit kept: further digits are read but dropped, not
                // rounded, so .1239 gives 123. Fewer digits are scaled up below, so .5 gives 500.
                if (count < 3) {
                    fraction_ms = fraction_ms * 10 + (t[p] - '0');
                }
                ++count;
                ++p;
            }
            if (count == 0) {
                return std::nullopt;
            }
            for (std::size_t k = count; k < 3; ++k) {
                fraction_ms *= 10;
            }
        }
    }
    // Neither hour 24 nor a leap second written as 60 is accepted.
    if (hour > 23 || minute > 59 || second > 59 || (sep == 't' && !has_seconds)) {
        return std::nullopt;
    }
    std::int64_t offset_minutes = 0;
    const std::string_view zone = t.substr(p);
    if (zone.empty()) {
        if (sep == 't') {
            return std::nullopt;
        }
    } else if (zone == "Z" || (zone == "z" && has_seconds)) {
        // UTC
    } else if (zone[0] == '+' || zone[0] == '-') {
        // A numeric offset: "+HH:MM" anywhere, "+HH" and "+HHMM" outside the RFC 3339 form.
        std::size_t q = 1;
        int oh = 0;
        int om = 0;
        if (!digits(zone, q, 2, oh)) {
            return std::nullopt;
        }
        bool colon = false;
        // The minutes may be absent, so +02 means two hours exactly. Once a colon is there, two
        // digits must follow it.
        if (q < zone.size()) {
            if (zone[q] == ':') {
                colon = true;
                ++q;
            }
            if (!digits(zone, q, 2, om)) {
                return std::nullopt;
            }
        }
        if (q != zone.size() || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // After a lower case t the offset must be +HH:MM; after a space any of the offset forms
        // will do, provided the time has seconds.
        if ((sep == 't' && !(colon && has_seconds)) || (sep == ' ' && !has_seconds)) {
            return std::nullopt;
        }
        offset_minutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    if (sep == 't' && zone.empty()) {
        return std::nullopt;
    }
    // The offset is subtracted to get back to UTC: 03:04+02:00 is 184 - 120 = 64 minutes after
    // midnight, which is 01:04 UTC. An early local time can thus fall on the previous day.
    millis +=
        ((static_cast<std::int64_t>(hour) * 60 + minute - offset_minutes) * 60 + second) * 1000 + fraction_ms;
    return millis;
}

}  // namespace ql::engine::nosql::mongo
