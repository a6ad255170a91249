/*
 * Moves Redis keys between a server and text in JSON, JSON Lines or CSV. For export, a reader
 * thread fetches types, expiries and first pages in batches, the calling thread completes long
 * values, and each key becomes a record handed to a sink, followed by the closing text. For
 * import, the text is parsed into records that can fail one by one, and each good record is
 * written in its own watched transaction. The JSON tree builders read back what the text writers
 * produce, so both forms agree. The JSON readers are templates that copy from a const value and
 * move out of one the caller gives up.
 */
#include "engine/nosql/redis/transfer.hpp"

#include <fmt/format.h>

#include <array>
#include <thread>
#include <mutex>
#include <deque>
#include <condition_variable>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/marks.hpp"
#include "base/text.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/cli.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/nosql/redis/edits.hpp"
#include "engine/nosql/redis/json_reader.hpp"
#include "engine/files/csv.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

namespace {

// A character's index is its six-bit value: the encoder indexes this text and the decoder searches
// it.
constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Messages quote at most this much of a record.
constexpr std::size_t QUOTE_BYTES = 120;
// Page size for redis_read_export and for the pages that follow an export's short first page.
constexpr std::uint64_t EXPORT_PAGE = 10000;
// The export reads this many keys per round trip, and a first page this long of each.
constexpr std::size_t EXPORT_BATCH = 1000;
constexpr std::uint64_t BATCH_PAGE = 100;

// An indent of -1 gives one line. The replace handler turns invalid UTF-8 into the replacement
// character, where the default handler would throw; messages rely on this when they quote cut
// text.
std::string compact(const JsonValue& value) {
    return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

// The compact text of `value` until it passes `room` bytes. Every level writes at least
// one byte, so however deep the value, the recursion is no deeper than `room`.
bool write_prefix(std::string& out, const JsonValue& value, std::size_t room) {
    // Lets a caller append a name or a comma without checking the length itself: the next nested
    // call notices the overrun and stops the walk.
    if (out.size() > room) {
        return false;
    }
    // Takes one byte more than the room left, so that a cut string still pushes `out` past the
    // limit and is seen as cut. With room 120 and 100 bytes written, 21 bytes are taken. A
    // character split by the cut is replaced by compact.
    const auto text = [&](std::string_view t) {
        out += compact(JsonValue(std::string(t.substr(0, room - std::min(room, out.size()) + 1))));
    };
    if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const JsonValue& item : value) {
            // std::exchange returns the old flag and clears it, so the separator comes before each
            // element except the first.
            if (!std::exchange(first, false)) {
                out += ',';
            }
            if (!write_prefix(out, item, room)) {
                return false;
            }
        }
        out += ']';
    } else if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!std::exchange(first, false)) {
                out += ',';
            }
            text(name);
            out += ':';
            if (!write_prefix(out, member, room)) {
                return false;
            }
        }
        out += '}';
    } else if (value.is_string()) {
        text(value.get_ref<const std::string&>());
    } else {
        out += compact(value);
    }
    return out.size() <= room;
}

// A JSON value as a message quotes it: compact, and only its beginning when it is long.
std::string quoted_json(const JsonValue& value) {
    std::string out;
    // The result is ignored because an overlong `out` already carries the information:
    // quoted_prefix gets the same limit and more text than it allows.
    write_prefix(out, value, QUOTE_BYTES);
    return base::quoted_prefix(out, QUOTE_BYTES);
}

// The compact JSON of a value's form (defined with the record writer below).
std::string value_text(const RedisValue& value);

// The CSV cells of one record, as render_redis_export writes them.
std::array<std::string, 4> csv_cells(const KeyDump& record) {
    // String values are written as displayed bytes and the other types as compact JSON. csv_record
    // makes the same split when it reads the value column, so the two must change together.
    return {display_bytes(record.key), redis_type_name(record.type),
            record.ttl ? std::to_string(*record.ttl) : std::string(base::NULL_MARK),
            std::holds_alternative<StringValue>(record.value)
                ? display_bytes(std::get<StringValue>(record.value).bytes)
                : value_text(record.value)};
}

// Indexed by the variant's alternative, so the names must stay in the order of RedisValue's
// alternatives. It still works after the contents were moved out, since a move leaves the
// alternative in place.
std::string type_name_of(const RedisValue& value) {
    static constexpr std::string_view names[] = {"string", "list", "set", "zset", "hash", "stream"};
    return std::string(names[value.index()]);
}

// JSON has no infinity, so such a score is written as text. score_of accepts a string as well as a
// number, which lets it come back.
JsonValue score_to_json(double score) {
    if (std::isfinite(score)) {
        return JsonValue(score);
    }
    return JsonValue(format_float(score));
}

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
    return read_json(text);
}

// The conversions below take the value either as it is (const) or to be given up: from a
// value the caller gives up, strings are moved out rather than copied, so a large value
// read from a file is held once, not twice.
template <typename J>
constexpr bool gives_up = !std::is_const_v<std::remove_reference_t<J>>;

// Copies from a const value. Otherwise the string is moved out and the JSON node stays a string
// with unspecified content, so its text must not be read again.
template <typename J>
std::string take_string(J& value) {
    if constexpr (gives_up<J&>) {
        return std::move(value.template get_ref<std::string&>());
    } else {
        return value.template get<std::string>();
    }
}

// Accepts a string, a boolean as "true" or "false", a number as its compact text (12 gives "12"),
// and the {"$base64": ...} form that append_bytes writes for binary data. Null, arrays and other
// objects are refused with a quoted excerpt.
template <typename J>
std::expected<std::string, std::string> bytes_from(J& value) {
    if (value.is_boolean()) {
        return std::string(value.template get<bool>() ? "true" : "false");
    }
    if (value.is_number()) {
        return compact(value);
    }
    if (value.is_string()) {
        return take_string(value);
    }
    // The marker must be the only member: an object with anything beside it is not taken as bytes
    // and ends in the error below.
    if (value.is_object() && value.size() == 1 && value.contains("$base64")) {
        auto& text = value["$base64"];
        if (!text.is_string()) {
            return std::unexpected(std::string("$base64 : chaîne attendue"));
        }
        auto bytes = base64_decode(text.template get_ref<const std::string&>());
        if (!bytes) {
            return std::unexpected(fmt::format("$base64 invalide : {}", bytes.error()));
        }
        if constexpr (gives_up<J&>) {
            text = nullptr;  // the encoded text is not needed any more
        }
        return std::move(*bytes);
    }
    return std::unexpected(fmt::format("chaîne attendue, trouvé {}", quoted_json(value)));
}

// Reads both forms that append_pairs writes: {"a":"1"} and [["a","1"]] give the same pair. The
// array form can carry binary or repeated field names; an object's names are taken literally, so
// {"$base64":"YQ=="} given as a hash is one field with that name.
template <typename J>
std::expected<BytePairs, std::string> pairs_from(J& value) {
    BytePairs pairs;
    if (value.is_array()) {
        pairs.reserve(value.size());
        for (auto& item : value) {
            // Exactly two elements are required, so item[0] and item[1] below are in range.
            if (!item.is_array() || item.size() != 2) {
                return std::unexpected(std::string("paire [champ, valeur] attendue"));
            }
            auto field = bytes_from(item[0]);
            if (!field) {
                return std::unexpected(std::move(field.error()));
            }
            auto v = bytes_from(item[1]);
            if (!v) {
                return std::unexpected(std::move(v.error()));
            }
            pairs.emplace_back(std::move(*field), std::move(*v));
        }
        return pairs;
    }
    if (value.is_object()) {
        pairs.reserve(value.size());
        for (auto& [name, member] : value.items()) {
            auto v = bytes_from(member);
            if (!v) {
                return std::unexpected(std::move(v.error()));
            }
            // The name is copied, while the member's bytes can be moved when the value is given
            // up.
            pairs.emplace_back(name, std::move(*v));
        }
        return pairs;
    }
    return std::unexpected(fmt::format("objet attendu, trouvé {}", quoted_json(value)));
}

