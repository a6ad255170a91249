/*
 * Looks a table's columns up under a shared lock, so readers do not block one another, and takes
 * the exclusive lock only to store a fresh answer.
 */
#include "engine/db/table_cache.hpp"

#include <mutex>
#include <utility>

#include "engine/db/columns.hpp"

namespace ql::engine::db {

TableCache::TableCache(Clock::duration ttl) : shared_(std::make_shared<Shared>()), ttl_(ttl) {}

TableCache new_table_cache() {
    return TableCache(std::chrono::seconds(300));
}

std::expected<std::vector<Column>, DbError> cached_table_columns(const TableCache& cache,
                                                                 const DbConnection& connection,
                                                                 std::string_view table,
                                                                 std::stop_token stop) {
    TableCache::Shared& shared = *cache.shared_;
    {
        std::shared_lock lock(shared.mutex);
        const auto found = shared.entries.find(std::string(table));
        // An entry aged exactly the time to live is already stale.
        if (found != shared.entries.end() &&
            TableCache::Clock::now() - found->second.loaded_at < cache.ttl_) {
            // The copy is made while the lock is held, since another caller may replace the entry
            // afterwards.
            return found->second.columns;
        }
    }
    auto columns = fetch_columns(connection, table, std::move(stop));
    if (!columns) {
        return columns;
    }
    std::unique_lock lock(shared.mutex);
    // Callers that miss together each ask the server, and the last store wins. A plain insert
    // would keep the expired entry.
    shared.entries.insert_or_assign(std::string(table),
                                    TableCache::CachedColumns{*columns, TableCache::Clock::now()});
    return columns;
}

}  // namespace ql::engine::db
