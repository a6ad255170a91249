/*
 * Turns BSON documents into grid columns and rows. Both the grid and the sampled columns go
 * through the same accumulator: add_flat_column notes a field's place, types and non-null count,
 * and finish_flat_columns makes column descriptions of them. A grid takes top-level fields only,
 * while sampled columns also take dotted nested paths. The count given to finish_flat_columns has
 * to be that of the documents fed in, since nullability compares the two.
 */
#include "engine/nosql/mongo/flatten.hpp"

#include <memory>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "engine/nosql/mongo/print.hpp"

namespace ql::engine::nosql::mongo {

namespace {

// Reads a cursor whole; the first error ends it.
std::expected<std::vector<BsonDoc>, std::string> read_all(mongoc_cursor_t* cursor) {
    std::vector<BsonDoc> out;
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) {
        out.emplace_back(*doc);
    }
    bson_error_t error{};
    const bson_t* reply = nullptr;
    // mongoc_cursor_next gives false both at the end and on failure, and only this check tells
    // them apart. On an error the documents read so far are dropped.
    if (mongoc_cursor_error_document(cursor, &error, &reply)) {
        return std::unexpected(mongo_error_message(error, reply));
    }
    return out;
}

}  // namespace

CollectionTarget collection_target_new(std::string_view database, std::string_view collection) {
    return CollectionTarget{std::string(database), std::string(collection)};
}

// Notes one occurrence of a field, creating its entry at first sight. entry.index has to stay
// equal to the name's place in order, because build_document_grid addresses its cells by it.
void add_flat_column(FlatColumns& columns, std::string_view name, const bson_value_t& value) {
    auto found = columns.entries.find(name);
    if (found == columns.entries.end()) {
        if (name == "_id") {
            // _id goes to the front wherever it first turns up, so the known columns shift by one:
            // a, b becomes _id, a, b, with a and b moving from 0, 1 to 1, 2. The new entry is
            // added after the loop, or its own 0 would shift too.
            columns.order.insert(columns.order.begin(), std::string(name));
            for (auto& [key, entry] : columns.entries) {
                ++entry.index;
            }
            found = columns.entries.emplace(std::string(name), FlatColumns::Entry{{}, 0, 0}).first;
        } else {
            columns.order.emplace_back(name);
            found = columns.entries.emplace(std::string(name), FlatColumns::Entry{{}, 0, columns.order.size() - 1})
                        .first;
        }
    }
    FlatColumns::Entry& entry = found->second;
    const std::string_view type = bson_type_name(value);
    if (std::ranges::find(entry.types, type) == entry.types.end()) {
        entry.types.push_back(type);
    }
    if (value.value_type != BSON_TYPE_NULL) {
        ++entry.present;
    }
}

// Adds each field under its dotted path, then enters subdocuments. Callers start at depth 1 and
// depth 3 is the last one read: {a: {b: {c: {d: 1}}}} gives a, a.b and a.b.c. An array becomes a
// column but is not entered.
void collect_document_paths(FlatColumns& columns, const bson_t& document, std::string_view prefix, int depth) {
    bson_iter_t it;
    if (!bson_iter_init(&it, &document)) {
        return;
    }
    while (bson_iter_next(&it)) {
        const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
        const std::string path = prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
        add_flat_column(columns, path, *bson_iter_value(&it));
        if (BSON_ITER_HOLDS_DOCUMENT(&it) && depth != 3) {
            std::uint32_t length = 0;
            const std::uint8_t* data = nullptr;
            bson_iter_document(&it, &length, &data);
            bson_t inner;
            if (bson_init_static(&inner, data, length)) {
                collect_document_paths(columns, inner, path, depth + 1);
            }
        }
    }
}

// Joins the types of a field in the order seen, without null: int, null, string gives int|string.
// A field is nullable when it has fewer non-null values than there are documents, such as 8 out of
// 10; _id is the key and is not marked nullable.
std::vector<records::Column> finish_flat_columns(const FlatColumns& columns, std::uint64_t documents) {
    std::vector<records::Column> out;
    out.reserve(columns.order.size());
    for (const std::string& name : columns.order) {
        const FlatColumns::Entry& entry = columns.entries.at(name);
        std::string type;
        for (const std::string_view seen : entry.types) {
            if (seen == "null") {
                continue;
            }
            if (!type.empty()) {
                type += '|';
            }
            type += seen;
        }
        if (type.empty()) {
            type = "null";
        }
        const bool key = name == "_id";
        out.push_back(records::Column{name, std::move(type), !key && entry.present < documents, key});
    }
    return out;
}

