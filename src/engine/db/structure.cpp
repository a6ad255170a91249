/*
 * Reads three parts of a table's structure on helper threads and the columns on the calling
 * thread, then waits for the helpers before handing the parts back together.
 */
#include "engine/db/structure.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "engine/db/indexes.hpp"
#include "engine/db/references.hpp"

namespace ql::engine::db {

StructureParts load_structure_parts(const ColumnsLoader& load_columns, const DbConnection& connection,
                                    std::string_view table, std::stop_token stop) {
    // Each part starts as an error, because a default-built std::expected would hold an empty list
    // and pass for a successful load.
    StructureParts parts{std::unexpected(DbError()), std::unexpected(DbError()), std::unexpected(DbError()),
                         std::unexpected(DbError())};
    std::vector<std::thread> threads;
    threads.reserve(3);
    // Each load writes only its own part; a thread that cannot be had runs its load here.
    auto start = [&](auto load) {
        try {
            threads.emplace_back(load);
        } catch (const std::system_error&) {
            load();
        }
    };
    start([&] { parts.indexes = fetch_indexes(connection, table, stop); });
    start([&] { parts.foreign_keys = fetch_foreign_keys(connection, table, stop); });
    start([&] { parts.referenced_by = fetch_referencing_keys(connection, table, stop); });
    parts.columns = load_columns();
    // The threads hold references to parts and to this call's parameters, so they must end before
    // it returns.
    for (std::thread& thread : threads) {
        thread.join();
    }
    return parts;
}

}  // namespace ql::engine::db
