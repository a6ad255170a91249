// The per-connection cache of table column lists, so that the structure view and the
// column loaders do not ask the server for the same list again within its time to live.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/db/connector.hpp"
#include "engine/db/errors.hpp"
#include "engine/db/result.hpp"

namespace ql::engine::db {

// A cheap handle: copies share one map from table reference text to its columns.
class TableCache {
public:
    using Clock = std::chrono::steady_clock;

    explicit TableCache(Clock::duration ttl);

    [[nodiscard]] Clock::duration ttl() const noexcept { return ttl_; }

private:
    friend std::expected<std::vector<Column>, DbError> cached_table_columns(const TableCache& cache,
                                                                            const DbConnection& connection,
                                                                            std::string_view table,
                                                                            std::stop_token stop);

    struct CachedColumns {
        std::vector<Column> columns;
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

// The columns stored under exactly `table` while younger than the cache's time to live;
// else read by fetch_columns and stored (a failure is returned and stores nothing). No
// lock is held while the server is asked.
[[nodiscard]] std::expected<std::vector<Column>, DbError> cached_table_columns(const TableCache& cache,
                                                                               const DbConnection& connection,
                                                                               std::string_view table,
                                                                               std::stop_token stop);

}  // namespace ql::engine::db
