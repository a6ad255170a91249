// What the catalogue reads share: the records of a table's indexes and keys, the typed
// reading of catalogue statement rows, the pooled road those statements take with their
// names bound as parameters, and PostgreSQL's resolution of a table name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/db/connector.hpp"
#include "engine/db/errors.hpp"
#include "engine/db/pool.hpp"
#include "engine/records/result.hpp"
#include "engine/sql/quoting.hpp"

namespace ql::engine::db {

// One index of a table.
struct TableIndex {
    std::string name;
    std::vector<std::string> columns;  // key columns in key order; expressions as text
    bool unique = false;
    bool primary = false;

    bool operator==(const TableIndex&) const = default;
};

// One foreign key of the table.
struct ForeignKey {
    std::string name;  // empty on SQLite
    std::vector<std::string> columns;
    std::string referenced_table;                 // "schema.table"
    std::vector<std::string> referenced_columns;  // pairwise with `columns`

    bool operator==(const ForeignKey&) const = default;
};

// One foreign key of another table that references the given one.
struct ReferencingKey {
    std::string name;               // empty on SQLite
    std::string referencing_table;  // "schema.table"
    std::vector<std::string> columns;
    std::vector<std::string> referenced_columns;  // the given table's, pairwise with `columns`

    bool operator==(const ReferencingKey&) const = default;
};

// Redis has no tables: every catalogue read refuses it with this text.
inline constexpr std::string_view NO_TABLES_TEXT = "Redis : pas de tables ni de colonnes";

// The refusal of an engine whose catalogue reads have no client yet.
[[nodiscard]] DbError catalogue_unavailable(config::DbType type);

// Kinds a catalogue row field is read as; each names the C++ type it gives.
namespace field {
struct Text {
    using type = std::string;  // NULL is a decoding error
};
struct OptionalText {
    using type = std::optional<std::string>;
};
struct Flag {
    using type = bool;
};
struct Int64 {
    using type = std::int64_t;
};
// A list of texts sent by the statement as a JSON array of strings: unlike the display
// text of an array cell, it keeps commas, braces and quotes inside names intact.
struct TextList {
    using type = std::vector<std::string>;
};
}  // namespace field

// Decoders of one cell text; the error is the reason, without the column.
[[nodiscard]] std::expected<std::string, std::string> decode_field(field::Text, std::string_view cell);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> decode_field(field::OptionalText,
                                                                                  std::string_view cell);
[[nodiscard]] std::expected<bool, std::string> decode_field(field::Flag, std::string_view cell);
[[nodiscard]] std::expected<std::int64_t, std::string> decode_field(field::Int64, std::string_view cell);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> decode_field(field::TextList,
                                                                                std::string_view cell);

// The text of a decoding failure of `column` (a position or a name).
[[nodiscard]] DbError decoding_error(std::string_view column, std::string_view reason);

namespace detail {
template <typename... Kinds, std::size_t... I>
std::expected<std::tuple<typename Kinds::type...>, DbError> decode_row(const records::RowView& row,
                                                                       std::span<const std::size_t> positions,
                                                                       std::span<const std::string> labels,
                                                                       std::index_sequence<I...>) {
    std::tuple<typename Kinds::type...> out;
    std::optional<DbError> failure;
    // Field by field from the first; the first failure stops the reading.
    (void)(([&] {
        auto value = decode_field(Kinds{}, row[positions[I]]);
        if (!value) {
            failure = decoding_error(labels[I], value.error());
            return false;
        }
        std::get<I>(out) = std::move(*value);
        return true;
    }() && ...));
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return out;
}

template <typename... Kinds>
std::expected<std::vector<std::tuple<typename Kinds::type...>>, DbError> decode_rows_at(
    const records::QueryResult& result, std::span<const std::size_t> positions,
    std::span<const std::string> labels) {
    std::vector<std::tuple<typename Kinds::type...>> rows;
    rows.reserve(result.rows.size());
    for (const records::RowView row : result.rows) {
        auto decoded = decode_row<Kinds...>(row, positions, labels, std::index_sequence_for<Kinds...>{});
        if (!decoded) {
            return std::unexpected(std::move(decoded.error()));
        }
        rows.push_back(std::move(*decoded));
    }
    return rows;
}
}  // namespace detail

// Every row of `result` read by position into the shape `Kinds...`, in arrival order; the
// first failing field fails the whole read.
template <typename... Kinds>
[[nodiscard]] std::expected<std::vector<std::tuple<typename Kinds::type...>>, DbError> decode_rows(
    const records::QueryResult& result) {
    constexpr std::size_t count = sizeof...(Kinds);
    std::vector<std::size_t> positions(count);
    std::vector<std::string> labels(count);
    for (std::size_t i = 0; i < count; ++i) {
        positions[i] = i;
        labels[i] = std::to_string(i);
    }
    if (!result.rows.empty() && result.rows.width() < count) {
        return std::unexpected(decoding_error(std::to_string(result.rows.width()), "no such column"));
    }
    return detail::decode_rows_at<Kinds...>(result, positions, labels);
}

// The same, each field found by its column name (as the SQLite pragmas are read).
template <typename... Kinds>
[[nodiscard]] std::expected<std::vector<std::tuple<typename Kinds::type...>>, DbError> decode_named_rows(
    const records::QueryResult& result, const std::array<std::string_view, sizeof...(Kinds)>& names) {
    std::vector<std::size_t> positions;
    std::vector<std::string> labels;
    for (const std::string_view name : names) {
        std::size_t found = 0;
        while (found < result.columns.size() && result.columns[found].name != name) {
            ++found;
        }
        if (found == result.columns.size()) {
            if (result.rows.empty()) {
                return std::vector<std::tuple<typename Kinds::type...>>{};
            }
            return std::unexpected(decoding_error(name, "no such column"));
        }
        positions.push_back(found);
        labels.emplace_back(name);
    }
    return detail::decode_rows_at<Kinds...>(result, positions, labels);
}

// Runs one catalogue statement with `params` bound in order, on a pooled connection or
// on one the caller already holds.
template <typename Conn>
[[nodiscard]] std::expected<records::QueryResult, DbError> run_catalogue_statement(
    Conn& conn, std::string_view sql, std::span<const std::optional<std::string>> params,
    std::stop_token stop, std::optional<std::uint64_t> limit = std::nullopt) {
    return conn.execute_params(sql, params, limit, std::move(stop));
}
template <typename Conn>
[[nodiscard]] std::expected<records::QueryResult, DbError> run_catalogue_statement(
    const std::shared_ptr<Pool<Conn>>& pool, std::string_view sql,
    std::span<const std::optional<std::string>> params, std::stop_token stop,
    std::optional<std::uint64_t> limit = std::nullopt) {
    auto lent = pool->acquire(stop);
    if (!lent) {
        return std::unexpected(std::move(lent.error()));
    }
    return run_catalogue_statement(**lent, sql, params, std::move(stop), limit);
}

// run_catalogue_statement, then decode_rows of its result.
template <typename... Kinds, typename Source>
[[nodiscard]] std::expected<std::vector<std::tuple<typename Kinds::type...>>, DbError> catalogue_rows(
    Source& source, std::string_view sql, std::span<const std::optional<std::string>> params,
    std::stop_token stop) {
    auto result = run_catalogue_statement(source, sql, params, std::move(stop));
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return decode_rows<Kinds...>(*result);
}

// Runs one SQLite pragma, which takes no parameters: its names are quoted into the text.
[[nodiscard]] std::expected<records::QueryResult, DbError> run_sqlite_pragma(
    const std::shared_ptr<SqlitePool>& pool, std::string_view pragma_sql, std::stop_token stop);
[[nodiscard]] std::expected<records::QueryResult, DbError> run_sqlite_pragma(SqliteConnection& conn,
                                                                             std::string_view pragma_sql,
                                                                             std::stop_token stop);

// The oid of the PostgreSQL table that $1 (schema, or NULL) and $2 (name) name, found as
// the server finds a name in a statement: an unqualified one through search_path, so a
// table of a later schema of the path, or a temporary one, is found too. NULL when there
// is no such table (or schema), which makes a catalogue statement match no rows. As a
// sub-select it is looked up once per statement, not once per catalogue row scanned.
// A qualified name is read from the catalogue itself: to_regclass refuses a schema the
// user may not use, whose tables the catalogue still describes (pg_temp stands for the
// session's own temporary schema there).
inline constexpr std::string_view PG_TABLE_OID_SQL =
    "(SELECT CASE WHEN $1::text IS NULL THEN to_regclass(quote_ident($2))\n"
    "             ELSE (SELECT c.oid FROM pg_catalog.pg_class c\n"
    "                   JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "                   WHERE c.relname = $2::text\n"
    "                     AND (n.nspname = $1::text\n"
    "                          OR ($1::text = 'pg_temp' AND n.oid = pg_catalog.pg_my_temp_schema())))::regclass\n"
    "        END)";

// `statement` with every "{table_oid}" replaced by PG_TABLE_OID_SQL.
[[nodiscard]] std::string with_table_oid(std::string_view statement);

// The two parameters of PG_TABLE_OID_SQL for a split table reference.
[[nodiscard]] std::array<std::optional<std::string>, 2> postgres_table_params(
    const sql::QualifiedName& table);

// The two parameters of the MySQL statements: the schema, or the empty text that the
// statements turn into the current database, then the name.
[[nodiscard]] std::array<std::optional<std::string>, 2> mysql_table_params(const sql::QualifiedName& table);

}  // namespace ql::engine::db
