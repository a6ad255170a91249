// Printing BSON values and parsed commands back as shell text that the parser reads to
// the same value: documents, typed constructors, dates, doubles, quoting, type names.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/nosql/mongo/bson_value.hpp"

namespace ql::engine::nosql::mongo {

struct ShellCommand;

enum class ShellPrintMode : std::uint8_t { Compact, Indented };

void write_indent(std::string& out, std::size_t level);
void write_shell_value(std::string& out, const bson_value_t& value, ShellPrintMode mode, std::size_t level);
void write_shell_document(std::string& out, const bson_t& doc, ShellPrintMode mode, std::size_t level);
[[nodiscard]] std::string format_shell_value(const bson_value_t& value, ShellPrintMode mode);

[[nodiscard]] std::string quote_shell_string(std::string_view text);
[[nodiscard]] std::string format_shell_double(double value);
// The shortest decimal text without exponent that reads back as the same double.
[[nodiscard]] std::string format_plain_double(double value);
[[nodiscard]] std::optional<std::string> format_iso_date(std::int64_t millis);
[[nodiscard]] std::string join_shell_args(std::span<const BsonValue> args);
[[nodiscard]] std::string collection_call_text(std::string_view collection, std::string_view method,
                                               std::span<const BsonValue> args);
[[nodiscard]] std::string format_shell_command(const ShellCommand& command);
[[nodiscard]] std::string_view bson_type_name(const bson_value_t& value);
[[nodiscard]] std::string bytes16_hex(std::span<const std::uint8_t, 16> bytes);
// Standard Base64 with padding.
[[nodiscard]] std::string base64_text(const std::uint8_t* data, std::size_t len);

// The value alone in libbson's canonical Extended JSON (for its own reader).
[[nodiscard]] std::string canonical_extended_json(const bson_value_t& value);

// A bare identifier: an ASCII letter, "_" or "$", then ASCII letters, digits, "_", "$".
[[nodiscard]] bool is_plain_identifier(std::string_view text) noexcept;

}  // namespace ql::engine::nosql::mongo
