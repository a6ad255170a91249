/*
 * Lists, creates and drops the indexes of one collection by sending database commands through a
 * leased client. Listing goes through run_cursor_command, which drains the cursor in the reply;
 * the raw documents can then be reduced to IndexInfo records. Creation builds and checks the index
 * description first, so a refused option fails before a client is leased. Creation and dropping
 * share simple_command, which passes on nothing of the reply on success.
 */
#include "engine/nosql/mongo/indexes.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::mongo {

namespace {

// The options index_description lets through; one name outside this list makes the whole call
// fail.
constexpr std::array<std::string_view, 6> ACCEPTED_OPTIONS = {"name", "unique", "sparse", "expireAfterSeconds",
                                                              "partialFilterExpression", "hidden"};

// The pointer given back lies inside the iterator and holds only until that is used again.
// index_info_from shares one iterator, so it finishes with each value before the next lookup.
const bson_value_t* find_value(const bson_t& doc, const char* key, bson_iter_t& it) {
    return bson_iter_init_find(&it, &doc, key) ? bson_iter_value(&it) : nullptr;
}

}  // namespace

// Reads a flag that may be stored as a bool or as a number, so 1 counts as true. A null pointer,
// which is what find_value gives for a missing field, and types without a case are false.
bool bson_truthy(const bson_value_t* value) {
    if (value == nullptr) {
        return false;
    }
    switch (value->value_type) {
        case BSON_TYPE_BOOL:
            return value->value.v_bool;
        case BSON_TYPE_INT32:
            return value->value.v_int32 != 0;
        case BSON_TYPE_INT64:
            return value->value.v_int64 != 0;
        case BSON_TYPE_DOUBLE: {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &value->value.v_double, sizeof bits);
            return bits != 0;
        }
        default:
            return false;
    }
}

// Fills in just what is present with an expected type. A name that is no string or a key that is
// no document leaves the default in place, without an error.
IndexInfo index_info_from(const bson_t& index) {
    IndexInfo info;
    bson_iter_t it;
    if (const auto* name = find_value(index, "name", it); name && name->value_type == BSON_TYPE_UTF8) {
        info.name.assign(name->value.v_utf8.str, name->value.v_utf8.len);
    }
    if (const auto* key = find_value(index, "key", it); key && key->value_type == BSON_TYPE_DOCUMENT) {
        info.key = BsonValue(*key).as_doc();
    }
    info.unique = bson_truthy(find_value(index, "unique", it));
    info.sparse = bson_truthy(find_value(index, "sparse", it));
    info.hidden = bson_truthy(find_value(index, "hidden", it));
    if (const auto* ttl = find_value(index, "expireAfterSeconds", it)) {
        if (ttl->value_type == BSON_TYPE_INT64) {
            info.expire_after_seconds = ttl->value.v_int64;
        } else if (ttl->value_type == BSON_TYPE_INT32) {
            info.expire_after_seconds = ttl->value.v_int32;
        } else if (ttl->value_type == BSON_TYPE_DOUBLE) {
            // The cast is undefined for NaN and for values beyond int64, so these are settled
            // first. As a double the upper constant rounds to 2^63, hence the >=. A value of
            // 3600.9 becomes 3600.
            const double d = ttl->value.v_double;
            if (std::isnan(d)) {
                info.expire_after_seconds = 0;
            } else if (d >= 9223372036854775807.0) {
                info.expire_after_seconds = std::numeric_limits<std::int64_t>::max();
            } else if (d <= -9223372036854775808.0) {
                info.expire_after_seconds = std::numeric_limits<std::int64_t>::min();
            } else {
                info.expire_after_seconds = static_cast<std::int64_t>(std::trunc(d));
            }
        }
    }
    if (const auto* filter = find_value(index, "partialFilterExpression", it);
        filter && filter->value_type == BSON_TYPE_DOCUMENT) {
        info.partial_filter_expression = BsonValue(*filter).as_doc();
    }
    return info;
}

