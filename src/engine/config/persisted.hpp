// The strict reading machinery shared by every persisted record (TOML files, JSON
// documents): one parsed-value tree, field descriptors per record, and the records read
// besides "config.toml" (saved consoles, update manifest, history, Azure CLI token).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace ql::engine::config {

// ---------------------------------------------------------------------------------------
// Parsed documents

// 1-based; 0 when the document gives no positions (JSON).
struct SourcePos {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct Member;

// One parsed TOML or JSON value. Tables keep their keys in document order and, for JSON,
// keep repeated keys, so that a record can refuse a field given twice.
struct Value {
    struct Null {};
    struct DateTime {
        std::string text;
    };
    using Array = std::vector<Value>;
    using Table = std::vector<Member>;

    // Integers above the signed 64-bit range (JSON only) are kept as std::uint64_t.
    std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, DateTime, Array, Table> data;
    SourcePos pos;
};

struct Member {
    std::string key;
    Value value;
};

// TOML text to a value tree (the root table), or "TOML parse error at line {}, column {}"
// followed by the reason on the next line.
[[nodiscard]] std::expected<Value, std::string> parse_toml(std::string_view text);
// JSON text to a value tree, or the JSON reader's message with its position.
[[nodiscard]] std::expected<Value, std::string> parse_json(std::string_view text);

// ---------------------------------------------------------------------------------------
// Reading machinery

struct ReadError {
    std::string message;
    SourcePos pos;
};
template <typename T>
using ReadResult = std::expected<T, ReadError>;

// The error as the TOML reader words it ("TOML parse error at line {}, column {}" and the
// reason on the next line); a JSON error is the reason alone.
[[nodiscard]] std::string toml_error_text(const ReadError& error);

// How an unexpected value is named in "invalid type: {}, expected {}": `string "x"`,
// `integer `5``, `sequence`, `map`... A secret value is named by its kind alone.
[[nodiscard]] std::string describe_unexpected(const Value& value, bool secret = false);

[[nodiscard]] ReadError invalid_type(const Value& value, std::string_view expected, bool secret = false);
[[nodiscard]] ReadError invalid_length(const Value& value, std::size_t length, std::string_view expected);

// A choice type's variant names in declaration order, and the type's name for messages.
template <typename E>
struct ChoiceNames;

// A record's fields: key, whether the key is required in the table form, whether the
// value is a secret (never echoed in an error), and the function that reads it in place.
template <typename R>
struct Field {
    std::string_view key;
    bool required;
    bool secret;
    ReadResult<void> (*read)(const Value& value, R& record, bool secret);
};

// `name` as in "struct {name}"; `positional_required` is how many leading positions the
// array form must give (the rest take their defaults).
template <typename R>
struct RecordLayout {
    std::string_view name;
    std::size_t positional_required;
    std::span<const Field<R>> fields;
};

// Specialised per record with `static RecordLayout<R> layout()`.
template <typename R>
struct RecordReader;

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
concept Choice = requires {
    ChoiceNames<T>::names;
};
template <typename T>
concept Record = requires {
    RecordReader<T>::layout();
};

template <typename T>
[[nodiscard]] ReadResult<T> read_unsigned(const Value& value, std::string_view type_name, bool secret) {
    constexpr std::uint64_t max = std::numeric_limits<T>::max();
    if (const auto* i = std::get_if<std::int64_t>(&value.data)) {
        if (*i < 0 || static_cast<std::uint64_t>(*i) > max) {
            return std::unexpected(ReadError{
                fmt::format("invalid value: {}, expected {}",
                            secret ? std::string("integer") : fmt::format("integer `{}`", *i), type_name),
                value.pos});
        }
        return static_cast<T>(*i);
    }
    if (const auto* u = std::get_if<std::uint64_t>(&value.data)) {
        if (*u > max) {
            return std::unexpected(ReadError{
                fmt::format("invalid value: {}, expected {}",
                            secret ? std::string("integer") : fmt::format("integer `{}`", *u), type_name),
                value.pos});
        }
        return static_cast<T>(*u);
    }
    return std::unexpected(invalid_type(value, type_name, secret));
}
}  // namespace detail

template <typename T>
[[nodiscard]] ReadResult<T> read_value(const Value& value, bool secret = false);

