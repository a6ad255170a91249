#include "engine/db/structure.hpp"

#include <gtest/gtest.h>

#include "engine/db/columns.hpp"

namespace ql::engine::db {
namespace {

// Engines without tables answer each part without touching a server (no client is behind
// these connections).
TEST(StructureTest, EnginesWithoutTablesAnswerEveryPartThemselves) {
    // The columns come straight from the catalogue reader, as without a cache.
    auto reader = [](const DbConnection& connection, std::string_view table) {
        return [&connection, table] { return fetch_columns(connection, table, {}); };
    };

    const DbConnection redis(DbConnection::Redis{});
    const StructureParts from_redis = load_structure_parts(reader(redis, "keys"), redis, "keys", {});
    for (const DbError* error : {&from_redis.columns.error(), &from_redis.indexes.error(),
                                 &from_redis.foreign_keys.error(), &from_redis.referenced_by.error()}) {
        EXPECT_EQ(error->text, "Redis : pas de tables ni de colonnes");
    }

    const DbConnection mongo(DbConnection::Mongo{});
    const StructureParts bad_reference = load_structure_parts(reader(mongo, "users"), mongo, "users", {});
    EXPECT_EQ(bad_reference.columns.error().text,
              "Collection invalide : « users » (attendu base.collection)");
    EXPECT_EQ(bad_reference.indexes.error().text,
              "Collection invalide : « users » (attendu base.collection)");
    // Collections have no foreign keys, whatever the reference.
    EXPECT_EQ(bad_reference.foreign_keys.value(), std::vector<ForeignKey>{});
    EXPECT_EQ(bad_reference.referenced_by.value(), std::vector<ReferencingKey>{});

}

}  // namespace
}  // namespace ql::engine::db