// Gives the bare text of common scalars, so a string has no quotes and a long prints as 5, not
// NumberLong(5). Types without a case take the compact shell form.
std::string bson_cell_text(const bson_value_t& value) {
    switch (value.value_type) {
        case BSON_TYPE_UTF8:
            return std::string(value.value.v_utf8.str, value.value.v_utf8.len);
        case BSON_TYPE_BOOL:
            return value.value.v_bool ? "true" : "false";
        case BSON_TYPE_NULL:
            return std::string(base::NULL_MARK);
        case BSON_TYPE_INT32:
            return fmt::format("{}", value.value.v_int32);
        case BSON_TYPE_INT64:
            return fmt::format("{}", value.value.v_int64);
        case BSON_TYPE_DOUBLE:
            return format_shell_double(value.value.v_double);
        case BSON_TYPE_DATE_TIME:
            if (auto text = format_iso_date(value.value.v_datetime)) {
                return std::move(*text);
            }
            // Dates outside the years 0 to 9999 have no ISO text and end up as new Date(millis).
            break;
        case BSON_TYPE_DECIMAL128: {
            char text[BSON_DECIMAL128_STRING];
            bson_decimal128_to_string(&value.value.v_decimal128, text);
            return text;
        }
        default:
            break;
    }
    return format_shell_value(value, ShellPrintMode::Compact);
}

records::QueryResult build_document_grid(const std::vector<BsonDoc>& documents) {
    FlatColumns flat;
    bson_iter_t it;
    for (const BsonDoc& doc : documents) {
        if (!bson_iter_init(&it, &doc.get())) {
            continue;
        }
        while (bson_iter_next(&it)) {
            add_flat_column(flat, std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)), *bson_iter_value(&it));
        }
    }
    records::QueryResult result;
    result.columns = finish_flat_columns(flat, documents.size());
    const std::size_t width = flat.order.size();
    // The buffers are reused for each row. cells still holds text of earlier rows, so filled
    // decides what belongs to the current one; views points into cells, which must not be resized
    // meanwhile.
    std::vector<std::string> cells(width);
    std::vector<std::string_view> views(width);
    std::vector<char> filled(width);
    for (const BsonDoc& doc : documents) {
        std::ranges::fill(filled, char{0});
        // A document that cannot be read still gives a row, so row i stays document i.
        if (bson_iter_init(&it, &doc.get())) {
            while (bson_iter_next(&it)) {
                const auto found = flat.entries.find(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
                // A repeated key keeps the first value, as a lookup by name would.
                if (found != flat.entries.end() && !filled[found->second.index]) {
                    cells[found->second.index] = bson_cell_text(*bson_iter_value(&it));
                    filled[found->second.index] = 1;
                }
            }
        }
        for (std::size_t i = 0; i < width; ++i) {
            // A missing field and a field holding null take different constants: ABSENT_MARK here,
            // NULL_MARK from bson_cell_text.
            views[i] = filled[i] != 0 ? std::string_view(cells[i]) : base::ABSENT_MARK;
        }
        result.rows.append_row(std::span<const std::string_view>(views));
    }
    if (flat.entries.contains("_id")) {
        result.primary_key = {"_id"};
    }
    return result;
}

// The time includes building the grid, as the clock is read after it.
std::pair<records::QueryResult, std::vector<BsonDoc>> documents_to_grid(
    std::vector<BsonDoc> documents, bool truncated, std::chrono::steady_clock::time_point start) {
    records::QueryResult grid = build_document_grid(documents);
    grid.truncated = truncated;
    grid.execution_time_ms = static_cast<records::ExecutionMillis>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    return {std::move(grid), std::move(documents)};
}

// Any error while reading the $sample, not just a refused stage, leads to the plain find. Only the
// error of that second attempt reaches the caller.
std::expected<std::vector<records::Column>, std::string> mongo_sample_columns(const MongoClient& client,
                                                                              const CollectionTarget& target,
                                                                              std::int64_t size) {
    // Declared first so that it is released last: the collection and the cursors depend on its
    // client.
    const auto lease = client.lease();
    const CollectionPtr collection(
        mongoc_client_get_collection(lease.get(), target.database.c_str(), target.collection.c_str()));
    std::expected<std::vector<BsonDoc>, std::string> documents;
    {
        bson_t* pipeline = BCON_NEW("pipeline", "[", "{", "$sample", "{", "size", BCON_INT64(size), "}", "}", "]");
        const CursorPtr cursor(
            mongoc_collection_aggregate(collection.get(), MONGOC_QUERY_NONE, pipeline, nullptr, nullptr));
        // The driver has its own copy of the pipeline by now, so this one can go before the cursor
        // is read.
        bson_destroy(pipeline);
        documents = read_all(cursor.get());
    }
    if (!documents) {
        bson_t filter = BSON_INITIALIZER;
        bson_t* options = BCON_NEW("limit", BCON_INT64(size));
        const CursorPtr cursor(
            mongoc_collection_find_with_opts(collection.get(), &filter, options, nullptr));
        bson_destroy(options);
        documents = read_all(cursor.get());
        if (!documents) {
            return std::unexpected(std::move(documents.error()));
        }
    }
    FlatColumns flat;
    for (const BsonDoc& doc : *documents) {
        collect_document_paths(flat, doc.get(), "", 1);
    }
    return finish_flat_columns(flat, documents->size());
}

}  // namespace ql::engine::nosql::mongo
