/*
 * Runs a table page's query and completes its result, decides whether a result can be edited, and
 * turns pending grid edits into bound statements. open_table has the key attached to the result;
 * result_is_editable later checks that key against the column names, and editable_source_table
 * also requires SQL that reads one table. build_change_statements fills two parallel lists,
 * statements and expected row counts, which must grow together. Nothing here keeps state between
 * calls.
 */
#include "engine/ops/rows.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "engine/db/columns.hpp"
#include "engine/db/primary_key.hpp"
#include "engine/sql/builders.hpp"
#include "engine/sql/classify.hpp"
#include "engine/sql/quoting.hpp"

namespace ql::engine::ops {
namespace {

// Lowers by Unicode rules in the root locale, so the answer does not depend on the machine's
// language (Turkish rules would turn "I" into a dotless i). ÉTAT_ID becomes état_id, which a
// byte-wise ASCII lowering would miss.
std::string unicode_lower(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace

std::expected<records::QueryResult, std::string> open_table(
    std::string_view select, std::string_view table, const db::DbConnection& run_on,
    const db::DbConnection& catalogue, std::stop_token stop,
    std::span<const std::optional<std::string>> params) {
    const DbType type = run_on.db_type();
    if (type == DbType::MongoDB || type == DbType::Redis) {
        return std::unexpected(fmt::format("Opération SQL indisponible pour {}", type));
    }
    auto result = params.empty() ? db::execute_query(std::nullopt, run_on, select, stop)
                                 : db::execute_query_params(std::nullopt, run_on, select, params, stop);
    if (!result) {
        return std::unexpected(std::move(result.error().text));
    }
    db::annotate_table_result(catalogue, select, *result, stop);
    // A failed column lookup is ignored here: the page still succeeds, with its column list left
    // empty.
    if (result->columns.empty() && result->rows.empty()) {
        if (auto columns = db::fetch_columns(catalogue, table, stop)) {
            result->columns = std::move(*columns);
        }
    }
    return std::move(*result);
}

bool result_is_editable(const records::QueryResult& result) {
    if (result.primary_key.empty()) {
        return false;
    }
    std::unordered_set<std::string_view> names;
    // The set holds views into the result's own column names, which outlive it. A repeated name
    // ends the check, since an edit or key named "id" could then mean either column.
    for (const records::Column& column : result.columns) {
        if (!names.insert(column.name).second) {
            return false;
        }
    }
    // The comparison is exact: a key "ID" is not found in a column "id".
    return std::all_of(result.primary_key.begin(), result.primary_key.end(),
                       [&names](const std::string& key) { return names.contains(key); });
}

std::optional<std::string> editable_source_table(std::string_view sql, const records::QueryResult& result) {
    auto table = sql::single_table_select(sql);
    if (!table || !result_is_editable(result)) {
        return std::nullopt;
    }
    return table;
}

std::vector<std::size_t> auto_managed_columns(std::span<const records::Column> columns) {
    // front() on an empty span is undefined, so a result without columns passes an empty name
    // instead.
    const std::string first = columns.empty() ? std::string() : unicode_lower(columns.front().name);
    return sql::skip_generated_columns(columns, first);
}

std::expected<db::ChangeStatements, std::string> build_change_statements(
    DbType type, std::string_view table, std::span<const records::Column> columns,
    const records::RowChanges& changes) {
    db::ChangeStatements out;
    // This comes before the key check, so saving with nothing pending succeeds even on a table
    // without a key.
    if (changes.updates.empty() && changes.inserts.empty() && changes.deletes.empty()) {
        return out;
    }
    if (std::none_of(columns.begin(), columns.end(),
                     [](const records::Column& c) { return c.is_primary_key; })) {
        return std::unexpected(std::string("Lecture seule : pas de clé primaire"));
    }
    // In list order, deletes come first and free their key values for what follows: deleting row 3
    // and inserting a new row 3 can go in one save.
    for (const auto& row : changes.deletes) {
        out.statements.emplace_back(sql::build_delete_bound(table, columns, row, type));
        out.expected_rows.emplace_back(1);
    }
    for (const auto& [before, after] : changes.updates) {
        // An unchanged row yields no statement, and then no expected count is added either, which
        // keeps both lists the same length.
        if (auto update = sql::build_update_bound(table, columns, before, after, type)) {
            out.statements.emplace_back(std::move(*update));
            out.expected_rows.emplace_back(1);
        }
    }
    // Only the cells left empty are left to the server: a value the user typed, even
    // into an id or time-stamp column, is written.
    for (const auto& row : changes.inserts) {
        out.statements.emplace_back(sql::build_insert_bound(table, columns, row, type));
        // An empty entry keeps the lists aligned while setting no row count for the insert.
        out.expected_rows.emplace_back(std::nullopt);
    }
    return out;
}

std::string quote_qualified_name(std::string_view schema, std::string_view name, char open, char close) {
    return sql::quote_identifier(schema, open, close) + "." + sql::quote_identifier(name, open, close);
}

std::string quote_table_reference(std::string_view reference, char open, char close) {
    // Splitting removes quotes already present, so the parts are quoted afresh rather than twice.
    const sql::QualifiedName split = sql::split_qualified_name(reference);
    if (!split.schema) {
        return sql::quote_identifier(split.name, open, close);
    }
    return quote_qualified_name(*split.schema, split.name, open, close);
}

std::string quote_table_reference(std::string_view reference, DbType type) {
    const sql::IdentifierQuotes quotes = sql::identifier_quotes(type);
    return quote_table_reference(reference, quotes.open, quotes.close);
}

records::QueryResult clone_query_result(const records::QueryResult& result) {
    return result;
}

}  // namespace ql::engine::ops
