/*
 * Serves table columns from a time-limited cache and falls back to the database when an entry is
 * absent or too old. The plain column list and the full structure both go through
 * cached_table_columns, so they share entries. execute_ddl runs a structure change and then drops
 * that table's entry, so the next read fetches again. The entries sit behind a shared_ptr with a
 * reader/writer mutex, which is why const methods can change them.
 */
#include "engine/services/table_cache.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "engine/db/columns.hpp"

namespace ql::engine::services {

TableCache::TableCache(Clock::duration ttl) : shared_(std::make_shared<Shared>()), ttl_(ttl) {}

// Readers hold the lock together. An entry whose age equals the limit is already stale: with 300
// seconds it is served at 299 but not at 300. Stale entries stay in place until store replaces
// them or remove erases them.
std::optional<std::vector<records::Column>> TableCache::fresh(std::string_view table) const {
    std::shared_lock lock(shared_->mutex);
    const auto found = shared_->entries.find(std::string(table));
    if (found == shared_->entries.end() || Clock::now() - found->second.loaded_at >= ttl_) {
        return std::nullopt;
    }
    // The columns are copied into the result while the lock is still held, so the caller's list
    // does not depend on later changes.
    return found->second.columns;
}

void TableCache::store(std::string_view table, const std::vector<records::Column>& columns) const {
    std::unique_lock lock(shared_->mutex);
    // Replacing an existing entry also restarts its age.
    shared_->entries.insert_or_assign(std::string(table), CachedColumns{columns, Clock::now()});
}

void TableCache::remove(std::string_view table) const {
    std::unique_lock lock(shared_->mutex);
    // Erasing a table that has no entry does nothing.
    shared_->entries.erase(std::string(table));
}

TableCache new_table_cache() {
    return TableCache(std::chrono::seconds(300));
}

std::expected<std::vector<records::Column>, std::string> cached_table_columns(
    const db::DbConnection& connection, const TableCache& cache, std::string_view table,
    std::stop_token stop) {
    // No lock is held between this lookup and the store below, so two callers that miss together
    // may both query the database; the later store wins.
    if (auto columns = cache.fresh(table)) {
        return std::move(*columns);
    }
    auto columns = db::fetch_columns(connection, table, std::move(stop));
    if (!columns) {
        // A failure is not stored, so the next call tries the database again.
        return std::unexpected(std::move(columns.error().text));
    }
    // The cache must take its copy before the next line moves the columns out.
    cache.store(table, *columns);
    return std::move(*columns);
}

std::expected<std::vector<ops::ColumnSpec>, std::string> table_columns(const db::DbConnection& connection,
                                                                       const TableCache& cache,
                                                                       std::string_view table,
                                                                       std::stop_token stop) {
    auto columns = cached_table_columns(connection, cache, table, std::move(stop));
    if (!columns) {
        return std::unexpected(std::move(columns.error()));
    }
    std::vector<ops::ColumnSpec> specs;
    specs.reserve(columns->size());
    // These columns are this call's own list, so their strings can be moved without touching the
    // cache.
    for (records::Column& column : *columns) {
        specs.push_back(ops::ColumnSpec{std::move(column.name), std::move(column.type_name), std::nullopt,
                                        column.nullable, column.is_primary_key});
    }
    return specs;
}

std::expected<db::TableStructure, std::string> table_structure(const db::DbConnection& connection,
                                                               const TableCache& cache, std::string_view table,
                                                               std::stop_token stop) {
    // The loader must fail with a DbError, while the cached lookup fails with plain text, hence
    // the wrapping. The stop token is passed by copy because load_structure_parts receives it too.
    const db::ColumnsLoader load_columns = [&]() -> std::expected<std::vector<records::Column>, db::DbError> {
        auto columns = cached_table_columns(connection, cache, table, stop);
        if (!columns) {
            return std::unexpected(db::DbError(std::move(columns.error())));
        }
        return std::move(*columns);
    };
    db::StructureParts parts = db::load_structure_parts(load_columns, connection, table, stop);
    // Columns are the one part that fails the whole call; the other three leave their error in the
    // structure beside an empty list.
    if (!parts.columns) {
        return std::unexpected(std::move(parts.columns.error().text));
    }
    db::TableStructure structure;
    structure.columns = std::move(*parts.columns);
    // A part that failed shows as no entries plus its reason.
    const auto take = [](auto& part, auto& list, std::optional<std::string>& error) {
        if (part) {
            list = std::move(*part);
        } else {
            error = std::move(part.error().text);
        }
    };
    take(parts.indexes, structure.indexes, structure.indexes_error);
    take(parts.foreign_keys, structure.foreign_keys, structure.foreign_keys_error);
    take(parts.referenced_by, structure.referenced_by, structure.referenced_by_error);
    return structure;
}

std::expected<std::string, std::string> execute_ddl(const db::DbConnection& connection, const TableCache& cache,
                                                    const ops::StructureChange& change, config::DbType type,
                                                    std::stop_token stop) {
    // Refused before any SQL is built, so neither the database nor the cache is touched.
    if (type == config::DbType::MongoDB || type == config::DbType::Redis) {
        return std::unexpected(fmt::format("Opération SQL indisponible pour {}", type));
    }
    std::string sql = ops::structure_change_sql(change, type);
    auto result = db::execute_query(std::nullopt, connection, sql, std::move(stop));
    if (!result) {
        return std::unexpected(std::move(result.error().text));
    }
    // Reached only after the statement succeeded; a failed one leaves the entry as it was. The key
    // has to equal the name the columns were stored under, or the old columns would be served
    // until they expire.
    cache.remove(ops::table_key(ops::structure_change_table(change)));
    return sql;
}

}  // namespace ql::engine::services
