// The SQL pretty-printer: lays any SQL text out in one conventional style (clauses on
// their own lines, items indented, statements separated by a blank line). It only ever
// changes white space between tokens, keeps keyword case, and never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ql::sqlfmt {

struct FormatOptions {
    std::size_t indent_width = 2;           // spaces per nesting level
    std::size_t lines_between_queries = 2;  // line breaks after a statement's terminator
};

// The text laid out again. Literals, quoted names and comments come back byte for byte,
// and formatting the result again gives the same text. Text whose quotes or comments
// read differently from one SQL dialect to another (a backslash before a quote, a
// comment opened inside a comment) comes back exactly as given: re-spacing it could
// change a literal.
[[nodiscard]] std::string format(std::string_view text, const FormatOptions& options = {});

}  // namespace ql::sqlfmt
