/*
 * Reads a table's columns for a structure form in one or two steps. The cached list is dropped and
 * table_columns reads it again; on MySQL a second query on information_schema.COLUMNS then
 * overwrites data_type and default_value in that list, with mysql_default_expression turning the
 * catalogue's default into SQL text. Other engines stop after the first step. An error from either
 * read is returned in place of the list, so a half-filled one never reaches the caller.
 */
#include "engine/services/column_definitions.hpp"

#include <algorithm>

#include "base/marks.hpp"
#include "engine/sql/quoting.hpp"

namespace ql::engine::services {

namespace {

// Folds ASCII letters only, whatever the locale, which is enough for the SQL keywords looked for
// here.
bool contains_ci(std::string_view text, std::string_view word) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Doubles backslashes as well as quotes, because MySQL by default reads a backslash in a literal
// as an escape: it's becomes 'it''s'.
std::string sql_string(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'' || c == '\\') {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

std::optional<std::string> mysql_default_expression(std::optional<std::string_view> column_default,
                                                    std::string_view extra) {
    if (!column_default) {
        return std::nullopt;
    }
    const std::string_view d = *column_default;
    if (d == "NULL") {
        return std::nullopt;  // MariaDB writes a NULL default as the word
    }
    // MySQL marks an expression default in EXTRA; MariaDB writes literals quoted and
    // expressions bare, so both come through unchanged.
    if (contains_ci(extra, "DEFAULT_GENERATED") || (!d.empty() && d.front() == '\'') ||
        contains_ci(d, "current_timestamp") || d.find('(') != std::string_view::npos) {
        return std::string(d);
    }
    // The check for empty text is needed because all_of is true of nothing: an empty default must
    // come out as '' and not as no text at all.
    const bool number = !d.empty() && std::all_of(d.begin(), d.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
    });
    return number ? std::string(d) : sql_string(d);
}

std::expected<std::vector<ops::ColumnSpec>, std::string> column_definitions(const db::DbConnection& connection,
                                                                           const TableCache& cache,
                                                                           const ops::TableName& table,
                                                                           std::stop_token stop) {
    const auto type = connection.db_type();
    const auto quoted = table.schema ? sql::quote_identifier(*table.schema, type) + "." +
                                           sql::quote_identifier(table.name, type)
                                     : sql::quote_identifier(table.name, type);
    // A form starts from what the server has now, never from a list cached before a change.
    cache.remove(quoted);
    auto columns = table_columns(connection, cache, quoted, stop);
    if (!columns || type != config::DbType::MySQL) {
        return columns;
    }
    // A table without a schema binds null here, and COALESCE then falls back to the connection's
    // current database.
    const std::vector<std::optional<std::string>> params{table.schema, table.name};
    auto details = db::execute_query_params(
        std::nullopt, connection,
        "SELECT COLUMN_NAME, COLUMN_TYPE, COLUMN_DEFAULT, EXTRA, COLUMN_COMMENT FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = COALESCE(?, DATABASE()) AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
        params, stop);
    if (!details) {
        return std::unexpected(details.error().text);
    }
    for (const auto row : details->rows) {
        // Rows are matched by name, not by position, since the two lists come from separate reads;
        // a column without a matching row keeps what table_columns gave.
        for (auto& column : *columns) {
            if (column.name != row[0]) {
                continue;
            }
            const std::string_view extra = row[3];
            column.data_type = std::string(row[1]);
            if (contains_ci(extra, "auto_increment")) {
                column.data_type += " AUTO_INCREMENT";
            }
            if (!row[4].empty() && row[4] != base::NULL_MARK) {
                column.data_type += " COMMENT " + sql_string(row[4]);
            }
            // The null mark means the catalogue holds no default; it must become nullopt here, or
            // it would be quoted as if it were text.
            const std::optional<std::string_view> d =
                row[2] == base::NULL_MARK ? std::nullopt : std::optional<std::string_view>(row[2]);
            column.default_value = mysql_default_expression(d, extra);
        }
    }
    return columns;
}

}  // namespace ql::engine::services
