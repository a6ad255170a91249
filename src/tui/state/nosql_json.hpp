// A result row as JSON, as the value viewer shows it and the result export writes it.
// Internal to the terminal front end (it brings in the JSON library).
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "engine/records/result.hpp"

namespace ql::tui {

// The columns in order with the row's cells: an absent field left out, NULL as null, a
// cell that reads as a JSON object or array as that value, any other cell as a string.
[[nodiscard]] nlohmann::json row_as_json(const engine::records::QueryResult& result, std::size_t row);

}  // namespace ql::tui
