#include "engine/nosql/redis/transfer.hpp"

#include <fmt/format.h>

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
#include "engine/services/csv.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

namespace {

constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string compact(const JsonValue& value) {
    return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

std::string type_name_of(const RedisValue& value) {
    static constexpr std::string_view names[] = {"string", "list", "set", "zset", "hash", "stream"};
    return std::string(names[value.index()]);
}

JsonValue score_to_json(double score) {
    if (std::isfinite(score)) {
        return JsonValue(score);
    }
    return JsonValue(format_float(score));
}

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
    try {
        return JsonValue::parse(text);
    } catch (const JsonValue::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

ParsedRecord csv_record(const std::vector<std::string>& header, const std::vector<std::string>& row) {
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
    dump.type = parse_redis_type(sql::scan::trim_white_space(*type));
    auto ttl = cell("ttl");
    if (!ttl) {
        return std::unexpected(std::move(ttl.error()));
    }
    const std::string_view ttl_text = sql::scan::trim_white_space(*ttl);
    if (!ttl_text.empty()) {
        std::int64_t seconds = 0;
        const auto [end, error] = std::from_chars(ttl_text.data(), ttl_text.data() + ttl_text.size(), seconds);
        if (error != std::errc() || end != ttl_text.data() + ttl_text.size()) {
            return std::unexpected(fmt::format("ttl invalide : {}", ttl_text));
        }
        dump.ttl = seconds;
    }
    auto value = cell("value");
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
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
    auto converted = redis_value_from_json(dump.type, *json);
    if (!converted) {
        return std::unexpected(std::move(converted.error()));
    }
    dump.value = std::move(*converted);
    return dump;
}

template <typename Items>
void append_items(Items& into, Items&& from) {
    into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += BASE64_ALPHABET[(n >> 18) & 63];
        out += BASE64_ALPHABET[(n >> 12) & 63];
        out += BASE64_ALPHABET[(n >> 6) & 63];
        out += BASE64_ALPHABET[n & 63];
    }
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
                n <<= 6;
                continue;
            }
            const std::size_t v = BASE64_ALPHABET.find(c);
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

JsonValue bytes_to_json(std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) {
        return JsonValue(std::string(bytes));
    }
    JsonValue object = JsonValue::object();
    object["$base64"] = base64_encode(bytes);
    return object;
}

JsonValue pairs_to_json_object(const BytePairs& pairs) {
    JsonValue object = JsonValue::object();
    bool as_object = true;
    for (const auto& [field, value] : pairs) {
        if (!base::is_valid_utf8(field) || object.contains(field)) {
            as_object = false;
            break;
        }
        object[field] = bytes_to_json(value);
    }
    if (as_object) {
        return object;
    }
    JsonValue array = JsonValue::array();
    for (const auto& [field, value] : pairs) {
        array.push_back(JsonValue::array({bytes_to_json(field), bytes_to_json(value)}));
    }
    return array;
}

JsonValue redis_value_to_json(const RedisValue& value) {
    return std::visit(
        [](const auto& v) -> JsonValue {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, StringValue>) {
                return bytes_to_json(v.bytes);
            } else if constexpr (std::is_same_v<V, ListValue> || std::is_same_v<V, SetValue>) {
                JsonValue array = JsonValue::array();
                const auto& items = [&]() -> const std::vector<std::string>& {
                    if constexpr (std::is_same_v<V, ListValue>) {
                        return v.items;
                    } else {
                        return v.members;
                    }
                }();
                for (const auto& item : items) {
                    array.push_back(bytes_to_json(item));
                }
                return array;
            } else if constexpr (std::is_same_v<V, ZSetValue>) {
                JsonValue array = JsonValue::array();
                for (const auto& [member, score] : v.members) {
                    JsonValue item = JsonValue::object();
                    item["member"] = bytes_to_json(member);
                    item["score"] = score_to_json(score);
                    array.push_back(std::move(item));
                }
                return array;
            } else if constexpr (std::is_same_v<V, HashValue>) {
                return pairs_to_json_object(v.fields);
            } else {
                JsonValue array = JsonValue::array();
                for (const auto& [id, fields] : v.entries) {
                    JsonValue item = JsonValue::object();
                    item["id"] = id;
                    item["fields"] = pairs_to_json_object(fields);
                    array.push_back(std::move(item));
                }
                return array;
            }
        },
        value);
}

JsonValue key_dump_to_json(const KeyDump& dump) {
    JsonValue record = JsonValue::object();
    record["key"] = bytes_to_json(dump.key);
    record["type"] = redis_type_name(dump.type);
    record["ttl"] = dump.ttl ? JsonValue(*dump.ttl) : JsonValue(nullptr);
    record["value"] = redis_value_to_json(dump.value);
    return record;
}

