// Completion in a Redis console: command names at the start of a line, database numbers
// after SELECT, known key names after a command whose first argument is a key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/completion.hpp"

namespace ql::engine::nosql::redis {

[[nodiscard]] sql::CompletionOutcome complete_redis(std::string_view text, std::size_t cursor,
                                                    const std::vector<std::string>& known_keys);

}  // namespace ql::engine::nosql::redis
