// Parsing TOML and JSON into the shared value tree, the reading errors' wording, and the
// field descriptors of the records read besides "config.toml".
#include "engine/config/persisted.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

namespace ql::engine::config {

namespace {

// Deeper JSON nesting is refused: no record needs it, and a hostile document (the
// manifest comes from the network) must not exhaust the stack.
constexpr std::size_t MAX_JSON_DEPTH = 128;

// The same bound for TOML: a file of dotted keys or headers thousands of levels deep
// must not exhaust the stack while the tree is converted.
constexpr std::size_t MAX_TOML_DEPTH = 128;

// Copies the numbers out of the toml++ region, so the result stays valid after the parsed table is
// destroyed.
SourcePos position_of(const toml::source_region& region) {
    return SourcePos{region.begin.line, region.begin.column};
}

// The first node nested deeper than MAX_TOML_DEPTH, found without recursion.
const toml::node* too_deep(const toml::node& root) {
    // Explicit work list of nodes still to visit, each with its depth; the root counts as 0, so a
    // node at depth 128 passes and one at 129 is returned.
    std::vector<std::pair<const toml::node*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        // The pair is copied, not referenced, because pop_back destroys the element and the pushes
        // below may reallocate the vector.
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > MAX_TOML_DEPTH) {
            return node;
        }
        if (const auto* table = node->as_table()) {
            for (const auto& [key, child] : *table) {
                pending.emplace_back(&child, depth + 1);
            }
        } else if (const auto* array = node->as_array()) {
            for (const auto& element : *array) {
                pending.emplace_back(&element, depth + 1);
            }
        }
    }
    return nullptr;
}

// Converts one node and, by recursion, everything under it into values that own their data. The
// recursion has no bound of its own: parse_toml must run too_deep on the root first.
Value from_toml(const toml::node& node) {
    Value out;
    out.pos = position_of(node.source());
    switch (node.type()) {
        case toml::node_type::table: {
            const auto& table = *node.as_table();
            // toml++ keeps keys sorted; the document order makes "the first error met" the
            // first one in the file.
            std::vector<std::pair<const toml::key*, const toml::node*>> entries;
            entries.reserve(table.size());
            for (const auto& [key, child] : table) {
                entries.emplace_back(&key, &child);
            }
            std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                const auto& pa = a.first->source().begin;
                const auto& pb = b.first->source().begin;
                return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
            });
            Value::Table members;
            members.reserve(entries.size());
            for (const auto& [key, child] : entries) {
                // The member's position is that of its value, set by the nested call, so later
                // read errors point at the value and not at the key.
                members.push_back(Member{std::string(key->str()), from_toml(*child)});
            }
            out.data = std::move(members);
            break;
        }
        case toml::node_type::array: {
            Value::Array elements;
            elements.reserve(node.as_array()->size());
            for (const auto& element : *node.as_array()) {
                elements.push_back(from_toml(element));
            }
            out.data = std::move(elements);
            break;
        }
        case toml::node_type::string:
            out.data = std::string(node.as_string()->get());
            break;
        // TOML integers are signed 64-bit, so a tree built here never holds the std::uint64_t
        // alternative.
        case toml::node_type::integer:
            out.data = node.as_integer()->get();
            break;
        case toml::node_type::floating_point:
            out.data = node.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            out.data = node.as_boolean()->get();
            break;
        // Dates and times are kept as text in a type of their own instead of std::string, so an
        // unquoted date given for a string field is refused as "datetime".
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            std::ostringstream text;
            if (const auto* d = node.as_date()) {
                text << *d;
            } else if (const auto* t = node.as_time()) {
                text << *t;
            } else if (const auto* dt = node.as_date_time()) {
                text << *dt;
            }
            out.data = Value::DateTime{text.str()};
            break;
        }
        // Leaves the default first alternative, Null.
        case toml::node_type::none:
            break;
    }
    return out;
}