std::string key_dump_to_json_line(const KeyDump& dump) {
    std::string line = compact(key_dump_to_json(dump));
    line += '\n';
    return line;
}

std::string render_redis_export(const std::vector<KeyDump>& records, TransferFormat format) {
    switch (format) {
        case TransferFormat::Json: {
            JsonValue array = JsonValue::array();
            for (const auto& record : records) {
                array.push_back(key_dump_to_json(record));
            }
            std::string text = array.dump(2, ' ', false, JsonValue::error_handler_t::replace);
            text += '\n';
            return text;
        }
        case TransferFormat::JsonLines: {
            std::string text;
            for (const auto& record : records) {
                text += key_dump_to_json_line(record);
            }
            return text;
        }
        case TransferFormat::Csv: {
            db::QueryResult grid;
            for (const char* name : {"key", "type", "ttl", "value"}) {
                grid.columns.push_back(db::Column{name, "text", true, false});
            }
            for (const auto& record : records) {
                const std::string ttl = record.ttl ? std::to_string(*record.ttl) : std::string(base::NULL_MARK);
                const std::string value = std::holds_alternative<StringValue>(record.value)
                                              ? display_bytes(std::get<StringValue>(record.value).bytes)
                                              : compact(redis_value_to_json(record.value));
                grid.rows.append_row({std::string_view(display_bytes(record.key)),
                                      std::string_view(redis_type_name(record.type)), std::string_view(ttl),
                                      std::string_view(value)});
            }
            return services::write_csv(grid, false);
        }
    }
    return {};
}

std::expected<std::string, std::string> json_to_bytes(const JsonValue& value) {
    if (value.is_boolean()) {
        return std::string(value.get<bool>() ? "true" : "false");
    }
    if (value.is_number()) {
        return compact(value);
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_object() && value.size() == 1 && value.contains("$base64")) {
        const JsonValue& text = value["$base64"];
        if (!text.is_string()) {
            return std::unexpected(std::string("$base64 : chaîne attendue"));
        }
        auto bytes = base64_decode(text.get<std::string>());
        if (!bytes) {
            return std::unexpected(fmt::format("$base64 invalide : {}", bytes.error()));
        }
        return std::move(*bytes);
    }
    return std::unexpected(fmt::format("chaîne attendue, trouvé {}", compact(value)));
}

std::expected<double, std::string> score_from_json(const JsonValue& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        return parse_score(value.get<std::string>());
    }
    return std::unexpected(fmt::format("score invalide : {}", compact(value)));
}

std::expected<BytePairs, std::string> pairs_from_json(const JsonValue& value) {
    BytePairs pairs;
    if (value.is_array()) {
        for (const JsonValue& item : value) {
            if (!item.is_array() || item.size() != 2) {
                return std::unexpected(std::string("paire [champ, valeur] attendue"));
            }
            auto field = json_to_bytes(item[0]);
            if (!field) {
                return std::unexpected(std::move(field.error()));
            }
            auto v = json_to_bytes(item[1]);
            if (!v) {
                return std::unexpected(std::move(v.error()));
            }
            pairs.emplace_back(std::move(*field), std::move(*v));
        }
        return pairs;
    }
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            auto v = json_to_bytes(member);
            if (!v) {
                return std::unexpected(std::move(v.error()));
            }
            pairs.emplace_back(name, std::move(*v));
        }
        return pairs;
    }
    return std::unexpected(fmt::format("objet attendu, trouvé {}", compact(value)));
}

std::expected<RedisValue, std::string> redis_value_from_json(const RedisType& type, const JsonValue& value) {
    using K = RedisType::Kind;
    const auto need_array = [&]() -> std::optional<std::string> {
        if (value.is_array()) {
            return std::nullopt;
        }
        return fmt::format("tableau attendu pour le type {}", redis_type_name(type));
    };
    const auto byte_items = [&]() -> std::expected<std::vector<std::string>, std::string> {
        if (auto refused = need_array()) {
            return std::unexpected(std::move(*refused));
        }
        std::vector<std::string> items;
        items.reserve(value.size());
        for (const JsonValue& item : value) {
            auto bytes = json_to_bytes(item);
            if (!bytes) {
                return std::unexpected(std::move(bytes.error()));
            }
            items.push_back(std::move(*bytes));
        }
        return items;
    };
    switch (type.kind) {
        case K::String: {
            auto bytes = json_to_bytes(value);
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
            for (const JsonValue& item : value) {
                const JsonValue* member = nullptr;
                const JsonValue* score = nullptr;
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
                    return std::unexpected(fmt::format("{{member, score}} attendu, trouvé {}", compact(item)));
                }
                auto bytes = json_to_bytes(*member);
                if (!bytes) {
                    return std::unexpected(std::move(bytes.error()));
                }
                auto number = score_from_json(*score);
                if (!number) {
                    return std::unexpected(std::move(number.error()));
                }
                zset.members.emplace_back(std::move(*bytes), *number);
            }
            return zset;
        }
        case K::Hash: {
            auto pairs = pairs_from_json(value);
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
            for (const JsonValue& item : value) {
                if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) {
                    return std::unexpected(std::string("id d'entrée manquant"));
                }
                if (!item.contains("fields")) {
                    return std::unexpected(std::string("champs manquants"));
                }
                auto fields = pairs_from_json(item["fields"]);
                if (!fields) {
                    return std::unexpected(std::move(fields.error()));
                }
                stream.entries.emplace_back(item["id"].get<std::string>(), std::move(*fields));
            }
            return stream;
        }
        case K::Other:
            break;
    }
    return std::unexpected(fmt::format("Type non pris en charge : {}", redis_type_name(type)));
}