std::expected<double, std::string> score_of(const JsonValue& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        return parse_score(value.get_ref<const std::string&>());
    }
    return std::unexpected(fmt::format("score invalide : {}", quoted_json(value)));
}

// The JSON does not say which kind it holds, since a list and a set are both arrays; `type`
// decides how it is read. The first bad element refuses the whole value, so no partial value is
// returned.
template <typename J>
std::expected<RedisValue, std::string> value_from(const RedisType& type, J& value) {
    using K = RedisType::Kind;
    // The sense is inverted: a returned string is the refusal message, and no value means that the
    // input is an array.
    const auto need_array = [&]() -> std::optional<std::string> {
        if (value.is_array()) {
            return std::nullopt;
        }
        return fmt::format("tableau attendu pour le type {}", base::quoted_prefix(redis_type_name(type), QUOTE_BYTES));
    };
    const auto byte_items = [&]() -> std::expected<std::vector<std::string>, std::string> {
        if (auto refused = need_array()) {
            return std::unexpected(std::move(*refused));
        }
        std::vector<std::string> items;
        items.reserve(value.size());
        for (auto& item : value) {
            auto bytes = bytes_from(item);
            if (!bytes) {
                return std::unexpected(std::move(bytes.error()));
            }
            items.push_back(std::move(*bytes));
        }
        return items;
    };
    switch (type.kind) {
        case K::String: {
            auto bytes = bytes_from(value);
            if (!bytes) {
                return std::unexpected(std::move(bytes.error()));
            }
            return StringValue{std::move(*bytes)};
        }
        case K::List:
        case K::Set: {
            auto items = byte_items();
            if (!items) {
                return std::unexpected(std::move(items.error()));
            }
            // Lists and sets share the parsing and differ only in the wrapper. Repeats in a set
            // are kept here; SADD ignores them on the server.
            if (type.kind == K::List) {
                return ListValue{std::move(*items)};
            }
            return SetValue{std::move(*items)};
        }
        case K::ZSet: {
            if (auto refused = need_array()) {
                return std::unexpected(std::move(*refused));
            }
            ZSetValue zset;
            zset.members.reserve(value.size());
            for (auto& item : value) {
                // `member` keeps J's constness so that its bytes can be moved out, while `score`
                // is only read.
                J* member = nullptr;
                const J* score = nullptr;
                // The short form is [member, score], the reverse of the score-then-member order
                // that ZADD takes.
                if (item.is_array() && item.size() == 2) {
                    member = &item[0];
                    score = &item[1];
                } else if (item.is_object()) {
                    if (!item.contains("member")) {
                        return std::unexpected(std::string("membre manquant"));
                    }
                    if (!item.contains("score")) {
                        return std::unexpected(std::string("score manquant"));
                    }
                    member = &item["member"];
                    score = &item["score"];
                } else {
                    return std::unexpected(fmt::format("{{member, score}} attendu, trouvé {}", quoted_json(item)));
                }
                auto bytes = bytes_from(*member);
                if (!bytes) {
                    return std::unexpected(std::move(bytes.error()));
                }
                auto number = score_of(*score);
                if (!number) {
                    return std::unexpected(std::move(number.error()));
                }
                zset.members.emplace_back(std::move(*bytes), *number);
            }
            return zset;
        }
        case K::Hash: {
            auto pairs = pairs_from(value);
            if (!pairs) {
                return std::unexpected(std::move(pairs.error()));
            }
            return HashValue{std::move(*pairs)};
        }
        case K::Stream: {
            if (auto refused = need_array()) {
                return std::unexpected(std::move(*refused));
            }
            StreamValue stream;
            stream.entries.reserve(value.size());
            for (auto& item : value) {
                // The contains test must come before item["id"]: with an absent name, operator[]
                // is undefined on a const value and inserts a null on a mutable one.
                if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) {
                    return std::unexpected(std::string("id d'entrée manquant"));
                }
                if (!item.contains("fields")) {
                    return std::unexpected(std::string("champs manquants"));
                }
                auto fields = pairs_from(item["fields"]);
                if (!fields) {
                    return std::unexpected(std::move(fields.error()));
                }
                // Only the id's being a string was checked above; its format is not looked at
                // here.
                stream.entries.emplace_back(item["id"].template get<std::string>(), std::move(*fields));
            }
            return stream;
        }
        case K::Other:
            break;
    }
    return std::unexpected(fmt::format("Type non pris en charge : {}", base::quoted_prefix(redis_type_name(type), QUOTE_BYTES)));
}

// Checks the members in a fixed order and reports the first problem. The type must be known before
// the value is converted. Unknown members are ignored.
template <typename J>
ParsedRecord key_dump_from(J& value) {
    if (!value.is_object() || !value.contains("key")) {
        return std::unexpected(std::string("champ « key » manquant"));
    }
    KeyDump dump;
    auto key = bytes_from(value["key"]);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    dump.key = std::move(*key);
    if (!value.contains("type") || !value["type"].is_string()) {
        return std::unexpected(std::string("champ « type » manquant"));
    }
    dump.type = parse_redis_type(value["type"].template get_ref<const std::string&>());
    // A missing ttl and a null one both mean no expiry. Zero and negative numbers pass here and
    // are refused later by redis_write_keys.
    if (value.contains("ttl") && !value["ttl"].is_null()) {
        const auto& ttl = value["ttl"];
        // The library tells unsigned from signed integers, so both are handled.
        // 9223372036854775808 is unsigned but over the int64 limit; it fails this test, is
        // excluded from the next branch and ends as an error, as does a fraction such as 1.5.
        if (ttl.is_number_unsigned() &&
            ttl.template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            dump.ttl = static_cast<std::int64_t>(ttl.template get<std::uint64_t>());
        } else if (ttl.is_number_integer() && !ttl.is_number_unsigned()) {
            dump.ttl = ttl.template get<std::int64_t>();
        } else {
            return std::unexpected(std::string("ttl : entier attendu"));
        }
    }
    if (!value.contains("value")) {
        return std::unexpected(std::string("champ « value » manquant"));
    }
    auto converted = value_from(dump.type, value["value"]);
    if (!converted) {
        return std::unexpected(std::move(converted.error()));
    }
    dump.value = std::move(*converted);
    return dump;
}