// Makes one piece of a default index name. A whole double is written as an integer, so 1.0 gives
// age_1 just as the int 1 does; the 1e18 bound keeps the cast within int64. A string goes in as it
// is, as in loc_2dsphere.
std::string index_name_part(std::string_view field, const bson_value_t& value) {
    std::string text;
    if (value.value_type == BSON_TYPE_DOUBLE && std::isfinite(value.value.v_double) &&
        std::trunc(value.value.v_double) == value.value.v_double && std::fabs(value.value.v_double) < 1e18) {
        text = fmt::format("{}", static_cast<std::int64_t>(value.value.v_double));
    } else if (value.value_type == BSON_TYPE_UTF8) {
        text.assign(value.value.v_utf8.str, value.value.v_utf8.len);
    } else {
        text = bson_cell_text(value);
    }
    return fmt::format("{}_{}", field, text);
}

// Copies the other options and appends the new value, so the option ends up last whether or not it
// was there before.
void set_ttl_index_option(BsonDoc& options, std::int64_t seconds) {
    BsonDoc updated;
    bson_copy_to_excluding_noinit(&options.get(), updated.raw(), "expireAfterSeconds", nullptr);
    BSON_APPEND_INT64(updated.raw(), "expireAfterSeconds", seconds);
    options = std::move(updated);
}

// Goes over the options twice: first to check them and pick the name, then to copy them. Nothing
// is built until the checks have passed.
std::expected<BsonDoc, std::string> index_description(const BsonDoc& keys, const std::optional<BsonDoc>& options) {
    if (keys.empty()) {
        return std::unexpected(fmt::format("{} : clés de l'index attendues", "MongoDB"));
    }
    bson_iter_t it;
    std::string name;
    if (options && bson_iter_init(&it, &options->get())) {
        while (bson_iter_next(&it)) {
            const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
            if (std::ranges::find(ACCEPTED_OPTIONS, key) == ACCEPTED_OPTIONS.end()) {
                return std::unexpected(fmt::format("{} : option d'index non prise en charge : {}", "MongoDB", key));
            }
            if (key == "name" && BSON_ITER_HOLDS_UTF8(&it)) {
                std::uint32_t length = 0;
                const char* text = bson_iter_utf8(&it, &length);
                // A name made only of blanks is trimmed to nothing and then treated like a missing
                // one.
                name = sql::scan::trim_white_space(std::string_view(text, length));
            }
        }
    }
    // The default name joins the pieces with underscores: {a: 1, b: -1} gives a_1_b_-1.
    if (name.empty() && bson_iter_init(&it, &keys.get())) {
        while (bson_iter_next(&it)) {
            if (!name.empty()) {
                name += '_';
            }
            name += index_name_part(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)),
                                    *bson_iter_value(&it));
        }
    }
    BsonDoc description;
    BSON_APPEND_DOCUMENT(description.raw(), "key", &keys.get());
    bson_append_utf8(description.raw(), "name", 4, name.data(), static_cast<int>(name.size()));
    if (options && bson_iter_init(&it, &options->get())) {
        while (bson_iter_next(&it)) {
            // The name was written above, trimmed or derived; copying it again would put two into
            // the description.
            if (std::string_view(bson_iter_key(&it)) != "name") {
                (void)append_value(description.raw(), bson_iter_key(&it), *bson_iter_value(&it));
            }
        }
    }
    return description;
}

// Gives at most cap documents, or all of them without a cap. more may be null; it is written only
// once the command has succeeded, so after a refused command it keeps the caller's value.
std::expected<std::vector<BsonDoc>, MongoDriverError> run_cursor_command(mongoc_client_t* client,
                                                                         const std::string& database,
                                                                         const bson_t& command,
                                                                         std::optional<std::uint64_t> cap,
                                                                         bool* more) {
    MongoDriverError failure;
    bson_t reply;
    if (!mongoc_client_read_command_with_opts(client, database.c_str(), &command, nullptr, nullptr, &reply,
                                              &failure.error)) {
        // The driver sets up reply on failure too, so both paths destroy it, here after its
        // content has gone into failure.
        failure.reply = BsonDoc(reply);
        bson_destroy(&reply);
        return std::unexpected(std::move(failure));
    }
    // The cursor takes the reply over and fetches the further batches itself.
    bson_t* owned = bson_copy(&reply);
    bson_destroy(&reply);
    mongoc_cursor_t* cursor = mongoc_cursor_new_from_command_reply_with_opts(client, owned, nullptr);
    std::vector<BsonDoc> out;
    const bson_t* doc = nullptr;
    if (more != nullptr) {
        *more = false;
    }
    while (mongoc_cursor_next(cursor, &doc)) {
        // One document past the cap is fetched to learn whether there is more, then dropped: with
        // a cap of 100 the 101st sets more, and 100 are returned.
        if (cap && out.size() >= *cap) {
            if (more != nullptr) {
                *more = true;
            }
            break;
        }
        out.emplace_back(*doc);
    }
    const bson_t* error_reply = nullptr;
    if (mongoc_cursor_error_document(cursor, &failure.error, &error_reply)) {
        if (error_reply != nullptr) {
            // error_reply belongs to the cursor, so it has to be taken over before the cursor is
            // destroyed.
            failure.reply = BsonDoc(*error_reply);
        }
        mongoc_cursor_destroy(cursor);
        return std::unexpected(std::move(failure));
    }
    mongoc_cursor_destroy(cursor);
    return out;
}

