// The console word syntax: splitting one typed line into byte-string words (double and
// single quotes, backslash escapes) and the typed form of any word.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ql::engine::nosql::redis {

[[nodiscard]] std::expected<std::vector<std::string>, std::string> tokenize_cli_line(std::string_view line);
[[nodiscard]] std::expected<std::size_t, std::string> check_after_closing_quote(std::string_view line,
                                                                               std::size_t pos);
[[nodiscard]] std::string quote_cli_arg(std::string_view word);

}  // namespace ql::engine::nosql::redis
