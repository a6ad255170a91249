/*
 * Carries out one MongoDB or Redis write at a time and lists the indexes of a collection. The job
 * first fills a NosqlOpDone as if the write had succeeded, with its text and what to reload, then
 * sends the request either to the Redis commands or to run_mongo. A failure only changes the error
 * flag and the message. The kind of request is tested in several places, so a new alternative of
 * the variant has to be added to the success text, the refresh, the Redis test and the branch that
 * runs it.
 */
#include "gui/worker/nosql_write.hpp"

#include "engine/nosql/mongo/client.hpp"
#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/edits.hpp"
#include "engine/nosql/mongo/exec.hpp"
#include "engine/nosql/mongo/flatten.hpp"
#include "engine/nosql/mongo/indexes.hpp"
#include "engine/nosql/nosql.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/nosql/redis/transfer.hpp"
#include "engine/sql/scan_chars.hpp"

#include <fmt/format.h>

namespace ql::gui::worker {

namespace {

namespace nw = nosql_write;
namespace mongo = engine::nosql::mongo;
namespace redis = engine::nosql::redis;
using redis::display_bytes;

// Only a list of exactly one operation gets its own wording. A rename together with an expiry, for
// example, falls through to the general text at the end.
std::string key_ops_text(const nw::KeyOps& k) {
    if (k.ops.size() == 1) {
        if (std::holds_alternative<redis::edit::Delete>(k.ops[0])) {
            return fmt::format("Clé {} supprimée", display_bytes(k.key));
        }
        if (const auto* rename = std::get_if<redis::edit::Rename>(&k.ops[0])) {
            return fmt::format("Clé {} renommée en {}", display_bytes(k.key), display_bytes(rename->new_key));
        }
        if (const auto* expire = std::get_if<redis::edit::Expire>(&k.ops[0])) {
            // An Expire without seconds takes the expiry away, hence the wording for a persistent
            // key.
            return expire->seconds ? fmt::format("Clé {} : expire dans {} s", display_bytes(k.key), *expire->seconds)
                                   : fmt::format("Clé {} rendue persistante", display_bytes(k.key));
        }
    }
    return fmt::format("Clé {} modifiée", display_bytes(k.key));
}

// Lets unique_ptr release the driver's C handle on every way out; unique_ptr doesn't call the
// deleter on a null pointer.
struct DatabaseDeleter {
    void operator()(mongoc_database_t* database) const noexcept { mongoc_database_destroy(database); }
};
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;

// The handle belongs to the leased client, so the lease must outlive the returned pointer. Callers
// declare the lease first or use the handle as a temporary.
mongo::CollectionPtr collection_of(const mongo::MongoClient::Lease& lease, const std::string& db,
                                   const std::string& collection) {
    return mongo::CollectionPtr(mongoc_client_get_collection(lease.get(), db.c_str(), collection.c_str()));
}

// The reply is optional because only some driver calls fill one. The return type matches result in
// run_mongo, so a branch can assign it directly.
std::expected<void, std::string> failed(const bson_error_t& error, const bson_t* reply = nullptr) {
    return std::unexpected(mongo::mongo_error_message(error, reply));
}

// Runs one MongoDB write through the driver's own calls (no shell text is printed and read
// back); the index name for CreateIndex, empty otherwise.
std::expected<std::string, std::string> run_mongo(const mongo::MongoClient& client, const NosqlWriteRequest& request) {
    bson_error_t error{};
    // Starts as a success, so most branches assign it only when their call fails.
    std::expected<void, std::string> result;
    if (const auto* cc = std::get_if<nw::CreateCollection>(&request)) {
        // A blank name is refused before a client is leased. The trimmed text serves only this
        // test; the driver gets the name as it was given.
        if (engine::sql::scan::trim_white_space(cc->collection).empty()) {
            return std::unexpected(std::string("MongoDB : nom de collection attendu"));
        }
        const auto lease = client.lease();
        // Declared after the lease, so it is destroyed before the client goes back.
        const DatabasePtr database(mongoc_client_get_database(lease.get(), cc->db.c_str()));
        // The driver returns a handle to the new collection. It isn't used, but it has to be
        // released, and a null one is the sign of failure.
        const mongo::CollectionPtr created(
            mongoc_database_create_collection(database.get(), cc->collection.c_str(), nullptr, &error));
        if (!created) {
            result = failed(error);
        }
    } else if (const auto* dc = std::get_if<nw::DropCollection>(&request)) {
        const auto lease = client.lease();
        if (!mongoc_collection_drop_with_opts(collection_of(lease, dc->db, dc->collection).get(), nullptr, &error)) {
            result = failed(error);
        }
    } else if (const auto* clear = std::get_if<nw::ClearCollection>(&request)) {
        const auto lease = client.lease();
        // An empty filter matches every document. Deleting by filter keeps the collection and its
        // indexes, which a drop would remove.
        const mongo::BsonDoc everything;
        mongo::DriverReply reply;
        if (!mongoc_collection_delete_many(collection_of(lease, clear->db, clear->collection).get(),
                                           &everything.get(), nullptr, &reply.doc, &error)) {
            // The server's reply goes along with the error, so that the message can draw on both.
            result = failed(error, &reply.doc);
        }
    } else if (const auto* dd = std::get_if<nw::DropDatabase>(&request)) {
        const auto lease = client.lease();
        const DatabasePtr database(mongoc_client_get_database(lease.get(), dd->db.c_str()));
        if (!mongoc_database_drop_with_opts(database.get(), nullptr, &error)) {
            result = failed(error);
        }
    } else if (const auto* ci = std::get_if<nw::CreateIndex>(&request)) {
        // Returns directly because its success value is the index name, which the void result
        // below couldn't carry.
        return mongo::mongo_create_index(client, mongo::collection_target_new(ci->db, ci->collection), ci->keys,
                                         ci->options);
    } else if (const auto* di = std::get_if<nw::DropIndex>(&request)) {
        result = mongo::mongo_drop_index(client, mongo::collection_target_new(di->db, di->collection), di->name);
    } else {
        // Only the Redis alternatives come this far. The job sorts them out beforehand, so this
        // guards against another caller.
        return std::unexpected(std::string("Opération MongoDB demandée à une connexion Redis"));
    }
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return std::string();
}

}  // namespace

// Each branch is compiled only for its own type and may use that type's fields. The last one takes
// KeyOps: a new alternative without a branch fails to compile there, since key_ops_text accepts
// nothing else.
std::string nosql_write_success_text(const NosqlWriteRequest& request) {
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, nw::CreateCollection>) {
                return fmt::format("Collection {}.{} créée", r.db, r.collection);
            } else if constexpr (std::is_same_v<T, nw::DropCollection>) {
                return fmt::format("Collection {}.{} supprimée", r.db, r.collection);
            } else if constexpr (std::is_same_v<T, nw::ClearCollection>) {
                return fmt::format("Collection {}.{} vidée", r.db, r.collection);
            } else if constexpr (std::is_same_v<T, nw::DropDatabase>) {
                return fmt::format("Base {} supprimée", r.db);
            } else if constexpr (std::is_same_v<T, nw::CreateIndex>) {
                // The name isn't known before the server has run the request; the job puts it in
                // afterwards.
                return fmt::format("Index créé sur {}.{}", r.db, r.collection);
            } else if constexpr (std::is_same_v<T, nw::DropIndex>) {
                return fmt::format("Index {} de {}.{} supprimé", r.name, r.db, r.collection);
            } else if constexpr (std::is_same_v<T, nw::FlushDb>) {
                return fmt::format("Base db{} vidée", r.db);
            } else if constexpr (std::is_same_v<T, nw::CreateKey>) {
                return fmt::format("Clé {} créée", display_bytes(r.key));
            } else {
                return key_ops_text(r);
            }
        },
        request);
}

