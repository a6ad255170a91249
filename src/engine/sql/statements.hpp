// Cutting scripts into pieces a server runs one at a time: statements at top-level
// semicolons, T-SQL batches at GO lines, and the statement (or transaction block) under
// the editor's cursor. Everything here is pure and never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/config.hpp"

namespace ql::engine::sql {

struct SqlStatement {
    std::size_t start = 0;  // just after the previous separating semicolon, or 0
    std::size_t end = 0;    // the separating semicolon, or the script length
    std::string text;       // the piece without surrounding White_Space; never empty

    bool operator==(const SqlStatement&) const = default;
};

struct GoBatch {
    std::string text;
    std::size_t line = 0;  // 1-based number of the batch's first non-blank line

    bool operator==(const GoBatch&) const = default;
};

namespace cursor {
struct Single {
    std::string text;  // empty when the script holds no statement
    bool operator==(const Single&) const = default;
};
struct Block {
    std::vector<std::string> texts;  // from the opening to the closing statement
    bool operator==(const Block&) const = default;
};
// The cursor sits in a transaction block that nothing closes.
struct Unclosed {
    bool operator==(const Unclosed&) const = default;
};
}  // namespace cursor

using CursorStatements = std::variant<cursor::Single, cursor::Block, cursor::Unclosed>;

// Without a dialect the splitter knows the forms every engine shares plus dollar-quoted
// bodies; no backslash escapes anything. With one it reads the text as that server
// would, so that a semicolon the server sees inside a literal, a name or a comment
// never cuts a statement:
//   Postgres: E'…' strings honour backslash escapes, block comments nest;
//   MySQL (and MariaDB): every '…' and "…" honours backslash escapes, `…` names,
//     # comments, and -- opens a comment only before white space or a control
//     character; no dollar quotes;
//   SQLite: […] and `…` names; no dollar quotes;
//   SQLServer, Azure: […] names with ]] inside, block comments nest; no dollar quotes;
//   MongoDB, Redis: as without a dialect.
[[nodiscard]] std::vector<SqlStatement> split_statements(std::string_view text);
[[nodiscard]] std::vector<SqlStatement> split_statements(std::string_view text, config::DbType dialect);

// The dollar-quote tag ($$, $body$) that opens at the start of `text`, as a prefix of it.
[[nodiscard]] std::optional<std::string_view> dollar_quote_tag(std::string_view text);

// T-SQL batches cut at GO lines; a batch with a repeat count n stands n times in a row.
[[nodiscard]] std::vector<GoBatch> split_go_batches(std::string_view text);

// The statement under `cursor` (a byte offset), widened to its whole transaction block.
[[nodiscard]] CursorStatements statements_at_cursor(std::string_view text, std::size_t cursor);
[[nodiscard]] CursorStatements statements_at_cursor(std::string_view text, std::size_t cursor,
                                                    config::DbType dialect);

// Judged on the first words after leading comments (split at White_Space, full Unicode
// upper case).
[[nodiscard]] bool opens_transaction(std::string_view statement);
[[nodiscard]] bool closes_transaction(std::string_view statement);

}  // namespace ql::engine::sql