ParsedRecord parse_key_dump(const JsonValue& value) {
    if (!value.is_object() || !value.contains("key")) {
        return std::unexpected(std::string("champ « key » manquant"));
    }
    KeyDump dump;
    auto key = json_to_bytes(value["key"]);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    dump.key = std::move(*key);
    if (!value.contains("type") || !value["type"].is_string()) {
        return std::unexpected(std::string("champ « type » manquant"));
    }
    dump.type = parse_redis_type(value["type"].get<std::string>());
    if (value.contains("ttl") && !value["ttl"].is_null()) {
        const JsonValue& ttl = value["ttl"];
        if (ttl.is_number_unsigned() &&
            ttl.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            dump.ttl = static_cast<std::int64_t>(ttl.get<std::uint64_t>());
        } else if (ttl.is_number_integer() && !ttl.is_number_unsigned()) {
            dump.ttl = ttl.get<std::int64_t>();
        } else {
            return std::unexpected(std::string("ttl : entier attendu"));
        }
    }
    if (!value.contains("value")) {
        return std::unexpected(std::string("champ « value » manquant"));
    }
    auto converted = redis_value_from_json(dump.type, value["value"]);
    if (!converted) {
        return std::unexpected(std::move(converted.error()));
    }
    dump.value = std::move(*converted);
    return dump;
}

std::expected<std::vector<ParsedRecord>, std::string> parse_redis_import(std::string_view text,
                                                                       TransferFormat format) {
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    while (text.starts_with(BOM)) {
        text.remove_prefix(BOM.size());
    }
    std::vector<ParsedRecord> records;
    switch (format) {
        case TransferFormat::Json: {
            auto json = parse_json(text);
            if (!json) {
                return std::unexpected(fmt::format("JSON invalide : {}", json.error()));
            }
            if (!json->is_array()) {
                return std::unexpected(std::string("JSON : tableau d'objets {key, type, ttl, value} attendu"));
            }
            for (const JsonValue& element : *json) {
                records.push_back(parse_key_dump(element));
            }
            return records;
        }
        case TransferFormat::JsonLines: {
            std::size_t number = 0;
            while (!text.empty()) {
                ++number;
                const std::size_t nl = text.find('\n');
                std::string_view line = text.substr(0, nl);
                text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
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
                records.push_back(parse_key_dump(*json));
            }
            return records;
        }
        case TransferFormat::Csv: {
            auto table = services::read_csv(text, false);
            if (!table) {
                return std::unexpected(std::move(table.error()));
            }
            for (const auto& row : table->rows) {
                records.push_back(csv_record(table->header, row));
            }
            return records;
        }
    }
    return records;
}

