/*
 * Matches column names to the spelling a table uses and splits two-part names. Foreign-key lookup
 * goes through match_column_name when a column is listed, and parse_collection_ref turns an empty
 * result of unquote_name into an error text.
 */
#include "engine/db/names.hpp"

#include "engine/sql/quoting.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::db {

std::string match_column_name(const std::vector<std::string>& columns, std::string_view wanted) {
    for (const auto& column : columns) {
        if (sql::scan::equals_ascii_ci(column, wanted)) {
            return column;
        }
    }
    return std::string(wanted);
}

std::string referenced_column_name(const SqliteTableInfo& table, const std::optional<std::string>& listed,
                                   std::size_t position) {
    if (listed) {
        return match_column_name(table.columns, *listed);
    }
    // SQLite leaves the referenced columns out when the key points at the primary key.
    if (position < table.primary_key.size()) {
        return table.primary_key[position];
    }
    return {};
}

std::optional<std::pair<std::string, std::string>> unquote_name(std::string_view text) {
    text = sql::scan::trim_white_space(text);
    if (text.empty()) {
        return std::nullopt;
    }
    // Only the first character selects the quoted path; a quote appearing later is ordinary text
    // for the split below.
    if (text.front() == '"' || text.front() == '`' || text.front() == '[') {
        auto parts = sql::split_qualified_name(text);
        // A single quoted part such as "shop.orders" has no schema, even though it holds a dot.
        if (!parts.schema || parts.schema->empty() || parts.name.empty()) {
            return std::nullopt;
        }
        return std::pair{std::move(*parts.schema), std::move(parts.name)};
    }
    const auto dot = text.find('.');
    // Rejecting a dot at either end keeps both substrings non-empty. For base.coll.items the dot
    // is at 4, giving base and coll.items.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
        return std::nullopt;
    }
    return std::pair{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
}

std::expected<std::pair<std::string, std::string>, std::string> parse_collection_ref(std::string_view text) {
    if (auto parts = unquote_name(text)) {
        return std::move(*parts);
    }
    return std::unexpected("Collection invalide : « " + std::string(text) + " » (attendu base.collection)");
}

}  // namespace ql::engine::db