// Columns are found by header name, so their order is free and extra columns are ignored. The key,
// type, ttl and value columns must all be present, though the ttl cell may be blank.
ParsedRecord csv_record(const std::vector<std::string>& header, const std::vector<std::string>& row) {
    // Returns a view into `row`, valid only while the row is unchanged. The first matching header
    // wins; a row too short to reach that column gives the same error as a missing column.
    const auto cell = [&](std::string_view name) -> std::expected<std::string_view, std::string> {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (ascii_equal_ci(sql::scan::trim_white_space(header[i]), name)) {
                if (i < row.size()) {
                    return std::string_view(row[i]);
                }
                break;
            }
        }
        return std::unexpected(fmt::format("colonne « {} » manquante", name));
    };
    KeyDump dump;
    auto key = cell("key");
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    auto key_bytes = parse_bytes_input(*key);
    if (!key_bytes) {
        return std::unexpected(std::move(key_bytes.error()));
    }
    dump.key = std::move(*key_bytes);
    auto type = cell("type");
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    // The type and ttl are trimmed, but the key and value are not, since blanks there can be data.
    dump.type = parse_redis_type(sql::scan::trim_white_space(*type));
    auto ttl = cell("ttl");
    if (!ttl) {
        return std::unexpected(std::move(ttl.error()));
    }
    const std::string_view ttl_text = sql::scan::trim_white_space(*ttl);
    if (!ttl_text.empty()) {
        std::int64_t seconds = 0;
        const auto [end, error] = std::from_chars(ttl_text.data(), ttl_text.data() + ttl_text.size(), seconds);
        // Parsing must consume the whole cell: for "60s" from_chars stops after 60 without an
        // error, and only the end test refuses it.
        if (error != std::errc() || end != ttl_text.data() + ttl_text.size()) {
            return std::unexpected(fmt::format("ttl invalide : {}", base::quoted_prefix(ttl_text, QUOTE_BYTES)));
        }
        dump.ttl = seconds;
    }
    auto value = cell("value");
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // A string's cell is read as byte input, not as JSON, so a cell holding 123 or {"a":1} needs
    // no JSON quoting.
    if (dump.type.kind == RedisType::Kind::String) {
        auto bytes = parse_bytes_input(*value);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        dump.value = StringValue{std::move(*bytes)};
        return dump;
    }
    auto json = parse_json(*value);
    if (!json) {
        return std::unexpected(fmt::format("valeur JSON invalide : {}", json.error()));
    }
    // `json` is a local mutable value, so value_from moves its strings into the record instead of
    // copying them.
    auto converted = value_from(dump.type, *json);
    if (!converted) {
        return std::unexpected(std::move(converted.error()));
    }
    dump.value = std::move(*converted);
    return dump;
}

// Moves the elements behind those already in `into`, which keeps page order. `from` keeps its
// length but its elements are moved-from.
template <typename Items>
void append_items(Items& into, Items&& from) {
    into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// Each three bytes form a 24-bit number that is cut into four six-bit indexes. The reserved size
// is exact: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, padding included.
std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The cast to unsigned char comes first because char may be signed: a byte such as 0xFF
        // would otherwise widen with its upper bits set and spoil the other two bytes.
        const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += BASE64_ALPHABET[(n >> 18) & 63];
        out += BASE64_ALPHABET[(n >> 12) & 63];
        out += BASE64_ALPHABET[(n >> 6) & 63];
        out += BASE64_ALPHABET[n & 63];
    }
    // One or two bytes are left, placed as if zeros followed. The single byte "a" (0x61) gives
    // indexes 24 and 16, so "YQ" and two padding signs.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) {
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += BASE64_ALPHABET[(n >> 18) & 63];
        out += BASE64_ALPHABET[(n >> 12) & 63];
        out += rest == 2 ? BASE64_ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict form: padding is required and blanks or line breaks are refused. The length test also
// keeps text[i + j] in range for each group. Empty text gives empty bytes.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::unexpected(fmt::format("longueur {} non multiple de 4", text.size()));
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t n = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding only in the last group's last two places, and nothing after it.
            if (c == '=' && i + 4 == text.size() && j >= 2 && (j == 3 || text[i + 3] == '=')) {
                ++padding;
                // Padding still shifts in six zero bits, so the real bits keep their place. For
                // "YQ==" n ends as 0x610000: the top byte is "a", and the two padding signs drop
                // the other two bytes.
                n <<= 6;
                continue;
            }
            const std::size_t v = BASE64_ALPHABET.find(c);
            // A misplaced '=' is caught here too: once it fails the padding test above it is
            // looked up like any character, and the alphabet does not contain it.
            if (v == std::string_view::npos || c == '\0') {
                return std::unexpected(fmt::format("caractère inattendu à la position {}", i + j));
            }
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out += static_cast<char>((n >> 16) & 0xFF);
        if (padding < 2) {
            out += static_cast<char>((n >> 8) & 0xFF);
        }
        if (padding < 1) {
            out += static_cast<char>(n & 0xFF);
        }
    }
    return out;
}

namespace {

// The records' JSON is written straight to text, the library's value never built: a
// large export spends its time on the keys, not on building and printing trees. The
// library's values (redis_value_to_json and the others) are read back from this text.

void append_json_string(std::string& out, std::string_view text) {
    // Room for the text and what usually closes its record: a large text is then copied
    // once, not copied again by the growth that its closing quote would set off.
    out.reserve(out.size() + text.size() + 16);
    out += '"';
    // Start of the run not yet copied. Ordinary bytes are appended a run at a time and only the
    // escaped ones singly. Bytes from 0x80 up pass unchanged, so the text must be valid UTF-8 for
    // the JSON to be valid.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\u{:04x}", static_cast<unsigned>(c)); break;
        }
    }
    out.append(text.substr(plain));
    out += '"';
}

// Valid UTF-8 becomes a plain JSON string and anything else the marked object: the byte 0xFF gives
// {"$base64":"/w=="}. A plain string never takes the object form, so bytes_from can tell the two
// apart.
void append_bytes(std::string& out, std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) {
        append_json_string(out, bytes);
        return;
    }
    const std::string encoded = base64_encode(bytes);
    out.reserve(out.size() + encoded.size() + 32);
    out += R"({"$base64":")";
    out += encoded;
    out += "\"}";
}

void append_pairs(std::string& out, const BytePairs& pairs) {
    // An object is used only when each field name is valid UTF-8 and occurs once; otherwise a name
    // could not be written or a repeat would be lost on reading. Fields a=1 and a=2 give
    // [["a","1"],["a","2"]], and no fields give {}. The set holds views into `pairs`, which does
    // not change here.
    std::unordered_set<std::string_view> seen;
    seen.reserve(pairs.size());
    const bool as_object = std::ranges::all_of(pairs, [&seen](const auto& pair) {
        return base::is_valid_utf8(pair.first) && seen.insert(pair.first).second;
    });
    out += as_object ? '{' : '[';
    bool first = true;
    for (const auto& [field, value] : pairs) {
        if (!std::exchange(first, false)) {
            out += ',';
        }
        if (as_object) {
            append_json_string(out, field);
            out += ':';
        } else {
            out += '[';
            append_bytes(out, field);
            out += ',';
        }
        append_bytes(out, value);
        if (!as_object) {
            out += ']';
        }
    }
    out += as_object ? '}' : ']';
}

// Writes the shape that value_from expects for the same type. The kind itself is not written, so
// the reader must get it from the record's type member.
void append_value(std::string& out, const RedisValue& value) {
    const auto list = [&out](const auto& items, auto&& one) {
        out += '[';
        bool first = true;
        for (const auto& item : items) {
            if (!std::exchange(first, false)) {
                out += ',';
            }
            one(item);
        }
        out += ']';
    };
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, StringValue>) {
                append_bytes(out, v.bytes);
            } else if constexpr (std::is_same_v<V, ListValue>) {
                list(v.items, [&out](const std::string& item) { append_bytes(out, item); });
            } else if constexpr (std::is_same_v<V, SetValue>) {
                list(v.members, [&out](const std::string& member) { append_bytes(out, member); });
            } else if constexpr (std::is_same_v<V, ZSetValue>) {
                list(v.members, [&out](const auto& scored) {
                    out += R"({"member":)";
                    append_bytes(out, scored.first);
                    out += R"(,"score":)";
                    // Goes through score_to_json so that an infinite score comes out as a quoted
                    // string rather than as null.
                    out += compact(score_to_json(scored.second));
                    out += '}';
                });
            } else if constexpr (std::is_same_v<V, HashValue>) {
                append_pairs(out, v.fields);
            } else {
                list(v.entries, [&out](const StreamEntry& entry) {
                    out += R"({"id":)";
                    append_json_string(out, entry.first);
                    out += R"(,"fields":)";
                    append_pairs(out, entry.second);
                    out += '}';
                });
            }
        },
        value);
}