// Picks the narrowest reload that shows the change. Creating or dropping a collection and dropping
// a database end in the last branch and reload the tree, and so would a new alternative, without
// any compile error.
NosqlRefresh nosql_write_refresh(const NosqlWriteRequest& request) {
    return std::visit(
        [](const auto& r) -> NosqlRefresh {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, nw::ClearCollection>) {
                return refresh::Documents{r.db, r.collection};
            } else if constexpr (std::is_same_v<T, nw::CreateIndex> || std::is_same_v<T, nw::DropIndex>) {
                return refresh::Indexes{r.db, r.collection};
            } else if constexpr (std::is_same_v<T, nw::FlushDb> || std::is_same_v<T, nw::CreateKey> ||
                                 std::is_same_v<T, nw::KeyOps>) {
                return refresh::RedisDb{r.db};
            } else {
                return refresh::Tree{};
            }
        },
        request);
}

JobBody job_nosql_destructive(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                              NosqlWriteRequest request) {
    // A write runs to its end: the stop token it is handed is never the tab's.
    return [connection = std::move(connection), name = std::move(connection_name),
            request = std::move(request)](std::stop_token) -> WorkerEvent {
        // Built before the write, as a success. The body isn't mutable, so the name is copied and
        // the captures stay intact.
        NosqlOpDone done{name, nosql_write_refresh(request), false, nosql_write_success_text(request)};
        // Keeps the name and the refresh target, so the window learns what the write concerned
        // even when it failed.
        auto fail = [&](std::string error) {
            done.is_error = true;
            done.message = std::move(error);
            return done;
        };
        // Decides which kind of handle is asked of the connection. A Redis alternative missing
        // here would be sent to run_mongo and refused.
        const bool is_redis = std::holds_alternative<nw::FlushDb>(request) ||
                              std::holds_alternative<nw::CreateKey>(request) ||
                              std::holds_alternative<nw::KeyOps>(request);
        if (is_redis) {
            auto handle = engine::nosql::as_redis_connection(*connection);
            if (!handle) {
                return fail(handle.error());
            }
            std::expected<void, std::string> result;
            if (const auto* flush = std::get_if<nw::FlushDb>(&request)) {
                result = redis::redis_flushdb(*handle, flush->db);
            } else if (const auto* create = std::get_if<nw::CreateKey>(&request)) {
                // A new key is never written over one that exists.
                auto written = redis::redis_write_keys(*handle, create->db, create->key, create->value, create->ttl,
                                                       false, std::stop_token{});
                // Only the error is of interest; the success text was prepared beforehand.
                if (!written) {
                    result = std::unexpected(written.error());
                }
            } else {
                // The test above leaves KeyOps as the only possible alternative here, so std::get
                // can't throw.
                const auto& ops = std::get<nw::KeyOps>(request);
                auto applied = redis::redis_apply_edits(*handle, ops.db, ops.key, ops.ops);
                if (!applied) {
                    result = std::unexpected(applied.error());
                }
            }
            return result ? done : fail(result.error());
        }
        auto client = engine::nosql::as_mongo_connection(*connection);
        if (!client) {
            return fail(client.error());
        }
        auto ran = run_mongo(client->get(), request);
        if (!ran) {
            return fail(std::move(ran.error()));
        }
        if (const auto* ci = std::get_if<nw::CreateIndex>(&request)) {
            // Replaces the prepared text, now that run_mongo has returned the name of the index.
            done.message = fmt::format("Index {} créé sur {}.{}", *ran, ci->db, ci->collection);
        }
        return done;
    };
}

JobBody job_mongo_indexes(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                          std::string db, std::string collection, JobId job_id) {
    return [=](std::stop_token) -> WorkerEvent {
        // The result slot starts empty and receives either the list or the error, so the window
        // gets one IndexList with its job id in both cases.
        IndexList list{connection_name, db, collection, job_id, {}};
        auto client = engine::nosql::as_mongo_connection(*connection);
        if (!client) {
            list.result = std::unexpected(client.error());
        } else {
            list.result = mongo::mongo_index_infos(client->get(), mongo::collection_target_new(db, collection));
        }
        return list;
    };
}

}  // namespace ql::gui::worker