// nlohmann's message without its "[json.exception.parse_error.101] " id, which means
// nothing to a user, and without the "last read" excerpt of the input, which may be part
// of a secret (an access token, a password).
std::string json_error_text(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        // Without a closing "] " the prefix is left in place.
        if (auto end = what.find("] "); end != std::string_view::npos) {
            what.remove_prefix(end + 2);
        }
    }
    std::string text(what);
    constexpr std::string_view excerpt = "; last read: '";
    if (const auto start = text.find(excerpt); start != std::string::npos) {
        // Searches from the end because the excerpt is raw input and may itself contain "';
        // expected "; stopping at the first match would leave the rest of the input in the
        // message.
        const auto tail = text.rfind("'; expected ");
        if (tail != std::string::npos && tail >= start + excerpt.size()) {
            // Erases up to and including the closing quote: "invalid literal; last read: 'abc';
            // expected ']'" becomes "invalid literal; expected ']'".
            text.erase(start, tail + 1 - start);
        } else {
            // No "expected" part follows the excerpt, so everything from its start is dropped.
            text.erase(start);
        }
    }
    return text;
}

// Builds the value tree from parser events, keeping repeated object keys.
class JsonBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return add(Value{Value::Null{}, {}}); }
    bool boolean(bool v) override { return add(Value{v, {}}); }
    bool number_integer(number_integer_t v) override { return add(Value{std::int64_t{v}, {}}); }
    // The parser reports non-negative integers here. Those that fit are folded into std::int64_t,
    // so 5 has the same type whether it came from TOML or JSON; 9223372036854775808 is the first
    // value kept as std::uint64_t.
    bool number_unsigned(number_unsigned_t v) override {
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return add(Value{static_cast<std::int64_t>(v), {}});
        }
        return add(Value{std::uint64_t{v}, {}});
    }
    bool number_float(number_float_t v, const string_t&) override { return add(Value{v, {}}); }
    bool string(string_t& v) override { return add(Value{std::move(v), {}}); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Value{Value::Table{}, {}}); }
    // The key waits in the slot of the innermost open object until its value is complete. If that
    // value is a container, inner keys go to the container's own slot and leave this one
    // untouched.
    bool key(string_t& k) override {
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value{Value::Array{}, {}}); }
    bool end_array() override { return close(); }
    // Also receives errors other than syntax errors, such as a number out of range. Returning
    // false stops the parse, and the text is cleaned before it is stored.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error_ = json_error_text(ex.what());
        return false;
    }

    [[nodiscard]] std::expected<Value, std::string> result() && {
        // The error is tested before the root because both can be set: for "1 2" the root already
        // holds 1 when the parser objects to the 2.
        if (!error_.empty()) {
            return std::unexpected(std::move(error_));
        }
        if (!root_) {
            return std::unexpected(std::string("EOF while parsing a value"));
        }
        return std::move(*root_);
    }

private:
    // Attaches a finished value to the innermost open container, or makes it the root when none is
    // open. In an object it is appended without looking for an equal key; read_record is what
    // reports a duplicate.
    bool add(Value value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return true;
        }
        if (auto* array = std::get_if<Value::Array>(&open_.back().data)) {
            array->push_back(std::move(value));
        } else {
            std::get<Value::Table>(open_.back().data)
                .push_back(Member{std::move(keys_.back()), std::move(value)});
        }
        return true;
    }
    bool open(Value container) {
        // Tested before the push, so 128 containers may be open at once and the 129th is refused.
        // The message must be set here, since returning false does not make the parser call
        // parse_error.
        if (open_.size() >= MAX_JSON_DEPTH) {
            error_ = "recursion limit exceeded";
            return false;
        }
        open_.push_back(std::move(container));
        // Arrays get a key slot too, though they never use it, so that keys_ and open_ always have
        // the same size and their last elements belong together.
        keys_.emplace_back();
        return true;
    }
    bool close() {
        // The container is taken off both stacks before add runs; otherwise add would see it as
        // its own parent. After the pops, the last key slot is the one under which the parent is
        // waiting for this value.
        Value done = std::move(open_.back());
        open_.pop_back();
        keys_.pop_back();
        return add(std::move(done));
    }

    std::vector<Value> open_;
    std::vector<std::string> keys_;
    std::optional<Value> root_;
    std::string error_;
};

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
                // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character
                // would be negative, compare below 0x20 and be escaped. With it they are copied
                // unchanged.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Words a float so that it can't be mistaken for an integer: 5.0, which fmt may print as "5",