// The four members are always present and in this order; a key without expiry gets a null ttl.
// This text is the base of the JSON, JSON Lines and tree forms alike.
void append_record(std::string& out, const KeyDump& dump) {
    out += R"({"key":)";
    append_bytes(out, dump.key);
    out += R"(,"type":)";
    append_json_string(out, redis_type_name(dump.type));
    out += R"(,"ttl":)";
    out += dump.ttl ? std::to_string(*dump.ttl) : std::string("null");
    out += R"(,"value":)";
    append_value(out, dump.value);
    out += '}';
}

// Compact JSON laid out as the library's two-space indent lays it out: every member and
// element on its own line, one space after a colon, empty containers as they are.
void append_indented(std::string& out, std::string_view json, std::size_t level) {
    // `level` is the depth at which the text starts; the first line gets no indent here. At level
    // 1, {"a":1} puts the member behind four spaces and the closing brace behind two. The input
    // must be well-formed compact JSON, since brackets are counted but not matched.
    const auto new_line = [&out](std::size_t depth) {
        out += '\n';
        out.append(2 * depth, ' ');
    };
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            out += c;
            // The character after a backslash is copied unexamined; otherwise the quote in \"
            // would end the string and later commas or braces in the text would be laid out as
            // structure.
            if (c == '\\') {
                out += json[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                out += c;
                break;
            case '{':
            case '[':
                out += c;
                // An empty container is copied whole and the level left alone, so no line break
                // falls between its brackets.
                if (i + 1 < json.size() && (json[i + 1] == '}' || json[i + 1] == ']')) {
                    out += json[++i];
                } else {
                    new_line(++level);
                }
                break;
            case '}':
            case ']':
                new_line(--level);
                out += c;
                break;
            case ',':
                out += c;
                new_line(level);
                break;
            case ':':
                out += ": ";
                break;
            default:
                out += c;
                break;
        }
    }
}

}  // namespace

namespace {

std::string value_text(const RedisValue& value) {
    std::string text;
    append_value(text, value);
    return text;
}

}  // namespace

// value() relies on append_bytes writing valid JSON in either form; if reading it failed, value()
// would throw instead of returning an error.
JsonValue bytes_to_json(std::string_view bytes) {
    std::string text;
    append_bytes(text, bytes);
    return read_json(text).value();
}

// Despite the name, the result is an array of pairs when a field name is repeated or is not valid
// UTF-8, so callers must accept both shapes.
JsonValue pairs_to_json_object(const BytePairs& pairs) {
    std::string text;
    append_pairs(text, pairs);
    return read_json(text).value();
}

JsonValue redis_value_to_json(const RedisValue& value) {
    std::string text;
    append_value(text, value);
    return read_json(text).value();
}

JsonValue key_dump_to_json(const KeyDump& dump) {
    std::string text;
    append_record(text, dump);
    return read_json(text).value();
}

// Line breaks inside keys and values are written as escapes, so a record always takes exactly one
// line.
std::string key_dump_to_json_line(const KeyDump& dump) {
    std::string line;
    append_record(line, dump);
    line += '\n';
    return line;
}

// Builds the whole file in memory with the same pieces that a streamed export sends to its sink.
// With no record the end text alone must form a complete file, hence the separate path.
std::string render_redis_export(const std::vector<KeyDump>& records, TransferFormat format) {
    std::string text;
    if (records.empty()) {
        return redis_export_end(format, true);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        text += redis_export_record(records[i], format, i == 0);
    }
    text += redis_export_end(format, false);
    return text;
}

// The const argument selects the copying form of the templates, here and in the wrappers below, so
// the caller's value is left as it was.
std::expected<std::string, std::string> json_to_bytes(const JsonValue& value) {
    return bytes_from(value);
}

std::expected<double, std::string> score_from_json(const JsonValue& value) {
    return score_of(value);
}

std::expected<BytePairs, std::string> pairs_from_json(const JsonValue& value) {
    return pairs_from(value);
}

std::expected<RedisValue, std::string> redis_value_from_json(const RedisType& type, const JsonValue& value) {
    return value_from(type, value);
}

ParsedRecord parse_key_dump(const JsonValue& value) {
    return key_dump_from(value);
}

// An outer error means that the text as a whole cannot be read. An error inside the vector
// concerns one record and holds its place, so positions still match the order of the input.
std::expected<std::vector<ParsedRecord>, std::string> parse_redis_import(std::string_view text,
                                                                       TransferFormat format) {
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    // A loop, so that several byte order marks in a row are all removed; one left over would break
    // the JSON or become part of the first CSV header name.
    while (text.starts_with(BOM)) {
        text.remove_prefix(BOM.size());
    }
    std::vector<ParsedRecord> records;
    switch (format) {
        case TransferFormat::Json: {
            // The array is parsed as one value, so a single syntax error refuses the file. An
            // element that is valid JSON but not a valid record fails alone.
            auto json = parse_json(text);
            if (!json) {
                return std::unexpected(fmt::format("JSON invalide : {}", json.error()));
            }
            if (!json->is_array()) {
                return std::unexpected(std::string("JSON : tableau d'objets {key, type, ttl, value} attendu"));
            }
            records.reserve(json->size());
            for (JsonValue& element : *json) {
                records.push_back(key_dump_from(element));
                element = nullptr;  // what the record did not take goes now, not with the whole array
            }
            return records;
        }
        case TransferFormat::JsonLines: {
            std::size_t number = 0;
            while (!text.empty()) {
                ++number;
                const std::size_t nl = text.find('\n');
                std::string_view line = text.substr(0, nl);
                // Without a final newline the rest of the text is the last line, and npos must not
                // reach the addition.
                text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
                // Accepts files with CRLF line ends.
                if (line.ends_with('\r')) {
                    line.remove_suffix(1);
                }
                if (sql::scan::trim_white_space(line).empty()) {
                    continue;
                }
                auto json = parse_json(line);
                if (!json) {
                    records.emplace_back(
                        std::unexpected(fmt::format("ligne {} : JSON invalide : {}", number, json.error())));
                    continue;
                }
                records.push_back(key_dump_from(*json));
            }
            return records;
        }
        case TransferFormat::Csv: {
            // Record by record: a record past the reader's size limit is reported alone and
            // the records after it are read.
            files::CsvReader reader(files::text_source(text), false);
            auto header = reader.read_header();
            if (!header) {
                // Without a header no column can be found, so this ends the import, as does a
                // reader error further down. Only an oversized record is skipped.
                return std::unexpected(std::move(header.error()));
            }
            std::vector<std::string> row;
            while (true) {
                auto got = reader.next_row_or_skip(row);
                if (!got) {
                    return std::unexpected(std::move(got.error()));
                }
                if (*got == files::CsvReader::Row::End) {
                    break;
                }
                if (*got == files::CsvReader::Row::TooLarge) {
                    records.emplace_back(std::unexpected(
                        fmt::format("ligne {} : enregistrement de plus de {} Mio, non lu",
                                    reader.record_line(), files::CSV_MAX_RECORD_BYTES >> 20U)));
                    continue;
                }
                records.push_back(csv_record(*header, row));
            }
            return records;
        }
    }
    return records;
}

