// Stand-in until the MongoDB shell parser exists: no statement parses, so the console
// formatter leaves MongoDB consoles as they are.
#include "engine/sql/nosql_bridge.hpp"

#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql {

std::vector<std::pair<std::size_t, std::size_t>> split_shell_statements(std::string_view script) {
    std::string_view trimmed = sql::scan::trim_white_space(script);
    if (trimmed.empty()) {
        return {};
    }
    std::size_t start = static_cast<std::size_t>(trimmed.data() - script.data());
    return {{start, start + trimmed.size()}};
}

std::expected<ShellCommand, ShellSyntaxError> parse_shell_command(std::string_view /*statement*/,
                                                                  std::size_t base) {
    return std::unexpected(ShellSyntaxError{"syntaxe MongoDB non prise en charge", base});
}

std::string format_shell_command(const ShellCommand& /*command*/) {
    return {};
}

}  // namespace ql::engine::nosql