template <typename R>
[[nodiscard]] ReadResult<R> read_record(const Value& value, const RecordLayout<R>& layout) {
    const std::string expected = fmt::format("struct {}", layout.name);
    R record{};
    if (const auto* table = std::get_if<Value::Table>(&value.data)) {
        std::vector<bool> seen(layout.fields.size(), false);
        for (const Member& member : *table) {
            for (std::size_t i = 0; i < layout.fields.size(); ++i) {
                const Field<R>& field = layout.fields[i];
                if (field.key != member.key) {
                    continue;
                }
                if (seen[i]) {
                    return std::unexpected(
                        ReadError{fmt::format("duplicate field `{}`", field.key), member.value.pos});
                }
                seen[i] = true;
                if (auto ok = field.read(member.value, record, field.secret); !ok) {
                    return std::unexpected(std::move(ok.error()));
                }
                break;
            }
        }
        for (std::size_t i = 0; i < layout.fields.size(); ++i) {
            if (layout.fields[i].required && !seen[i]) {
                return std::unexpected(
                    ReadError{fmt::format("missing field `{}`", layout.fields[i].key), value.pos});
            }
        }
        return record;
    }
    if (const auto* array = std::get_if<Value::Array>(&value.data)) {
        const std::string with_length = fmt::format("{} with {} element{}", expected, layout.fields.size(),
                                                    layout.fields.size() == 1 ? "" : "s");
        if (array->size() < layout.positional_required || array->size() > layout.fields.size()) {
            return std::unexpected(invalid_length(value, array->size(), with_length));
        }
        for (std::size_t i = 0; i < array->size(); ++i) {
            const Field<R>& field = layout.fields[i];
            if (auto ok = field.read((*array)[i], record, field.secret); !ok) {
                return std::unexpected(std::move(ok.error()));
            }
        }
        return record;
    }
    return std::unexpected(invalid_type(value, expected));
}

template <typename T>
ReadResult<T> read_value(const Value& value, bool secret) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (const auto* s = std::get_if<std::string>(&value.data)) {
            return *s;
        }
        return std::unexpected(invalid_type(value, "a string", secret));
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        if (const auto* s = std::get_if<std::string>(&value.data)) {
            return std::filesystem::path(*s);
        }
        return std::unexpected(invalid_type(value, "path string", secret));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (const auto* b = std::get_if<bool>(&value.data)) {
            return *b;
        }
        return std::unexpected(invalid_type(value, "a boolean", secret));
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return detail::read_unsigned<std::uint8_t>(value, "u8", secret);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return detail::read_unsigned<std::uint16_t>(value, "u16", secret);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return detail::read_unsigned<std::uint64_t>(value, "u64", secret);
    } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 3>>) {
        const auto* array = std::get_if<Value::Array>(&value.data);
        if (array == nullptr) {
            return std::unexpected(invalid_type(value, "an array of length 3", secret));
        }
        if (array->size() != 3) {
            return std::unexpected(invalid_length(value, array->size(), "an array of length 3"));
        }
        T out{};
        for (std::size_t i = 0; i < 3; ++i) {
            auto element = read_value<std::uint8_t>((*array)[i], secret);
            if (!element) {
                return std::unexpected(std::move(element.error()));
            }
            out[i] = *element;
        }
        return out;
    } else if constexpr (detail::IsOptional<T>::value) {
        if (std::holds_alternative<Value::Null>(value.data)) {
            return T{};
        }
        auto inner = read_value<typename T::value_type>(value, secret);
        if (!inner) {
            return std::unexpected(std::move(inner.error()));
        }
        return T{std::move(*inner)};
    } else if constexpr (detail::IsVector<T>::value) {
        const auto* array = std::get_if<Value::Array>(&value.data);
        if (array == nullptr) {
            return std::unexpected(invalid_type(value, "a sequence", secret));
        }
        T out;
        out.reserve(array->size());
        for (const Value& element : *array) {
            auto item = read_value<typename T::value_type>(element, secret);
            if (!item) {
                return std::unexpected(std::move(item.error()));
            }
            out.push_back(std::move(*item));
        }
        return out;
    } else if constexpr (detail::Choice<T>) {
        const std::string expected = fmt::format("enum {}", ChoiceNames<T>::type_name);
        const std::string* name = std::get_if<std::string>(&value.data);
        const Value* unit = nullptr;
        // The general form of a choice: a table with one key naming the variant.
        if (const auto* table = std::get_if<Value::Table>(&value.data)) {
            if (table->size() != 1) {
                return std::unexpected(invalid_type(value, expected, secret));
            }
            name = &table->front().key;
            unit = &table->front().value;
        }
        if (name == nullptr) {
            return std::unexpected(invalid_type(value, expected, secret));
        }
        const auto& names = ChoiceNames<T>::names;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] != *name) {
                continue;
            }
            if (unit != nullptr) {
                const auto* content = std::get_if<Value::Table>(&unit->data);
                if (content == nullptr || !content->empty()) {
                    return std::unexpected(invalid_type(*unit, "unit variant", secret));
                }
            }
            return static_cast<T>(i);
        }
        std::string listing;
        if (names.size() == 1) {
            listing = fmt::format("`{}`", names[0]);
        } else if (names.size() == 2) {
            listing = fmt::format("`{}` or `{}`", names[0], names[1]);
        } else {
            listing = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                listing += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
            }
        }
        return std::unexpected(
            ReadError{fmt::format("unknown variant `{}`, expected {}", *name, listing), value.pos});
    } else if constexpr (detail::Record<T>) {
        return read_record<T>(value, RecordReader<T>::layout());
    } else {
        static_assert(sizeof(T) == 0, "no reader for this type");
    }
}

