#include "engine/db/primary_key.hpp"

#include <gtest/gtest.h>

#include "engine/db/names.hpp"

namespace ql::engine::db {
namespace {

// Neither engine has tables to ask a server about: the answers need no connection at all.
TEST(TableMetadataWithoutSql, MongoKeyIsIdAndRedisHasNoTables) {
    const DbConnection mongo(DbConnection::Mongo{});
    auto key = fetch_primary_key(mongo, "shop.orders", {});
    ASSERT_TRUE(key) << key.error().text;
    EXPECT_EQ(*key, std::vector<std::string>{"_id"});
    auto bad = fetch_primary_key(mongo, "orders", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, parse_collection_ref("orders").error());

    const DbConnection redis(DbConnection::Redis{});
    for (auto outcome :
         {fetch_primary_key(redis, "t", {}).error(), fetch_column_nullability(redis, "t", {}).error()}) {
        EXPECT_EQ(outcome.text, "Redis : pas de tables ni de colonnes");
    }

    // Their results are left exactly as they came.
    records::QueryResult result;
    result.columns.push_back(records::Column{"_id", "ObjectId", true, false});
    const records::QueryResult before = result;
    annotate_table_result(mongo, "SELECT * FROM orders", result, {});
    annotate_table_result(redis, "SELECT * FROM orders", result, {});
    EXPECT_EQ(result, before);
}

}  // namespace
}  // namespace ql::engine::db
