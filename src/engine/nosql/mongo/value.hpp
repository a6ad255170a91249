// The shell's relaxed value syntax: parsing text into a value tree (unquoted keys,
// either quote, comments, regular-expression literals, constructors such as
// ObjectId(...) or ISODate(...)) and turning the tree into BSON, Extended JSON included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/nosql/mongo/bson_value.hpp"
#include "engine/nosql/mongo/split.hpp"

namespace ql::engine::nosql::mongo {

struct ShellValue;

struct ShellDocument {
    std::vector<std::pair<std::string, ShellValue>> entries;
    std::size_t position = 0;  // of the "{", base included
};

struct ShellArray {
    std::vector<ShellValue> items;
};

struct ShellNull {};

// The parse tree of one value; the alternatives' order is the tag.
struct ShellValue {
    std::variant<BsonValue, ShellDocument, ShellArray, std::string, std::int64_t, double, bool, ShellNull> v;
};

// One call argument and where it starts (after the blanks before it), base included.
struct ShellArg {
    ShellValue value;
    std::size_t position = 0;
};

// The 16 first keys that make a document an Extended JSON form.
inline constexpr std::string_view extended_json_keywords[] = {
    "$oid",    "$date", "$numberInt", "$numberLong",        "$numberDouble", "$numberDecimal",
    "$binary", "$uuid", "$timestamp", "$regularExpression", "$minKey",       "$maxKey",
    "$symbol", "$code", "$dbPointer", "$undefined"};

[[nodiscard]] std::expected<ShellValue, ShellSyntaxError> parse_value(ShellCursor& cursor);
[[nodiscard]] std::expected<BsonValue, ShellSyntaxError> parse_shell_value(std::string_view text);
[[nodiscard]] std::expected<BsonDoc, ShellSyntaxError> parse_shell_document(std::string_view text);
[[nodiscard]] std::expected<BsonValue, ShellSyntaxError> ext_json_to_bson(const ShellValue& value);

// Milliseconds since the epoch of an ISO 8601 / RFC 3339 text, or nothing.
[[nodiscard]] std::optional<std::int64_t> parse_iso_date(std::string_view text);
[[nodiscard]] std::expected<BsonValue, std::string> parse_regex_options(std::string_view pattern,
                                                                        std::string_view options);
[[nodiscard]] std::expected<std::vector<ShellArg>, ShellSyntaxError> parse_call_args(ShellCursor& cursor);
[[nodiscard]] std::expected<ShellValue, ShellSyntaxError> parse_constructor(ShellCursor& cursor,
                                                                            std::string_view name,
                                                                            std::size_t name_position);

[[nodiscard]] std::optional<std::string_view> parse_identifier(ShellCursor& cursor);
[[nodiscard]] std::expected<bool, ShellSyntaxError> eat_char(ShellCursor& cursor, char c);
[[nodiscard]] std::expected<void, ShellSyntaxError> expect_char(ShellCursor& cursor, char c);
[[nodiscard]] std::optional<std::int64_t> bson_as_i64(const ShellValue& value);

// Reads a quoted string at the cursor (which stands on the quote).
[[nodiscard]] std::expected<std::string, ShellSyntaxError> parse_string_literal(ShellCursor& cursor);

}  // namespace ql::engine::nosql::mongo
