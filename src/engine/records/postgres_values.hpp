// PostgreSQL values as cell texts: the engine reads every value in the server's text form
// and rewrites the types it has its own display for (floats, booleans, dates and times in
// UTC, intervals, compact JSON, bytea); every other type keeps the server's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ql::engine::records {

// A type's object id as the row description gives it (libpq's Oid).
using PgOid = std::uint32_t;

// Object ids below this one are the server's own (built-in) types.
inline constexpr PgOid pg_first_user_oid = 16384;

// The display name of a built-in type this engine knows by heart ("INT4", "TEXT[]",
// "CHAR" for blank-padded char); nothing for other types, whose names come from the
// catalogue.
[[nodiscard]] std::optional<std::string_view> pg_builtin_type_name(PgOid type) noexcept;

// The display name from a catalogue row: built-in names upper-cased (blank-padded char as
// "CHAR", the one-byte "char" as "\"CHAR\""), a user type's own name as written; an array
// type is its element's name followed by "[]".
[[nodiscard]] std::string pg_catalogue_type_name(PgOid type, std::string_view type_name, bool is_array,
                                                 PgOid element, std::string_view element_name);

// The cell text of one non-NULL value given in the server's text form. The result views
// either `server_text` itself or `scratch`, which the call may overwrite.
[[nodiscard]] std::string_view pg_value_text(PgOid type, std::string_view server_text, std::string& scratch);

// The rewriters, each giving nothing when the text is not in the form it reads (the caller
// then keeps the server's text).
[[nodiscard]] std::optional<std::string> pg_float8_text(std::string_view server_text);
[[nodiscard]] std::optional<std::string> pg_float4_text(std::string_view server_text);
[[nodiscard]] std::optional<std::string> pg_date_text(std::string_view server_text);
[[nodiscard]] std::optional<std::string> pg_time_text(std::string_view server_text);
[[nodiscard]] std::optional<std::string> pg_timestamp_text(std::string_view server_text);
[[nodiscard]] std::optional<std::string> pg_timestamptz_text(std::string_view server_text);
[[nodiscard]] std::optional<std::string> pg_interval_text(std::string_view server_text);
[[nodiscard]] std::optional<std::string> pg_json_text(std::string_view server_text);
// A bytea cell shows its bytes as text when they are clean UTF-8 (no control character),
// else "0x" and upper-case hexadecimal digits, as the other engines show binary values.
[[nodiscard]] std::optional<std::string> pg_bytea_text(std::string_view server_text);
[[nodiscard]] bool pg_bytea_shows_as_text(std::string_view bytes) noexcept;

}  // namespace ql::engine::records