namespace detail {
template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
    using record = R;
    using type = T;
};
}  // namespace detail

// The field descriptor of a data member: `field<&QueryTab::name>("name", true)`.
template <auto M>
[[nodiscard]] constexpr Field<typename detail::MemberOf<decltype(M)>::record> field(std::string_view key,
                                                                                    bool required,
                                                                                    bool secret = false) {
    using R = typename detail::MemberOf<decltype(M)>::record;
    using T = typename detail::MemberOf<decltype(M)>::type;
    return Field<R>{key, required, secret,
                    [](const Value& value, R& record, bool is_secret) -> ReadResult<void> {
                        auto read = read_value<T>(value, is_secret);
                        if (!read) {
                            return std::unexpected(std::move(read.error()));
                        }
                        record.*M = std::move(*read);
                        return {};
                    }};
}

// ---------------------------------------------------------------------------------------
// Records read besides "config.toml"

// One saved console tab of "queries.toml".
struct QueryTab {
    std::string name;
    std::string query;
    std::uint64_t cursor_position = 0;
    bool is_modified = false;
    std::optional<std::string> connection;
    std::optional<std::string> nosql_scope;

    bool operator==(const QueryTab&) const = default;
};

// The root of "queries.toml".
struct QueryTabsState {
    std::vector<QueryTab> tabs;
    std::uint64_t active_tab = 0;

    bool operator==(const QueryTabsState&) const = default;
};

// One downloadable file of a release.
struct ManifestAsset {
    std::string name;
    std::string url;
    std::string sha256;

    bool operator==(const ManifestAsset&) const = default;
};

// The release site's "latest.json".
struct Manifest {
    std::string version;
    std::string page_url;
    std::string notes;
    std::vector<ManifestAsset> assets;

    bool operator==(const Manifest&) const = default;
};

// One run of "history.json".
struct HistoryEntry {
    std::string sql;
    std::string connection;
    std::uint64_t at = 0;
    std::uint64_t duration_ms = 0;
    bool ok = false;

    bool operator==(const HistoryEntry&) const = default;
};

// The Azure command-line tool's answer; only the token is read.
struct CliTokenResponse {
    std::string access_token;

    bool operator==(const CliTokenResponse&) const = default;
};

template <>
struct RecordReader<QueryTab> {
    static RecordLayout<QueryTab> layout();
};
template <>
struct RecordReader<QueryTabsState> {
    static RecordLayout<QueryTabsState> layout();
};
template <>
struct RecordReader<ManifestAsset> {
    static RecordLayout<ManifestAsset> layout();
};
template <>
struct RecordReader<Manifest> {
    static RecordLayout<Manifest> layout();
};
template <>
struct RecordReader<HistoryEntry> {
    static RecordLayout<HistoryEntry> layout();
};
template <>
struct RecordReader<CliTokenResponse> {
    static RecordLayout<CliTokenResponse> layout();
};

// A TOML basic string ("…" with escapes) for the hand-written files that must keep their
// keys in field order. The text must be valid UTF-8.
[[nodiscard]] std::string toml_basic_string(std::string_view text);

// Text to record, errors worded by the document's reader. The saved-console reader keeps
// the file's values as they are (the loader decides about `is_modified` and empty tabs).
[[nodiscard]] std::expected<QueryTabsState, std::string> query_tabs_from_toml(std::string_view text);
[[nodiscard]] std::expected<Manifest, std::string> manifest_from_json(std::string_view text);
[[nodiscard]] std::expected<std::vector<HistoryEntry>, std::string> history_from_json(std::string_view text);
[[nodiscard]] std::expected<CliTokenResponse, std::string> cli_token_from_json(std::string_view text);

}  // namespace ql::engine::config
