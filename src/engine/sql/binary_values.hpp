// Binary cells: results show them as "0x" and upper-case hexadecimal; statements must
// send the bytes, wrapped per engine so that the hexadecimal parameter becomes a value of
// the binary type.
#pragma once

#include <string>
#include <string_view>

#include "engine/config/config.hpp"

namespace ql::engine::sql {

// A column whose cells show binary values: BYTEA, BLOB kinds, BINARY, VARBINARY and SQL
// Server's binary types, by the type name of a result column.
[[nodiscard]] bool is_binary_type(std::string_view type_name);
// The bytes a binary column's cell stands for: the digits of a "0x" cell, except a
// PostgreSQL cell whose bytes would have shown as text; any other cell is its own bytes.
[[nodiscard]] std::string binary_cell_bytes(std::string_view type_name, std::string_view cell);
// Upper-case hexadecimal digits of the bytes.
[[nodiscard]] std::string binary_hex(std::string_view bytes);
// The placeholder `mark` of a binary value as the engine must read it
// (decode(…, 'hex'), UNHEX(…), CONVERT(varbinary(max), …, 1), CAST(… AS BLOB)).
[[nodiscard]] std::string binary_placeholder(config::DbType engine, std::string_view mark);
// The parameter that goes with `binary_placeholder` for the cell's bytes.
[[nodiscard]] std::string binary_param(config::DbType engine, std::string_view type_name, std::string_view cell);

}  // namespace ql::engine::sql
