// Documents as grid rows: the ordered column set with the types seen per field, the cell
// text of a BSON value, and the columns of a collection inferred from a sample.
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/records/result.hpp"
#include "engine/nosql/mongo/bson_value.hpp"
#include "engine/nosql/mongo/client.hpp"

namespace ql::engine::nosql::mongo {

// A (database, collection) pair.
struct CollectionTarget {
    std::string database;
    std::string collection;
    bool operator==(const CollectionTarget&) const = default;
};
[[nodiscard]] CollectionTarget collection_target_new(std::string_view database, std::string_view collection);

// Looks names up by view, without building a string per field.
struct NameHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};

struct FlatColumns {
    struct Entry {
        std::vector<std::string_view> types;  // bson_type_name texts, static
        std::uint64_t present = 0;            // values seen that are not null
        std::size_t index = 0;                // place in `order`
    };
    std::vector<std::string> order;
    std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries;
};

void add_flat_column(FlatColumns& columns, std::string_view name, const bson_value_t& value);
void collect_document_paths(FlatColumns& columns, const bson_t& document, std::string_view prefix, int depth);
[[nodiscard]] std::vector<records::Column> finish_flat_columns(const FlatColumns& columns,
                                                               std::uint64_t documents);

// The text of a value in a grid cell.
[[nodiscard]] std::string bson_cell_text(const bson_value_t& value);

[[nodiscard]] records::QueryResult build_document_grid(const std::vector<BsonDoc>& documents);

// The grid with `truncated` and the time since `start`, with the documents in row order.
[[nodiscard]] std::pair<records::QueryResult, std::vector<BsonDoc>> documents_to_grid(
    std::vector<BsonDoc> documents, bool truncated, std::chrono::steady_clock::time_point start);

// Columns of a collection from a $sample of `size` documents (a plain find when the server
// refuses the stage), dotted up to three levels.
[[nodiscard]] std::expected<std::vector<records::Column>, std::string> mongo_sample_columns(
    const MongoClient& client, const CollectionTarget& target, std::int64_t size);

}  // namespace ql::engine::nosql::mongo