// becomes "5.0", while "1e+30" already shows its kind. NaN and infinity are handled first, as they
// would otherwise gain a ".0" too.
std::string float_text(double v) {
    if (std::isnan(v)) {
        return "NaN";
    }
    if (std::isinf(v)) {
        return v < 0 ? "-inf" : "inf";
    }
    std::string text = fmt::format("{}", v);
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// The layout only refers to the array through a span, so the array passed in must outlive it; the
// constexpr arrays below have static storage.
template <typename R, std::size_t N>
RecordLayout<R> layout_of(std::string_view name, std::size_t positional_required,
                          const std::array<Field<R>, N>& fields) {
    return RecordLayout<R>{name, positional_required, std::span<const Field<R>>(fields)};
}

// In these tables the order is part of the format: the array form assigns element i to entry i.
// New entries belong at the end, with required ones ahead of optional ones. An absent optional key
// keeps the record's default, here false or an empty optional.
constexpr std::array QUERY_TAB_FIELDS{
    field<&QueryTab::name>("name", true),
    field<&QueryTab::query>("query", true),
    field<&QueryTab::cursor_position>("cursor_position", true),
    field<&QueryTab::is_modified>("is_modified", false),
    field<&QueryTab::connection>("connection", false),
    field<&QueryTab::nosql_scope>("nosql_scope", false),
};
constexpr std::array QUERY_TABS_STATE_FIELDS{
    field<&QueryTabsState::tabs>("tabs", true),
    field<&QueryTabsState::active_tab>("active_tab", true),
};
constexpr std::array MANIFEST_ASSET_FIELDS{
    field<&ManifestAsset::name>("name", true),
    field<&ManifestAsset::url>("url", true),
    field<&ManifestAsset::sha256>("sha256", true),
};
// Absent `notes` and `assets` stay empty, but an explicit null is refused, since only
// std::optional members accept it.
constexpr std::array MANIFEST_FIELDS{
    field<&Manifest::version>("version", true),
    field<&Manifest::page_url>("page_url", true),
    field<&Manifest::notes>("notes", false),
    field<&Manifest::assets>("assets", false),
};
constexpr std::array HISTORY_ENTRY_FIELDS{
    field<&HistoryEntry::sql>("sql", true), field<&HistoryEntry::connection>("connection", true),
    field<&HistoryEntry::at>("at", true),   field<&HistoryEntry::duration_ms>("duration_ms", true),
    field<&HistoryEntry::ok>("ok", true),
};
// The last argument marks the value as secret, so a token given as the number 123 is reported as
// "invalid type: integer, expected a string" without the digits.
constexpr std::array CLI_TOKEN_FIELDS{
    field<&CliTokenResponse::access_token>("accessToken", true, true),
};

template <typename T>
std::expected<T, std::string> from_json_text(std::string_view text) {
    auto value = parse_json(text);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    auto read = read_value<T>(*value);
    if (!read) {
        return std::unexpected(toml_error_text(read.error()));
    }
    return std::move(*read);
}

}  // namespace

std::expected<Value, std::string> parse_toml(std::string_view text) {
    // The installed toml++ library reports syntax errors by exception only.
    try {
        const toml::table root = toml::parse(text);
        // Must come before from_toml, which recurses once per level.
        if (const toml::node* deep = too_deep(root)) {
            return std::unexpected(toml_error_text(ReadError{
                fmt::format("nested deeper than {} levels", MAX_TOML_DEPTH), position_of(deep->source())}));
        }
        return from_toml(root);
    } catch (const toml::parse_error& error) {
        return std::unexpected(
            toml_error_text(ReadError{std::string(error.description()), position_of(error.source())}));
    }
}

std::expected<Value, std::string> parse_json(std::string_view text) {
    JsonBuilder builder;
    // The returned flag isn't needed: when an event handler stops the parse, the builder holds the
    // reason and result() reports it.
    nlohmann::json::sax_parse(text, &builder);
    return std::move(builder).result();
}

std::string toml_error_text(const ReadError& error) {
    if (error.pos.line == 0) {
        return error.message;
    }
    return fmt::format("TOML parse error at line {}, column {}\n{}", error.pos.line, error.pos.column,
                       error.message);
}

