// The NoSQL write jobs against the real Redis and the MongoDB-compatible test servers: each
// request's effect and status text, and a new key that must not replace one.
#include "gui/worker/nosql_jobs.hpp"
#include "gui/worker/nosql_write.hpp"

#include "../integration/server_env.hpp"

#include "engine/db/connector.hpp"
#include "engine/nosql/mongo/client.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "engine/nosql/nosql.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/nosql/redis/transfer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace ql::gui::worker {
namespace {

namespace nw = nosql_write;
namespace redis = engine::nosql::redis;
using engine::config::DbType;

// An unset variable reads as an empty string. Used for the port below, that would make std::stoi
// throw std::invalid_argument, so the variable has to hold digits.
std::string env_or(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Builds the job and calls it at once, so its event is back before the next check. std::get throws
// std::bad_variant_access when the job answers with another kind of event, which fails the test.
NosqlOpDone run(const std::shared_ptr<engine::db::DbConnection>& c, NosqlWriteRequest request) {
    auto event = job_nosql_destructive(c, "n", std::move(request))({});
    return std::get<NosqlOpDone>(event);
}

// A failed connection is recorded as a test failure and comes back as null, so each caller asserts
// the pointer before using it. Both tests declare the runtime before the connection, which means
// their pointer to the connection is released first.
std::shared_ptr<engine::db::DbConnection> redis_connection(base::Runtime& runtime, const std::string& host) {
    engine::config::ConnectionConfig config;
    config.name = "r";
    config.db_type = DbType::Redis;
    config.host = host;
    config.port = static_cast<std::uint16_t>(std::stoi(env_or("QL_TEST_REDIS_PORT")));
    config.password = env_or("QL_TEST_REDIS_PASSWORD");
    config.ssl_mode = engine::config::SslMode::Disable;
    auto opened = engine::db::connect(std::nullopt, config, {}, runtime);
    EXPECT_TRUE(opened) << opened.error().text;
    return opened ? std::make_shared<engine::db::DbConnection>(std::move(*opened)) : nullptr;
}

// Same contract as redis_connection, but host, port and credentials are not set one by one:
// whatever the server needs has to be in the URL.
std::shared_ptr<engine::db::DbConnection> mongo_connection(base::Runtime& runtime, const std::string& url) {
    engine::config::ConnectionConfig config;
    config.name = "m";
    config.db_type = DbType::MongoDB;
    config.uri = url;
    auto opened = engine::db::connect(std::nullopt, config, {}, runtime);
    EXPECT_TRUE(opened) << opened.error().text;
    return opened ? std::make_shared<engine::db::DbConnection>(std::move(*opened)) : nullptr;
}

TEST(NosqlWriteJob, RedisKeyLifecycleAndFlush) {
    QL_REQUIRE_SERVER_ENV(host, "QL_TEST_REDIS_HOST");
    // The lock's name carries the same database number as `db` below; change the two together.
    test::FixtureLock lock("redis-db9");
    base::Runtime runtime;
    auto c = redis_connection(runtime, host);
    ASSERT_TRUE(c);
    const std::uint8_t db = 9;  // a database of its own: FLUSHDB below empties it
    // The process id keeps the keys of two runs apart.
    const std::string key = "ql:nosql-write:" + std::to_string(::getpid());

    auto created = run(c, nw::CreateKey{db, key, redis::HashValue{{{"a", "1"}}}, std::nullopt});
    ASSERT_FALSE(created.is_error) << created.message;
    EXPECT_EQ(created.message, "Clé " + key + " créée");
    EXPECT_TRUE(std::holds_alternative<refresh::RedisDb>(created.refresh));
    // A second key of that name never replaces the first.
    auto again = run(c, nw::CreateKey{db, key, redis::StringValue{"x"}, 30});
    // The refusal comes back as an ordinary event with is_error set, so run() still returns and
    // the message can be checked.
    EXPECT_TRUE(again.is_error);
    EXPECT_NE(again.message.find("existe déjà"), std::string::npos) << again.message;
    auto handle = engine::nosql::as_redis_connection(*c);
    ASSERT_TRUE(handle);
    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // the key exists. Both must hold before the double dereference below.
    auto value = redis::redis_read_export(*handle, db, key);
    ASSERT_TRUE(value && *value);
    // Still the hash with a = 1: the refused request, which carried the string "x", changed
    // neither the type nor the content.
    EXPECT_EQ(**value, redis::RedisValue(redis::HashValue{{{"a", "1"}}}));

    const std::string renamed = key + ":b";
    auto moved = run(c, nw::KeyOps{db, key, {redis::edit::Rename{renamed}}});
    ASSERT_FALSE(moved.is_error) << moved.message;
    EXPECT_EQ(moved.message, "Clé " + key + " renommée en " + renamed);
    // From here on the key is addressed by its new name, since the rename took the old one away.
    auto expiring = run(c, nw::KeyOps{db, renamed, {redis::edit::Expire{100}}});
    EXPECT_EQ(expiring.message, "Clé " + renamed + " : expire dans 100 s");
    auto flushed = run(c, nw::FlushDb{db});
    ASSERT_FALSE(flushed.is_error) << flushed.message;
    EXPECT_EQ(flushed.message, "Base db9 vidée");
    value = redis::redis_read_export(*handle, db, renamed);
    // The read itself must succeed and only the inner layer be empty: this tells a flushed key
    // from a failed read.
    ASSERT_TRUE(value);
    EXPECT_FALSE(*value);
}

TEST(NosqlWriteJob, MongoCollectionsAndDatabase) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    base::Runtime runtime;
    auto c = mongo_connection(runtime, url);
    ASSERT_TRUE(c);
    // The process id gives each run its own database, which the test drops at the end.
    const std::string db = "ql_nosql_write_" + std::to_string(::getpid());
    auto& client = engine::nosql::as_mongo_connection(*c)->get();
    // Asks the server again at each call, so one lambda serves before and after a change. A
    // listing that fails yields an empty list.
    auto names = [&] { return engine::nosql::mongo::mongo_collection_names(client, db).value_or(std::vector<std::string>{}); };

    auto created = run(c, nw::CreateCollection{db, "orders"});
    ASSERT_FALSE(created.is_error) << created.message;
    EXPECT_EQ(created.message, "Collection " + db + ".orders créée");
    EXPECT_EQ(names(), std::vector<std::string>{"orders"});
    // Names come in the order the job lists them, and the comparisons below depend on that order.
    // A failed listing is recorded as a failure, then read as an empty list.
    auto index_names = [&] {
        auto listed = std::get<IndexList>(job_mongo_indexes(c, "n", db, "orders", 4)({}));
        EXPECT_TRUE(listed.result) << listed.result.error();
        std::vector<std::string> out;
        for (const auto& index : listed.result.value_or(std::vector<engine::nosql::mongo::IndexInfo>{})) {
            out.push_back(index.name);
        }
        return out;
    };
    auto keys = engine::nosql::mongo::parse_shell_document("{ email: 1 }");
    ASSERT_TRUE(keys);
    // The empty last document leaves the index unnamed. The default name joins field and
    // direction, so { email: 1 } gives email_1.
    auto indexed = run(c, nw::CreateIndex{db, "orders", *keys, engine::nosql::mongo::BsonDoc{}});
    ASSERT_FALSE(indexed.is_error) << indexed.message;
    // The server names an index left unnamed; the status says which.
    EXPECT_EQ(indexed.message, "Index email_1 créé sur " + db + ".orders");
    EXPECT_EQ(index_names(), (std::vector<std::string>{"_id_", "email_1"}));
    auto unindexed = run(c, nw::DropIndex{db, "orders", "email_1"});
    ASSERT_FALSE(unindexed.is_error) << unindexed.message;
    // The index on _id remains: MongoDB creates it with the collection and does not let it be
    // dropped.
    EXPECT_EQ(index_names(), std::vector<std::string>{"_id_"});
    // Submits a single edit through the update job. The 3 is the tab id, which comes back in the
    // answer and is checked below.
    auto write = [&](engine::nosql::mongo::DocumentEdit edit) {
        return std::get<SubmitDone>(job_mongo_update({db, "orders"}, {std::move(edit)}, c, 3, 8)({}));
    };
    auto inserted = write(engine::nosql::mongo::edit::InsertDocument{*engine::nosql::mongo::parse_shell_document(
        "{ _id: 1, name: 'Ana' }")});
    ASSERT_TRUE(inserted.result) << inserted.result.error();
    EXPECT_EQ(*inserted.result, 1U);
    // The second argument is the _id of the document to replace. The new document repeats _id 1
    // because a replacement cannot change it.
    auto replaced = write(engine::nosql::mongo::edit::ReplaceDocument{
        *engine::nosql::mongo::parse_shell_document("{ _id: 1, name: 'Bo' }"),
        engine::nosql::mongo::BsonValue::from_int32(1)});
    ASSERT_TRUE(replaced.result) << replaced.result.error();
    EXPECT_EQ(replaced.tab_id, 3U);
    auto cleared = run(c, nw::ClearCollection{db, "orders"});
    ASSERT_FALSE(cleared.is_error) << cleared.message;
    // Clearing asks for the documents to be refreshed, whereas creating a Redis key above asked
    // for its database.
    EXPECT_TRUE(std::holds_alternative<refresh::Documents>(cleared.refresh));
    auto dropped = run(c, nw::DropCollection{db, "orders"});
    ASSERT_FALSE(dropped.is_error) << dropped.message;
    EXPECT_TRUE(names().empty());
    (void)run(c, nw::CreateCollection{db, "x"});
    // MongoDB keeps a database only while it holds something. With "orders" dropped, the
    // collection "x" made just above gives this request a database to drop.
    auto gone = run(c, nw::DropDatabase{db});
    ASSERT_FALSE(gone.is_error) << gone.message;
    EXPECT_EQ(gone.message, "Base " + db + " supprimée");
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace ql::gui::worker