namespace {

// Reads the pages that follow `page` into `value` (of `page`'s kind), then drops the
// members and fields that SCAN handed out twice (the first one stays).
std::expected<void, std::string> read_rest(const RedisHandlePtr& handle, std::uint8_t db, std::string_view key,
                                           RedisValue& value, const RedisValuePage& page, const std::stop_token& stop) {
    // The position of the next page is `next`, or `next_id` for the kinds that resume from an id;
    // both are passed each time and taken from the latest page.
    bool more = page.has_more;
    std::uint64_t next = page.next;
    std::optional<std::string> after = page.next_id;
    bool paged = false;
    while (more) {
        paged = true;
        auto following = redis_read_value(handle, db, key, next, EXPORT_PAGE, after, stop);
        if (!following) {
            return std::unexpected(std::move(following.error()));
        }
        // The pages are separate requests, so the key can be replaced by another type in between.
        // The check must precede std::get below, which would throw on a different alternative.
        if (following->value.index() != value.index()) {
            return std::unexpected(fmt::format("{} : la clé {} a changé de type", "Redis", display_bytes(key)));
        }
        std::visit(
            [&following](auto& into) {
                using V = std::decay_t<decltype(into)>;
                auto& from = std::get<V>(following->value);
                if constexpr (std::is_same_v<V, ListValue>) {
                    append_items(into.items, std::move(from.items));
                } else if constexpr (std::is_same_v<V, SetValue> || std::is_same_v<V, ZSetValue>) {
                    append_items(into.members, std::move(from.members));
                } else if constexpr (std::is_same_v<V, HashValue>) {
                    append_items(into.fields, std::move(from.fields));
                } else if constexpr (std::is_same_v<V, StreamValue>) {
                    append_items(into.entries, std::move(from.entries));
                }
            },
            value);
        // Taken after the items were moved out, which is sound because the visit moves only the
        // contents of `following->value`.
        more = following->has_more;
        next = following->next;
        after = following->next_id;
    }
    // A value that came whole in its first page has no repeats across pages, so the usual short
    // value avoids the cost of the pass below.
    if (!paged) {
        return {};
    }
    // SCAN may hand a member or field out twice across pages: the first one stays.
    if (auto* set = std::get_if<SetValue>(&value)) {
        std::unordered_set<std::string_view> seen;
        std::vector<std::string> kept;
        for (auto& member : set->members) {
            if (seen.insert(member).second) {
                kept.push_back(std::move(member));
            }
        }
        set->members = std::move(kept);
    } else if (auto* hash = std::get_if<HashValue>(&value)) {
        std::unordered_set<std::string> seen;
        BytePairs kept;
        for (auto& pair : hash->fields) {
            if (seen.insert(pair.first).second) {
                kept.push_back(std::move(pair));
            }
        }
        hash->fields = std::move(kept);
    }
    return {};
}

}  // namespace

// An empty optional means that the key is missing. Existence is asked first, so a missing key and
// an empty value are not confused.
std::expected<std::optional<RedisValue>, std::string> redis_read_export(const RedisHandlePtr& handle,
                                                                      std::uint8_t db, std::string_view key,
                                                                      std::stop_token stop) {
    auto info = redis_key_infos(handle, db, key, stop);
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    if (!*info) {
        return std::optional<RedisValue>();
    }
    auto page = redis_read_value(handle, db, key, 0, EXPORT_PAGE, std::nullopt, stop);
    if (!page) {
        return std::unexpected(std::move(page.error()));
    }
    // Only the value is moved out; read_rest still needs the page's continuation fields.
    RedisValue value = std::move(page->value);
    if (auto rest = read_rest(handle, db, key, value, *page, stop); !rest) {
        return std::unexpected(std::move(rest.error()));
    }
    return std::optional<RedisValue>(std::move(value));
}

// Returns true when an existing key was replaced and false when a new one was created. Refusals
// that need no server come first, then the commands are prepared, then one turn on the connection
// checks for the key and writes it.
std::expected<bool, std::string> redis_write_keys(const RedisHandlePtr& handle, std::uint8_t db,
                                                  std::string_view key, RedisValue value,
                                                  std::optional<std::int64_t> ttl, bool overwrite,
                                                  std::stop_token stop) {
    if (key.empty()) {
        return std::unexpected(std::string("nom de clé vide"));
    }
    // A key written without its expiry would outlive the record that said it was gone.
    if (ttl && *ttl <= 0) {
        return std::unexpected(fmt::format("ttl {} : la clé a déjà expiré, elle n'est pas écrite", *ttl));
    }
    // The value's bytes move into the commands: a large value is held once while it is sent.
    std::vector<RedisCommand> writes;
    // The visitor cannot return from the function, so it leaves its finding here. An empty string
    // never sets it, because Redis stores empty strings, unlike empty lists, sets or hashes.
    bool empty = false;
    std::visit(
        [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, StringValue>) {
                // Built word by word: a braced list would copy the value.
                RedisCommand set;
                set.reserve(3);
                set.emplace_back("SET");
                set.emplace_back(key);
                set.push_back(std::move(v.bytes));
                writes.push_back(std::move(set));
            } else if constexpr (std::is_same_v<V, ListValue>) {
                empty = v.items.empty();
                writes = chunked_item_commands("RPUSH", key, std::move(v.items), 1);
            } else if constexpr (std::is_same_v<V, SetValue>) {
                empty = v.members.empty();
                writes = chunked_item_commands("SADD", key, std::move(v.members), 1);
            } else if constexpr (std::is_same_v<V, ZSetValue>) {
                empty = v.members.empty();
                std::vector<std::string> words;
                words.reserve(v.members.size() * 2);
                for (auto& [member, score] : v.members) {
                    // ZADD takes the score before its member. The 2 passed below is the number of
                    // words in a pair, as it is for the field and value of HSET.
                    words.push_back(format_float(score));
                    words.push_back(std::move(member));
                }
                writes = chunked_item_commands("ZADD", key, std::move(words), 2);
            } else if constexpr (std::is_same_v<V, HashValue>) {
                empty = v.fields.empty();
                std::vector<std::string> words;
                words.reserve(v.fields.size() * 2);
                for (auto& [field, content] : v.fields) {
                    words.push_back(std::move(field));
                    words.push_back(std::move(content));
                }
                writes = chunked_item_commands("HSET", key, std::move(words), 2);
            } else {
                empty = v.entries.empty();
            }
        },
        value);
    // Checked before anything is sent: with overwrite on, an empty collection would otherwise
    // delete the existing key and put nothing in its place.
    if (empty) {
        return std::unexpected(
            fmt::format("valeur vide : un(e) {} vide n'existe pas en Redis", type_name_of(value)));
    }
    // A stream's commands are built outside the visitor because building them can fail, and the
    // error has to leave this function.
    if (const auto* stream = std::get_if<StreamValue>(&value)) {
        auto commands = stream_entry_commands(key, stream->entries);
        if (!commands) {
            return std::unexpected(std::move(commands.error()));
        }
        writes = std::move(*commands);
    }
    auto connection = redis_connection(handle, db, stop);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    const std::string owned_key(key);
    // WATCH, the existence check and the transaction in one turn of the shared connection:
    // a key created by someone else in between makes EXEC answer nil instead of merging.
    auto replies = connection->in_one_turn(
        stop, [&](resp::Connection& c) -> std::expected<std::vector<RedisReply>, resp::Error> {
            // WATCH goes ahead of EXISTS so that a change made right after the existence answer is
            // still noticed by EXEC.
            auto checked = c.pipeline({{"WATCH", owned_key}, {"EXISTS", owned_key}}, stop);
            if (!checked) {
                return checked;
            }
            const RedisReply& exists = (*checked)[1];
            // Nothing will be written, so the watch has to be lifted: left on a shared connection,
            // it could make an unrelated later transaction fail. Returning one reply instead of
            // two tells the code below that no transaction was run.
            if (exists.is_error() || (reply_as_i64(exists).value_or(0) > 0 && !overwrite)) {
                auto unwatched = c.command({"UNWATCH"}, stop);
                if (!unwatched) {
                    return std::unexpected(std::move(unwatched.error()));
                }
                return std::vector<RedisReply>{exists};
            }
            std::vector<RedisCommand> commands;
            commands.reserve(writes.size() + 2);
            // The old value goes first because RPUSH, SADD, ZADD, HSET and XADD add to an existing
            // key, or fail when it has another type. Inside the transaction, other clients do not
            // see the key missing.
            if (reply_as_i64(exists).value_or(0) > 0) {
                commands.push_back({"DEL", owned_key});
            }
            commands.insert(commands.end(), std::make_move_iterator(writes.begin()),
                            std::make_move_iterator(writes.end()));
            // EXPIRE must follow the writes, since it does nothing on a key that does not exist
            // yet.
            if (ttl) {
                commands.push_back({"EXPIRE", owned_key, std::to_string(*ttl)});
            }
            auto exec = c.transaction(commands, stop);
            if (!exec) {
                return std::unexpected(std::move(exec.error()));
            }
            return std::vector<RedisReply>{exists, std::move(*exec)};
        });
    if (!replies) {
        return std::unexpected(redis_error_message(handle->params, replies.error()));
    }
    const RedisReply& exists = replies->front();
    if (exists.is_error()) {
        return std::unexpected(fmt::format("Redis : {}", exists.text));
    }
    const bool existed = reply_as_i64(exists).value_or(0) > 0;
    // A failed EXISTS was dealt with above, so a single reply can only mean that the key exists
    // and overwriting was not asked for.
    if (replies->size() == 1) {
        return std::unexpected(fmt::format("la clé {} existe déjà", display_bytes(key)));
    }
    const RedisReply& exec = (*replies)[1];
    // EXEC answers nil when the watched key changed after WATCH; none of the queued commands has
    // then run.
    if (exec.kind == resp::Kind::Nil) {
        return std::unexpected(fmt::format(
            "la clé {} a été modifiée par un autre client pendant l'écriture : rien n'a été écrit", display_bytes(key)));
    }
    if (exec.is_error()) {
        return std::unexpected(fmt::format("Redis : {}", exec.text));
    }
    // Every command inside the transaction answers on its own: one refusal is a failure.
    for (const RedisReply& reply : exec.elements) {
        if (reply.is_error()) {
            return std::unexpected(fmt::format("Redis : {}", reply.text));
        }
    }
    return existed;
}

