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

#include <fmt/format.h>

namespace ql::gui::worker {

namespace {

namespace nw = nosql_write;
namespace mongo = engine::nosql::mongo;
namespace redis = engine::nosql::redis;
using redis::display_bytes;

std::string key_ops_text(const nw::KeyOps& k) {
    if (k.ops.size() == 1) {
        if (std::holds_alternative<redis::edit::Delete>(k.ops[0])) {
            return fmt::format("Clé {} supprimée", display_bytes(k.key));
        }
        if (const auto* rename = std::get_if<redis::edit::Rename>(&k.ops[0])) {
            return fmt::format("Clé {} renommée en {}", display_bytes(k.key), display_bytes(rename->new_key));
        }
        if (const auto* expire = std::get_if<redis::edit::Expire>(&k.ops[0])) {
            return expire->seconds ? fmt::format("Clé {} : expire dans {} s", display_bytes(k.key), *expire->seconds)
                                   : fmt::format("Clé {} rendue persistante", display_bytes(k.key));
        }
    }
    return fmt::format("Clé {} modifiée", display_bytes(k.key));
}

// A collection-level shell command run in the request's database.
std::expected<void, std::string> run_in(const mongo::MongoClient& client, const std::string& db,
                                        mongo::ShellCommand command) {
    std::string scope = db;
    auto outcome = mongo::mongo_execute_command(command, client, scope, 1);
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    return {};
}

}  // namespace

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
    return [connection = std::move(connection), name = std::move(connection_name),
            request = std::move(request)](std::stop_token stop) -> WorkerEvent {
        NosqlOpDone done{name, nosql_write_refresh(request), false, nosql_write_success_text(request)};
        auto fail = [&](std::string error) {
            done.is_error = true;
            done.message = std::move(error);
            return done;
        };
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
                result = redis::redis_flushdb(*handle, flush->db, stop);
            } else if (const auto* create = std::get_if<nw::CreateKey>(&request)) {
                // A new key is never written over one that exists.
                auto written = redis::redis_write_keys(*handle, create->db, create->key, create->value, create->ttl,
                                                       false, stop);
                if (!written) {
                    result = std::unexpected(written.error());
                }
            } else {
                const auto& ops = std::get<nw::KeyOps>(request);
                auto applied = redis::redis_apply_edits(*handle, ops.db, ops.key, ops.ops, stop);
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
        const mongo::MongoClient& c = client->get();
        std::expected<void, std::string> result;
        if (const auto* cc = std::get_if<nw::CreateCollection>(&request)) {
            result = run_in(c, cc->db, mongo::ShellCommand{mongo::shell::CreateCollection{cc->collection, std::nullopt}});
        } else if (const auto* dc = std::get_if<nw::DropCollection>(&request)) {
            result = run_in(c, dc->db, mongo::ShellCommand{mongo::shell::Drop{dc->collection}});
        } else if (const auto* clear = std::get_if<nw::ClearCollection>(&request)) {
            result = run_in(c, clear->db,
                            mongo::ShellCommand{mongo::shell::Delete{clear->collection, mongo::BsonDoc{}, true}});
        } else if (const auto* dd = std::get_if<nw::DropDatabase>(&request)) {
            result = run_in(c, dd->db, mongo::ShellCommand{mongo::shell::DropDatabase{}});
        } else if (const auto* ci = std::get_if<nw::CreateIndex>(&request)) {
            auto created = mongo::mongo_create_index(c, mongo::collection_target_new(ci->db, ci->collection),
                                                     ci->keys, ci->options);
            if (!created) {
                return fail(created.error());
            }
            done.message = fmt::format("Index {} créé sur {}.{}", *created, ci->db, ci->collection);
        } else if (const auto* di = std::get_if<nw::DropIndex>(&request)) {
            result = mongo::mongo_drop_index(c, mongo::collection_target_new(di->db, di->collection), di->name);
        }
        return result ? done : fail(result.error());
    };
}

JobBody job_mongo_document_write(std::shared_ptr<engine::db::DbConnection> connection, std::string db,
                                 std::string collection, engine::nosql::mongo::DocumentEdit write, TabId tab_id,
                                 JobId job_id) {
    return [=](std::stop_token) -> WorkerEvent {
        SubmitDone done{tab_id, job_id, {}};
        auto client = engine::nosql::as_mongo_connection(*connection);
        if (!client) {
            done.result = std::unexpected(client.error());
            return done;
        }
        auto applied = mongo::mongo_apply_edits(client->get(), mongo::collection_target_new(db, collection), {write});
        if (applied) {
            done.result = static_cast<std::uint64_t>(*applied);
        } else {
            done.result = std::unexpected(applied.error());
        }
        return done;
    };
}

JobBody job_mongo_indexes(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                          std::string db, std::string collection, JobId job_id) {
    return [=](std::stop_token) -> WorkerEvent {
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