std::expected<std::vector<BsonDoc>, std::string> mongo_list_indexes(const MongoClient& client,
                                                                  const CollectionTarget& target) {
    const auto lease = client.lease();
    BsonDoc command;
    bson_append_utf8(command.raw(), "listIndexes", -1, target.collection.data(),
                     static_cast<int>(target.collection.size()));
    auto listed = run_cursor_command(lease.get(), target.database, command.get(), std::nullopt, nullptr);
    if (!listed) {
        // This one server error is answered with an empty list, so callers see a collection
        // without indexes instead of a failure.
        if (listed.error().error.code == 26) {
            return std::vector<BsonDoc>{};
        }
        return std::unexpected(mongo_error_message(listed.error()));
    }
    return std::move(*listed);
}

std::expected<std::vector<IndexInfo>, std::string> mongo_index_infos(const MongoClient& client,
                                                                   const CollectionTarget& target) {
    auto listed = mongo_list_indexes(client, target);
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    std::vector<IndexInfo> out;
    out.reserve(listed->size());
    for (const BsonDoc& doc : *listed) {
        out.push_back(index_info_from(doc.get()));
    }
    return out;
}

namespace {

std::expected<void, std::string> simple_command(const MongoClient& client, const std::string& database,
                                                const bson_t& command) {
    const auto lease = client.lease();
    bson_t reply;
    bson_error_t error{};
    const bool ok = mongoc_client_command_simple(lease.get(), database.c_str(), &command, nullptr, &reply, &error);
    std::expected<void, std::string> outcome;
    if (!ok) {
        // The message draws on reply and has to be built before that is destroyed. Left untouched,
        // outcome means success.
        outcome = std::unexpected(mongo_error_message(error, &reply));
    }
    bson_destroy(&reply);
    return outcome;
}

}  // namespace

std::expected<std::string, std::string> mongo_create_index(const MongoClient& client, const CollectionTarget& target,
                                                         const BsonDoc& keys, const std::optional<BsonDoc>& options) {
    auto description = index_description(keys, options);
    if (!description) {
        return std::unexpected(std::move(description.error()));
    }
    bson_iter_t it;
    std::string name;
    // Read back from the description, because the caller may have given no name or one with blanks
    // around it.
    if (bson_iter_init_find(&it, &description->get(), "name")) {
        name = bson_iter_utf8(&it, nullptr);
    }
    BsonDoc command;
    bson_append_utf8(command.raw(), "createIndexes", -1, target.collection.data(),
                     static_cast<int>(target.collection.size()));
    bson_t indexes;
    // command must not be appended to until the array is ended, since indexes writes into its
    // buffer. The single description takes the array key "0".
    BSON_APPEND_ARRAY_BEGIN(command.raw(), "indexes", &indexes);
    BSON_APPEND_DOCUMENT(&indexes, "0", &description->get());
    bson_append_array_end(command.raw(), &indexes);
    if (auto done = simple_command(client, target.database, command.get()); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return name;
}

std::expected<void, std::string> mongo_drop_index(const MongoClient& client, const CollectionTarget& target,
                                                const std::string& name) {
    BsonDoc command;
    bson_append_utf8(command.raw(), "dropIndexes", -1, target.collection.data(),
                     static_cast<int>(target.collection.size()));
    bson_append_utf8(command.raw(), "index", -1, name.data(), static_cast<int>(name.size()));
    return simple_command(client, target.database, command.get());
}

}  // namespace ql::engine::nosql::mongo