// Never overwrites: an existing key is an error. The flag from redis_write_keys is dropped, as
// success can only mean that the key was created.
std::expected<void, std::string> redis_write_key(const RedisHandlePtr& handle, std::uint8_t db,
                                                 std::string_view key, RedisValue value,
                                                 std::optional<std::int64_t> ttl, std::stop_token stop) {
    // The new-key dialog treats an expiry of zero or less as none.
    if (ttl && *ttl <= 0) {
        ttl.reset();
    }
    auto written = redis_write_keys(handle, db, key, std::move(value), ttl, false, std::move(stop));
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return {};
}

}  // namespace ql::engine::nosql::redis

namespace ql::engine::nosql::redis {

namespace {

// What the keys of one batch are, from their TYPE and TTL replies.
struct Listed {
    // Points into the caller's key list, which must stay alive and unchanged while batches are in
    // use.
    const std::string* key = nullptr;
    RedisType type;
    std::optional<std::int64_t> ttl;
};

// One batch as it came from the server: its keys that still exist, then for each the
// reply of its first page (and, for a stream, of XINFO GROUPS).
struct ReadBatch {
    std::size_t first = 0;  // the position of the batch's first key in the export
    std::vector<Listed> listed;
    // Not parallel to `listed`, because a stream takes two places: for a string, a stream and a
    // list the replies are at 0, at 1 and 2, and at 3. It has to be read with a running index.
    std::vector<RedisReply> replies;
};

// The export's reading, on a thread of its own: batches go into a queue of bounded length
// while the caller turns the ones before into records, so the server is never idle while
// the records are written.
class BatchReader {
public:
    // Reading starts as soon as the object is built. The caller's stop is forwarded into an own
    // stop source, so that the destructor can also interrupt the reading without touching the
    // caller's. `handle` and `keys` are held by reference and must outlive the reader.
    BatchReader(const RedisHandlePtr& handle, ManagedRedisConnection connection, const std::vector<std::string>& keys,
                std::stop_token stop)
        : handle_(handle), connection_(std::move(connection)), keys_(keys), outer_(std::move(stop)),
          forward_(outer_, [this] { stop_.request_stop(); }), thread_([this] { run(); }) {}
    // The running thread holds `this`, so the object cannot be copied.
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;
    // The flag frees a thread that waits for room in the queue, and the stop request one that is
    // busy on the network. The flag is set under the mutex so that the wake-up cannot be missed,
    // and the join comes last because the thread uses the members.
    ~BatchReader() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        stop_.request_stop();
        changed_.notify_all();
        thread_.join();
    }

    // The next batch; nothing after the last; a message when reading failed.
    std::expected<std::optional<ReadBatch>, std::string> next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
        // Queued batches are handed out before a failure is reported, so everything read before
        // the error still reaches the caller.
        if (!ready_.empty()) {
            ReadBatch batch = std::move(ready_.front());
            ready_.pop_front();
            // The reading thread waits on the same condition variable for a free place.
            changed_.notify_all();
            return std::optional<ReadBatch>(std::move(batch));
        }
        if (failure_) {
            return std::unexpected(*failure_);
        }
        return std::optional<ReadBatch>();
    }

private:
    // Longest length of the queue. One more batch can be held by the thread itself while it waits,
    // so up to three are in memory besides the one being written.
    static constexpr std::size_t AHEAD = 2;

    // The reading runs on a connection of its own, kept busy: the next batch's TYPE and
    // TTL go out right behind the current batch's page reads, before their replies are read.
    void run() {
        std::optional<std::string> failure;
        auto done = connection_.in_one_turn(
            stop_.get_token(), [&](resp::Connection& c) -> std::expected<std::vector<RedisReply>, resp::Error> {
                const auto token = stop_.get_token();
                // Kept after sending because receive takes the same command list.
                std::vector<RedisCommand> meta = meta_commands(0);
                if (auto sent = c.send(meta, token); !sent) {
                    return std::unexpected(std::move(sent.error()));
                }
                // With 2500 keys the order is: metadata of 0, pages of 0 with metadata of 1000,
                // pages of 1000 with metadata of 2000, pages of 2000 with an empty list. Replies
                // arrive in the order sent, so a batch's pages must be received before the
                // metadata behind them.
                for (std::size_t at = 0; at < keys_.size(); at += EXPORT_BATCH) {
                    auto facts = c.receive(meta, token);
                    if (!facts) {
                        return std::unexpected(std::move(facts.error()));
                    }
                    ReadBatch batch{at, {}, {}};
                    // Also fills batch.listed; the reads and that list are built together so that
                    // the replies can be matched later.
                    const std::vector<RedisCommand> reads = page_commands(at, *facts, batch);
                    if (auto sent = c.send(reads, token); !sent) {
                        return std::unexpected(std::move(sent.error()));
                    }
                    meta = meta_commands(at + EXPORT_BATCH);
                    if (auto sent = c.send(meta, token); !sent) {
                        return std::unexpected(std::move(sent.error()));
                    }
                    auto pages = c.receive(reads, token);
                    if (!pages) {
                        return std::unexpected(std::move(pages.error()));
                    }
                    batch.replies = std::move(*pages);
                    std::unique_lock lock(mutex_);
                    // Holds the reading back when the writer is slower. The network work above
                    // runs unlocked, so the caller can take batches meanwhile.
                    changed_.wait(lock, [&] { return ready_.size() < AHEAD || abandoned_; });
                    if (abandoned_) {
                        break;
                    }
                    ready_.push_back(std::move(batch));
                    changed_.notify_all();
                }
                // The last TYPE and TTL sent were for no key: nothing is in flight.
                return std::vector<RedisReply>{};
            });
        if (!done) {
            failure = redis_error_message(handle_->params, done.error());
        }
        // The failure and the finished flag are set under one lock: next() can then never see the
        // end of the reading without the message that belongs to it.
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
        finished_ = true;
        changed_.notify_all();
    }