std::expected<std::optional<RedisValue>, std::string> redis_read_export(const RedisHandlePtr& handle,
                                                                      std::uint8_t db, std::string_view key,
                                                                      std::stop_token stop) {
    constexpr std::uint64_t PAGE = 10000;
    auto info = redis_key_infos(handle, db, key, stop);
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    if (!*info) {
        return std::optional<RedisValue>();
    }
    auto page = redis_read_value(handle, db, key, 0, PAGE, std::nullopt, stop);
    if (!page) {
        return std::unexpected(std::move(page.error()));
    }
    RedisValue value = std::move(page->value);
    bool more = page->has_more;
    std::uint64_t next = page->next;
    std::optional<std::string> after = page->next_id;
    while (more) {
        auto following = redis_read_value(handle, db, key, next, PAGE, after, stop);
        if (!following) {
            return std::unexpected(std::move(following.error()));
        }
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
        more = following->has_more;
        next = following->next;
        after = following->next_id;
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
    return std::optional<RedisValue>(std::move(value));
}

std::expected<bool, std::string> redis_write_keys(const RedisHandlePtr& handle, std::uint8_t db,
                                                  std::string_view key, const RedisValue& value,
                                                  std::optional<std::int64_t> ttl, bool overwrite,
                                                  std::stop_token stop) {
    if (key.empty()) {
        return std::unexpected(std::string("nom de clé vide"));
    }
    // A key written without its expiry would outlive the record that said it was gone.
    if (ttl && *ttl <= 0) {
        return std::unexpected(fmt::format("ttl {} : la clé a déjà expiré, elle n'est pas écrite", *ttl));
    }
    std::vector<RedisCommand> writes;
    bool empty = false;
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, StringValue>) {
                writes.push_back({"SET", std::string(key), v.bytes});
            } else if constexpr (std::is_same_v<V, ListValue>) {
                empty = v.items.empty();
                writes = chunked_item_commands("RPUSH", key, v.items, 1);
            } else if constexpr (std::is_same_v<V, SetValue>) {
                empty = v.members.empty();
                writes = chunked_item_commands("SADD", key, v.members, 1);
            } else if constexpr (std::is_same_v<V, ZSetValue>) {
                empty = v.members.empty();
                std::vector<std::string> words;
                words.reserve(v.members.size() * 2);
                for (const auto& [member, score] : v.members) {
                    words.push_back(format_float(score));
                    words.push_back(member);
                }
                writes = chunked_item_commands("ZADD", key, words, 2);
            } else if constexpr (std::is_same_v<V, HashValue>) {
                empty = v.fields.empty();
                std::vector<std::string> words;
                words.reserve(v.fields.size() * 2);
                for (const auto& [field, content] : v.fields) {
                    words.push_back(field);
                    words.push_back(content);
                }
                writes = chunked_item_commands("HSET", key, words, 2);
            } else {
                empty = v.entries.empty();
            }
        },
        value);
    if (empty) {
        return std::unexpected(
            fmt::format("valeur vide : un(e) {} vide n'existe pas en Redis", type_name_of(value)));
    }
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
            auto checked = c.pipeline({{"WATCH", owned_key}, {"EXISTS", owned_key}}, stop);
            if (!checked) {
                return checked;
            }
            const RedisReply& exists = (*checked)[1];
            if (exists.is_error() || (reply_as_i64(exists).value_or(0) > 0 && !overwrite)) {
                auto unwatched = c.command({"UNWATCH"}, stop);
                if (!unwatched) {
                    return std::unexpected(std::move(unwatched.error()));
                }
                return std::vector<RedisReply>{exists};
            }
            std::vector<RedisCommand> commands;
            commands.reserve(writes.size() + 2);
            if (reply_as_i64(exists).value_or(0) > 0) {
                commands.push_back({"DEL", owned_key});
            }
            commands.insert(commands.end(), writes.begin(), writes.end());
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
    if (replies->size() == 1) {
        return std::unexpected(fmt::format("la clé {} existe déjà", display_bytes(key)));
    }
    const RedisReply& exec = (*replies)[1];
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

std::expected<void, std::string> redis_write_key(const RedisHandlePtr& handle, std::uint8_t db,
                                                 std::string_view key, const RedisValue& value,
                                                 std::optional<std::int64_t> ttl, std::stop_token stop) {
    // The new-key dialog treats an expiry of zero or less as none.
    if (ttl && *ttl <= 0) {
        ttl.reset();
    }
    auto written = redis_write_keys(handle, db, key, value, ttl, false, std::move(stop));
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return {};
}

}  // namespace ql::engine::nosql::redis

namespace ql::engine::nosql::redis {

std::expected<std::string, std::string> redis_export_keys(const RedisHandlePtr& handle, std::uint8_t db,
                                                          const std::vector<std::string>& keys, TransferFormat format,
                                                          std::stop_token stop) {
    std::vector<KeyDump> records;
    records.reserve(keys.size());
    for (const auto& key : keys) {
        auto info = redis_key_infos(handle, db, key, stop);
        if (!info) {
            return std::unexpected(std::move(info.error()));
        }
        if (!*info || (*info)->key_type.kind == RedisType::Kind::Other) {
            continue;
        }
        auto value = redis_read_export(handle, db, key, stop);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        if (!*value) {
            continue;
        }
        records.push_back(KeyDump{key, (*info)->key_type, (*info)->ttl, std::move(**value)});
    }
    return render_redis_export(records, format);
}

std::expected<RedisImportReport, std::string> redis_import_text(const RedisHandlePtr& handle, std::uint8_t db,
                                                                std::string_view text, TransferFormat format,
                                                                bool overwrite, std::stop_token stop) {
    auto records = parse_redis_import(text, format);
    if (!records) {
        return std::unexpected(std::move(records.error()));
    }
    RedisImportReport report;
    std::size_t number = 0;
    for (const auto& record : *records) {
        ++number;
        if (!record) {
            report.failures.emplace_back(number, record.error());
            continue;
        }
        auto written = redis_write_keys(handle, db, record->key, record->value, record->ttl, overwrite, stop);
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
