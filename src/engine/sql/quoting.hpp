// Identifier quoting for every engine, and reading schema-qualified names that users
// type or that are stored as text; also the SQLite PRAGMA texts, which take no bound
// parameters and so are built with quote doubling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/config/config.hpp"

namespace ql::engine::sql {

using config::DbType;

struct IdentifierQuotes {
    char open;
    char close;

    bool operator==(const IdentifierQuotes&) const = default;
};

// Double quotes, backquotes (MySQL) or brackets (SQL Server, Azure SQL).
[[nodiscard]] IdentifierQuotes identifier_quotes(DbType type) noexcept;

// `open`, the name with every `close` doubled, `close`. The opening character is never
// doubled: for brackets only ']' ends the name.
[[nodiscard]] std::string quote_identifier(std::string_view name, char open, char close);
[[nodiscard]] std::string quote_identifier(std::string_view name, DbType type);

struct QualifiedName {
    std::optional<std::string> schema;  // never an empty text
    std::string name;

    bool operator==(const QualifiedName&) const = default;
};

// Splits "schema.name" (each part optionally quoted with "…", `…` or […]) and unquotes
// the parts. Parts before the schema (database, server) are dropped.
[[nodiscard]] QualifiedName split_qualified_name(std::string_view text);
// "schema.name" of the unquoted parts, or the unquoted name alone.
[[nodiscard]] std::string normalize_qualified_name(std::string_view text);
[[nodiscard]] std::string unqualified_name(std::string_view text);

// PRAGMA pragma('table') or PRAGMA "schema".pragma('table'); `pragma` goes in unchanged.
[[nodiscard]] std::string sqlite_pragma_query(const std::optional<std::string>& schema,
                                              std::string_view pragma, std::string_view table);

}  // namespace ql::engine::sql