    // TYPE and TTL of each key of the batch that starts at `at` (none past the end).
    std::vector<RedisCommand> meta_commands(std::size_t at) const {
        std::vector<RedisCommand> meta;
        const std::size_t end = std::min(keys_.size(), at + EXPORT_BATCH);
        for (std::size_t i = at; i < end; ++i) {
            meta.push_back({"TYPE", keys_[i]});
            meta.push_back({"TTL", keys_[i]});
        }
        return meta;
    }

    // The first-page reads of the batch's keys that still exist, which go into `batch`.
    std::vector<RedisCommand> page_commands(std::size_t at, const std::vector<RedisReply>& facts,
                                            ReadBatch& batch) const {
        std::vector<RedisCommand> reads;
        // Both replies of a pair must be present. Pair j belongs to key `at + j`, as meta_commands
        // sends them in that order.
        for (std::size_t j = 0; 2 * j + 1 < facts.size(); ++j) {
            const std::string& key = keys_[at + j];
            const auto type_text = reply_to_text(facts[2 * j]);
            const std::int64_t ttl = reply_as_i64(facts[2 * j + 1]).value_or(-1);
            if (!type_text || *type_text == "none" || ttl == -2) {
                continue;  // gone since it was listed
            }
            const RedisType type = parse_redis_type(base::utf8_lossy(*type_text));
            // A type outside the six known ones gets neither a read nor an entry, so the export
            // holds no record for that key.
            if (type.kind == RedisType::Kind::Other) {
                continue;
            }
            batch.listed.push_back(Listed{&key, type, ttl >= 0 ? std::optional<std::int64_t>(ttl) : std::nullopt});
            reads.push_back(value_page_command(type, key, 0, BATCH_PAGE, std::nullopt));
            // This second command follows the page read of the same key; the consumer of the batch
            // takes the two replies in this order. It serves to report consumer groups that the
            // file cannot hold.
            if (type.kind == RedisType::Kind::Stream) {
                reads.push_back({"XINFO", "GROUPS", key});
            }
        }
        return reads;
    }

    const RedisHandlePtr& handle_;
    ManagedRedisConnection connection_;
    const std::vector<std::string>& keys_;
    std::stop_token outer_;
    std::stop_source stop_;
    std::stop_callback<std::function<void()>> forward_;
    // Guards ready_, finished_, abandoned_ and failure_, the state shared by the two threads.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ReadBatch> ready_;
    bool finished_ = false;
    bool abandoned_ = false;
    std::optional<std::string> failure_;
    std::thread thread_;  // last: it starts once everything above is made
};

}  // namespace

namespace {

// The columns of a key file in CSV, header included when no key is written.
const std::array<records::Column, 4> CSV_COLUMNS = {
    records::Column{"key", "text", true, false}, records::Column{"type", "text", true, false},
    records::Column{"ttl", "text", true, false}, records::Column{"value", "text", true, false}};

// Frees what a value holds now. Assigning an empty value would keep the old buffer (a
// string moved over from a short one keeps its own); moving it out does not.
void release(RedisValue& value) {
    const RedisValue gone = std::move(value);
}

// A JSON array's record laid out, from its compact text.
std::string json_export_record(std::string_view compact, bool first) {
    // Each record after the first writes the comma that separates it from the one before, so no
    // record needs to know whether another follows. The closing bracket comes from
    // redis_export_end.
    std::string out = first ? "[\n  " : ",\n  ";
    out.reserve(compact.size() + compact.size() / 8 + 64);  // the layout's line breaks
    // Level 1 matches the two spaces already written, as the record sits inside the array.
    append_indented(out, compact, 1);
    return out;
}

std::string csv_export_record(const std::array<std::string, 4>& cells, bool first) {
    std::string out;
    std::size_t bytes = 0;
    for (const auto& cell : cells) {
        bytes += cell.size();
    }
    out.reserve(bytes + bytes / 8 + 128);  // quotes, separators, the header
    // The header travels with the first record, which is why an export without records must get it
    // from redis_export_end.
    if (first) {
        files::append_csv_header(out, CSV_COLUMNS);
    }
    // The cells must be in the order of CSV_COLUMNS: key, type, ttl, value.
    const std::array<std::string_view, 4> views = {cells[0], cells[1], cells[2], cells[3]};
    files::append_csv_row(out, CSV_COLUMNS, views, false);
    return out;
}

}  // namespace

// Records joined in order and followed by redis_export_end make a complete file. `first` must be
// true for exactly the first record, or the opening bracket or the CSV header is missing or
// repeated. JSON Lines has no framing and ignores it.
std::string redis_export_record(const KeyDump& dump, TransferFormat format, bool first) {
    switch (format) {
        case TransferFormat::Json: {
            std::string record;
            append_record(record, dump);
            return json_export_record(record, first);
        }
        case TransferFormat::JsonLines:
            return key_dump_to_json_line(dump);
        case TransferFormat::Csv:
            return csv_export_record(csv_cells(dump), first);
    }
    return {};
}

// `empty` says whether any record was written. For JSON it decides whether the array still has to
// be opened: "[]" alone, or only the closing bracket.
std::string redis_export_end(TransferFormat format, bool empty) {
    switch (format) {
        case TransferFormat::Json:
            return empty ? "[]\n" : "\n]\n";
        case TransferFormat::JsonLines:
            return {};
        case TransferFormat::Csv:
            if (!empty) {
                return {};
            }
            std::string header;
            files::append_csv_header(header, CSV_COLUMNS);
            return header;
    }
    return {};
}