// Containers and dates are named by kind even when not secret. The explicit return type gives
// std::visit the same type from every branch. The final else stands for Table, so an alternative
// added to Value would be called "map" until it gets its own branch.
std::string describe_unexpected(const Value& value, bool secret) {
    return std::visit(
        [secret](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Value::Null>) {
                return "null";
            } else if constexpr (std::is_same_v<V, bool>) {
                return secret ? "boolean" : fmt::format("boolean `{}`", v);
            } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) {
                return secret ? "integer" : fmt::format("integer `{}`", v);
            } else if constexpr (std::is_same_v<V, double>) {
                return secret ? "floating point" : fmt::format("floating point `{}`", float_text(v));
            } else if constexpr (std::is_same_v<V, std::string>) {
                return secret ? "string" : "string " + debug_quoted(v);
            } else if constexpr (std::is_same_v<V, Value::DateTime>) {
                return "datetime";
            } else if constexpr (std::is_same_v<V, Value::Array>) {
                return "sequence";
            } else {
                return "map";
            }
        },
        value.data);
}

ReadError invalid_type(const Value& value, std::string_view expected, bool secret) {
    return ReadError{
        fmt::format("invalid type: {}, expected {}", describe_unexpected(value, secret), expected),
        value.pos};
}

// For example, a QueryTab given as a two-element array yields "invalid length 2, expected struct
// QueryTab with 6 elements".
ReadError invalid_length(const Value& value, std::size_t length, std::string_view expected) {
    return ReadError{fmt::format("invalid length {}, expected {}", length, expected), value.pos};
}

// The number must match the leading required entries of the field table: here 3, so arrays of 3 to
// 6 elements are accepted. The name appears in messages as "struct QueryTab".
RecordLayout<QueryTab> RecordReader<QueryTab>::layout() {
    return layout_of<QueryTab>("QueryTab", 3, QUERY_TAB_FIELDS);
}
RecordLayout<QueryTabsState> RecordReader<QueryTabsState>::layout() {
    return layout_of<QueryTabsState>("QueryTabsState", 2, QUERY_TABS_STATE_FIELDS);
}
RecordLayout<ManifestAsset> RecordReader<ManifestAsset>::layout() {
    return layout_of<ManifestAsset>("ManifestAsset", 3, MANIFEST_ASSET_FIELDS);
}
// Two elements are enough in the array form; the third and fourth fill `notes` and `assets`.
RecordLayout<Manifest> RecordReader<Manifest>::layout() {
    return layout_of<Manifest>("Manifest", 2, MANIFEST_FIELDS);
}
// All five fields are required, so the array form must have exactly five elements.
RecordLayout<HistoryEntry> RecordReader<HistoryEntry>::layout() {
    return layout_of<HistoryEntry>("HistoryEntry", 5, HISTORY_ENTRY_FIELDS);
}
RecordLayout<CliTokenResponse> RecordReader<CliTokenResponse>::layout() {
    return layout_of<CliTokenResponse>("CliTokenResponse", 1, CLI_TOKEN_FIELDS);
}

// The value tree keeps its TOML positions, so a wrong type is reported with line and column just
// as a syntax error is. Empty text parses as an empty table and then fails on the missing `tabs`.
std::expected<QueryTabsState, std::string> query_tabs_from_toml(std::string_view text) {
    auto value = parse_toml(text);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    auto read = read_value<QueryTabsState>(*value);
    if (!read) {
        return std::unexpected(toml_error_text(read.error()));
    }
    return std::move(*read);
}

// Keys not in the field table are skipped, so a manifest may carry extra ones.
std::expected<Manifest, std::string> manifest_from_json(std::string_view text) {
    return from_json_text<Manifest>(text);
}

// The root must be an array, and an empty one gives an empty history. Reading stops at the first
// bad entry and returns its error, not the entries before it.
std::expected<std::vector<HistoryEntry>, std::string> history_from_json(std::string_view text) {
    return from_json_text<std::vector<HistoryEntry>>(text);
}

// Other keys in the answer are ignored, but a repeated `accessToken` is an error.
std::expected<CliTokenResponse, std::string> cli_token_from_json(std::string_view text) {
    return from_json_text<CliTokenResponse>(text);
}

}  // namespace ql::engine::config
