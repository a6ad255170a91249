// The consoles' format action: rewrites the selection, or the whole text, of a console
// into the canonical layout (SQL through our pretty-printer with the program's keyword
// case, MongoDB statement by statement). It works on a plain copy of the editor state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/config.hpp"
#include "engine/sql/statements.hpp"

namespace ql::engine::console {

// Stands in for a protected prefixed literal while the pretty-printer runs; {} is the
// literal's index, counted from 0.
inline constexpr std::string_view LITERAL_PLACEHOLDER = "__qh_literal_{}__";

struct ConsoleSelection {
    std::size_t start = 0;  // byte offsets, start not after end
    std::size_t end = 0;
};

// The parts of a console's editable state the formatter reads and writes.
struct ConsoleText {
    std::string text;
    std::optional<ConsoleSelection> selection;
    std::size_t cursor = 0;  // byte offset
    bool modified = false;
};

struct ConsoleFormatOutcome {
    bool replaced = false;   // the range was rewritten: the editor's cursor must follow
    std::size_t cursor = 0;  // the console's cursor offset after the call
};

// Rewrites the selection (or the whole text without one) in place: the cursor goes
// after the inserted text, the selection is cleared and the console marked modified.
// `engine` is empty for SQL consoles; MongoDB consoles go through the shell printer;
// any other engine, blank text and MongoDB text that does not parse leave the console
// untouched. Never fails.
[[nodiscard]] ConsoleFormatOutcome format_console_text(ConsoleText& console,
                                                       std::optional<config::DbType> engine);
// The same for a SQL console whose connection reads quotes as `sql_dialect` says (a
// backslash in a string, "…" strings, $tag$ bodies). Literals and quoted names come back
// byte for byte; without a dialect, text whose strings end in different places for
// different servers is left untouched.
[[nodiscard]] ConsoleFormatOutcome format_console_text(ConsoleText& console,
                                                       std::optional<config::DbType> engine,
                                                       const std::optional<sql::SqlDialect>& sql_dialect);

}  // namespace ql::engine::console