// The sink gets one text per record and then the end text. When an error is returned, records may
// already have gone to the sink and no end text follows, so the caller has to treat that output as
// incomplete.
std::expected<RedisExportSummary, std::string> redis_export_keys_to(const RedisHandlePtr& handle, std::uint8_t db,
                                                                   const std::vector<std::string>& keys,
                                                                   TransferFormat format, const ExportSink& sink,
                                                                   const ExportProgress& progress,
                                                                   std::stop_token stop) {
    // The batches are read on a connection of the export's own: it keeps requests in flight
    // for its whole run, which the shared connection cannot lend.
    auto params = redis_client_for_db(handle->params, db);
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    // Carries the handle's setting over to the parameters of the separate connection.
    if (handle->plain_only) {
        params->prefer_tls = false;
    }
    RedisExportSummary summary;
    // The value is let go as soon as a text holds it: a large one is then held twice at most
    // while its record is made, not three times.
    const auto emit = [&](KeyDump dump) {
        // Based on the records written, not on the keys visited: if the first keys are skipped,
        // the opening text still goes out with the first real record.
        const bool first = summary.written == 0;
        std::string record;
        switch (format) {
            case TransferFormat::Json: {
                std::string compact;
                append_record(compact, dump);
                release(dump.value);
                record = json_export_record(compact, first);
                break;
            }
            case TransferFormat::JsonLines:
                record = key_dump_to_json_line(dump);
                break;
            case TransferFormat::Csv: {
                const auto cells = csv_cells(dump);
                release(dump.value);
                std::size_t bytes = 0;
                for (const auto& cell : cells) {
                    bytes += cell.size();
                }
                // The importer skips CSV records over this limit. The record is written all the
                // same and the loss is announced, since a CSV file remains useful for other
                // readers.
                if (bytes > files::CSV_MAX_RECORD_BYTES) {
                    summary.warnings.push_back(
                        fmt::format("la clé {} fait plus de {} Mio en CSV : sa ligne ne pourra pas être "
                                    "relue (JSON Lines la garde)",
                                    display_bytes(dump.key), files::CSV_MAX_RECORD_BYTES >> 20U));
                }
                record = csv_export_record(cells, first);
                break;
            }
        }
        sink(record);
        ++summary.written;
    };
    // One round trip for what every key of a batch is, one for the first page of every
    // value, on the reader's thread; a key that does not fit in its first page is read on
    // page by page here.
    BatchReader reader(handle, ManagedRedisConnection(std::move(*params)), keys, stop);
    while (true) {
        auto next = reader.next();
        if (!next) {
            return std::unexpected(std::move(next.error()));
        }
        if (!*next) {
            break;
        }
        ReadBatch& batch = **next;
        // Called once per batch, before its records, with the number of keys already passed. Keys
        // found missing count as passed.
        if (progress) {
            progress(batch.first, keys.size(), keys[batch.first]);
        }
        std::size_t r = 0;
        for (const Listed& one : batch.listed) {
            const std::string& key = *one.key;
            RedisReply& reply = batch.replies[r++];
            std::uint64_t groups = 0;
            // The group reply must be taken before any `continue` below, or each later key of the
            // batch would read the reply of another. A failed XINFO counts as no groups and gives
            // no warning.
            if (one.type.kind == RedisType::Kind::Stream) {
                const RedisReply& info = batch.replies[r++];
                groups = info.is_error() ? 0 : info.elements.size();
            }
            if (reply.is_error()) {
                // Any other error ends the export, since it is not explained by the key having
                // changed.
                if (reply.error_code() != "WRONGTYPE") {
                    return std::unexpected(fmt::format("Redis : {}", reply.text));
                }
                // Its type changed since TYPE: read it alone, as it is now.
                auto info = redis_key_infos(handle, db, key, stop);
                if (!info) {
                    return std::unexpected(std::move(info.error()));
                }
                auto value = redis_read_export(handle, db, key, stop);
                if (!value) {
                    return std::unexpected(std::move(value.error()));
                }
                // The key may have vanished or turned into an unsupported type by now; it is then
                // left out without a record. Its current type and ttl are used, not those listed
                // earlier.
                if (*info && *value && (*info)->key_type.kind != RedisType::Kind::Other) {
                    emit(KeyDump{key, (*info)->key_type, (*info)->ttl, std::move(**value)});
                }
                continue;
            }
            // Only a string read answers nil for a missing key. A deleted collection shows up as
            // an empty page and is handled by the no_element test.
            if (one.type.kind == RedisType::Kind::String && reply.kind == resp::Kind::Nil) {
                continue;  // deleted between the two round trips
            }
            auto page = value_page_from_reply(one.type, std::move(reply), 0, BATCH_PAGE, std::nullopt, std::nullopt);
            if (!page) {
                return std::unexpected(std::move(page.error()));
            }
            RedisValue value = std::move(page->value);
            // The remaining pages are requested through the handle, not on the reader's
            // connection, which is busy with the batches ahead.
            if (auto rest = read_rest(handle, db, key, value, *page, stop); !rest) {
                return std::unexpected(std::move(rest.error()));
            }
            // A string always counts as present, even with no bytes. For the other types, having
            // no element is what a key deleted since TYPE looks like.
            const bool no_element = std::visit(
                [](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, StringValue>) {
                        return false;
                    } else if constexpr (std::is_same_v<V, ListValue>) {
                        return v.items.empty();
                    } else if constexpr (std::is_same_v<V, HashValue>) {
                        return v.fields.empty();
                    } else if constexpr (std::is_same_v<V, StreamValue>) {
                        return v.entries.empty();
                    } else {
                        return v.members.empty();
                    }
                },
                value);
            // Reported before the empty test, so an emptied stream that still has groups gives
            // both warnings.
            if (groups > 0) {
                summary.warnings.push_back(fmt::format(
                    "le flux {} perd ses {} groupe(s) de consommateurs : le fichier n'a pas de place pour eux",
                    display_bytes(key), groups));
            }
            if (no_element) {
                // Only a stream exists without elements (emptied by XDEL); the import would
                // refuse it, so it is left out and said so. Any other type is gone.
                if (one.type.kind == RedisType::Kind::Stream) {
                    summary.warnings.push_back(
                        fmt::format("le flux {} est vide : il n'est pas exporté (un flux vide ne se réimporte pas)",
                                    display_bytes(key)));
                }
                continue;
            }
            emit(KeyDump{key, one.type, one.ttl, std::move(value)});
        }
    }
    if (progress) {
        progress(keys.size(), keys.size(), {});
    }
    // Depends on what was written: keys may have been given and all skipped, and the file must
    // still be a valid empty one.
    sink(redis_export_end(format, summary.written == 0));
    return summary;
}

// Collects the pieces in memory through the same streaming path, so the whole file is held at
// once. On error the partial text is dropped.
std::expected<RedisExportText, std::string> redis_export_keys(const RedisHandlePtr& handle, std::uint8_t db,
                                                              const std::vector<std::string>& keys,
                                                              TransferFormat format, std::stop_token stop) {
    RedisExportText out;
    auto summary = redis_export_keys_to(
        handle, db, keys, format, [&out](std::string_view text) { out.text += text; }, {}, std::move(stop));
    if (!summary) {
        return std::unexpected(std::move(summary.error()));
    }
    out.summary = std::move(*summary);
    return out;
}

// Records are written one after another, each in its own transaction. A failure is noted and the
// next record is tried, so an import can succeed in part, and keys already written stay.
std::expected<RedisImportReport, std::string> redis_import_text(const RedisHandlePtr& handle, std::uint8_t db,
                                                                std::string_view text, TransferFormat format,
                                                                bool overwrite, std::stop_token stop) {
    auto records = parse_redis_import(text, format);
    if (!records) {
        return std::unexpected(std::move(records.error()));
    }
    RedisImportReport report;
    std::size_t number = 0;
    for (auto& record : *records) {
        // Position among the parsed records, from 1. It can differ from a file line: blank lines
        // in JSON Lines are not counted here, although they are in the line number inside the
        // message.
        ++number;
        if (!record) {
            report.failures.emplace_back(number, record.error());
            continue;
        }
        // Two records with the same key meet here: without overwrite the second fails because the
        // key exists, and with it the second replaces the first and counts as replaced.
        auto written =
            redis_write_keys(handle, db, record->key, std::move(record->value), record->ttl, overwrite, stop);
        if (!written) {
            report.failures.emplace_back(number, std::move(written.error()));
        } else if (*written) {
            ++report.replaced;
        } else {
            ++report.created;
        }
    }
    return report;
}

}  // namespace ql::engine::nosql::redis
