// The JSON reader of key files. It builds the same ordered values as the JSON library, with
// three differences that files of large values need: each string is read into a buffer of
// its own size (a 100 MiB value costs 100 MiB once, not a doubling buffer), object members
// are appended in file order in constant time (a name given twice is kept twice), and
// nesting of any depth is read without recursion.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ql::engine::nosql::redis {

// Exactly one JSON value, blanks around it allowed; else a short French reason with the
// byte position.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> read_json(std::string_view text);

}  // namespace ql::engine::nosql::redis
