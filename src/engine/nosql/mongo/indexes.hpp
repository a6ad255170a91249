// Index operations of a collection through database commands: listing (raw and as records),
// creation with a default name and checked options, and dropping by name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/nosql/mongo/bson_value.hpp"
#include "engine/nosql/mongo/client.hpp"
#include "engine/nosql/mongo/flatten.hpp"

namespace ql::engine::nosql::mongo {

struct IndexInfo {
    std::string name;
    BsonDoc key;
    bool unique = false;
    bool sparse = false;
    bool hidden = false;
    std::optional<std::int64_t> expire_after_seconds;
    std::optional<BsonDoc> partial_filter_expression;
    bool operator==(const IndexInfo&) const = default;
};

[[nodiscard]] bool bson_truthy(const bson_value_t* value);
[[nodiscard]] IndexInfo index_info_from(const bson_t& index);
[[nodiscard]] std::string index_name_part(std::string_view field, const bson_value_t& value);
void set_ttl_index_option(BsonDoc& options, std::int64_t seconds);

[[nodiscard]] std::expected<std::vector<BsonDoc>, std::string> mongo_list_indexes(const MongoClient& client,
                                                                                 const CollectionTarget& target);
[[nodiscard]] std::expected<std::vector<IndexInfo>, std::string> mongo_index_infos(const MongoClient& client,
                                                                                 const CollectionTarget& target);
// Validates before sending; gives the index name.
[[nodiscard]] std::expected<std::string, std::string> mongo_create_index(const MongoClient& client,
                                                                       const CollectionTarget& target,
                                                                       const BsonDoc& keys,
                                                                       const std::optional<BsonDoc>& options);
[[nodiscard]] std::expected<void, std::string> mongo_drop_index(const MongoClient& client,
                                                              const CollectionTarget& target,
                                                              const std::string& name);

// The description sent to createIndexes, or the validation error (nothing is sent then).
[[nodiscard]] std::expected<BsonDoc, std::string> index_description(const BsonDoc& keys,
                                                                   const std::optional<BsonDoc>& options);

// Runs a command whose reply holds a cursor, reads it whole.
[[nodiscard]] std::expected<std::vector<BsonDoc>, MongoDriverError> run_cursor_command(
    mongoc_client_t* client, const std::string& database, const bson_t& command, std::optional<std::uint64_t> cap,
    bool* more);

}  // namespace ql::engine::nosql::mongo
