// The per-connection cache of table column lists, and the schema operations that sit on
// it: columns and whole structures read through it, structure changes that drop the
// stale entry of their table.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/db/connector.hpp"
#include "engine/records/result.hpp"
#include "engine/db/structure.hpp"
#include "engine/ops/schema.hpp"

namespace ql::engine::services {

// A cheap handle: copies share one map from table key (exact bytes) to its columns.
class TableCache {
public:
    using Clock = std::chrono::steady_clock;

    explicit TableCache(Clock::duration ttl);

    [[nodiscard]] Clock::duration ttl() const noexcept { return ttl_; }

    // The entry's columns while younger than the time to live.
    [[nodiscard]] std::optional<std::vector<records::Column>> fresh(std::string_view table) const;
    // Stores (or replaces) the entry, stamped once the lock is held.
    void store(std::string_view table, const std::vector<records::Column>& columns) const;
    void remove(std::string_view table) const;

private:
    struct CachedColumns {
        std::vector<records::Column> columns;
        Clock::time_point loaded_at;
    };
    struct Shared {
        std::shared_mutex mutex;
        std::unordered_map<std::string, CachedColumns> entries;
    };

    std::shared_ptr<Shared> shared_;
    Clock::duration ttl_;
};

// An empty cache whose entries live 300 seconds.
[[nodiscard]] TableCache new_table_cache();

// The cached columns, else those read by fetch_columns and stored; a failed read stores
// nothing. No lock is held while the server is asked.
[[nodiscard]] std::expected<std::vector<records::Column>, std::string> cached_table_columns(
    const db::DbConnection& connection, const TableCache& cache, std::string_view table,
    std::stop_token stop);

// The same columns as the structure forms edit them (type name as data type, no default).
[[nodiscard]] std::expected<std::vector<ops::ColumnSpec>, std::string> table_columns(
    const db::DbConnection& connection, const TableCache& cache, std::string_view table, std::stop_token stop);

// Fails only when the columns fail; any other part's failure leaves its list empty and
// its error text set.
[[nodiscard]] std::expected<db::TableStructure, std::string> table_structure(const db::DbConnection& connection,
                                                                             const TableCache& cache,
                                                                             std::string_view table,
                                                                             std::stop_token stop);

// Runs the change and gives the SQL text it ran; on success the changed table's entry is
// dropped from the cache.
[[nodiscard]] std::expected<std::string, std::string> execute_ddl(const db::DbConnection& connection,
                                                                  const TableCache& cache,
                                                                  const ops::StructureChange& change,
                                                                  config::DbType type, std::stop_token stop);

}  // namespace ql::engine::services
