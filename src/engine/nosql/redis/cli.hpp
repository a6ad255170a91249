// The console word syntax: splitting one typed line into byte-string words (double and
// single quotes, backslash escapes) and the typed form of any word.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

namespace ql::engine::nosql::redis {

[[nodiscard]] std::expected<std::vector<std::string>, std::string> tokenize_cli_line(std::string_view line);
[[nodiscard]] std::expected<std::size_t, std::string> check_after_closing_quote(std::string_view line,
                                                                               std::size_t pos);
[[nodiscard]] std::string quote_cli_arg(std::string_view word);

// What the console does with a statement before sending it.
namespace verdict {
struct Plain {
    bool operator==(const Plain&) const = default;
};
struct Confirm {
    std::string description;
    bool operator==(const Confirm&) const = default;
};
struct Refuse {
    std::string message;
    bool operator==(const Refuse&) const = default;
};
struct Keys {
    bool operator==(const Keys&) const = default;
};
}  // namespace verdict
using CommandVerdict = std::variant<verdict::Plain, verdict::Confirm, verdict::Refuse, verdict::Keys>;

// (statement text, description) of a statement to confirm before the run.
using CommandWarning = std::pair<std::string, std::string>;
using StatementRange = std::pair<std::size_t, std::size_t>;

// Option words compare ignoring ASCII case only.
[[nodiscard]] bool ascii_equal_ci(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] std::string command_word_upper(const std::string* word);
[[nodiscard]] bool is_zero_timeout(const std::string* word);
[[nodiscard]] std::optional<std::size_t> find_block_option(const std::vector<std::string>& words);
[[nodiscard]] CommandVerdict redis_command_warning(const std::vector<std::string>& words);
[[nodiscard]] std::vector<CommandWarning> redis_script_warnings(std::string_view script,
                                                                const std::vector<StatementRange>& ranges);

struct RedisCommandInfo {
    std::string_view name;
    std::string_view synopsis;
    bool takes_key = false;
};
extern const std::array<RedisCommandInfo, 162> REDIS_COMMANDS;

}  // namespace ql::engine::nosql::redis
