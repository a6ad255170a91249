// MongoDB documents to and from files: JSON arrays, JSON Lines and CSV; the pure pieces
// (export text, import reading, batches, write error reports) and the export and import
// operations of a collection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/nosql/mongo/bson_value.hpp"
#include "engine/nosql/mongo/client.hpp"
#include "engine/nosql/mongo/flatten.hpp"

namespace ql::engine::nosql::mongo {

enum class TransferFormat : std::uint8_t { Json, JsonLines, Csv };

[[nodiscard]] std::optional<TransferFormat> transfer_format_from_path(const std::filesystem::path& path);
[[nodiscard]] std::string_view transfer_extension(TransferFormat format);

// The JSON forms fail, naming the field, on a string that is not UTF-8: JSON cannot hold it
// unchanged, and a document is never written empty or cut.
[[nodiscard]] std::expected<std::string, std::string> document_to_json_line(const bson_t& document);
[[nodiscard]] std::expected<std::string, std::string> value_to_relaxed_json(const bson_value_t& value);
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string> document_csv_cells(
    const bson_t& document, const std::optional<std::string>& prefix);
// "document {n} (_id {}) : {}" for the first document that cannot be written.
[[nodiscard]] std::expected<std::string, std::string> write_mongo_export(const std::vector<BsonDoc>& documents,
                                                                        TransferFormat format);

struct ImportResult {
    std::vector<BsonDoc> documents;
    std::vector<std::string> errors;
};

[[nodiscard]] std::expected<ImportResult, std::string> parse_mongo_import(std::string_view text,
                                                                        TransferFormat format, bool keep_text,
                                                                        bool parse_dates);
[[nodiscard]] std::expected<BsonDoc, std::string> bson_to_document(std::string_view json);
[[nodiscard]] bool looks_like_integer(std::string_view text) noexcept;
// False on a path conflict.
[[nodiscard]] bool insert_at_path(BsonDoc& document, const std::vector<std::string_view>& segments,
                                  const bson_value_t& value);

// Batches of at most 1000 documents and 8 MiB (a larger document travels alone).
[[nodiscard]] std::vector<std::vector<BsonDoc>> batch_documents(std::vector<BsonDoc> documents);
void describe_write_errors(const bson_t& reply, const std::vector<BsonDoc>& batch, std::uint64_t offset,
                           std::vector<std::string>& errors);
[[nodiscard]] std::uint64_t bson_u64_field(const bson_t& document, const char* key);
[[nodiscard]] std::string filter_error_text(std::string_view message);
[[nodiscard]] std::string invalid_json_file_error(std::string_view parse_error);

// Writes the documents the filter finds into "<collection>.<extension>" in `folder`; JSON
// and JSON Lines are streamed, never all held. Gives the file's path and the document count.
[[nodiscard]] std::expected<std::pair<std::filesystem::path, std::uint64_t>, std::string> mongo_export_collection(
    const mongo::MongoClient& client, const mongo::CollectionTarget& target, std::string_view filter_text,
    TransferFormat format, const std::filesystem::path& folder);

// The same into the given file, `progress` told the documents written every 1000.
[[nodiscard]] std::expected<std::uint64_t, std::string> mongo_export_to_file(
    const mongo::MongoClient& client, const mongo::CollectionTarget& target, std::string_view filter_text,
    TransferFormat format, const std::filesystem::path& path, const std::function<void(std::uint64_t)>& progress);

struct ImportOptions {
    bool keep_text = false;
    bool parse_dates = false;
    bool replace = false;
};

struct ImportReport {
    std::uint64_t inserted = 0;
    std::uint64_t replaced = 0;
    std::vector<std::string> errors;
};

// Imports one file into the collection in unordered batches. Takes no stop token: once the
// first batch is sent the import runs to its end and its report says what was written; a
// whole batch the server refused is reported with what came before it.
[[nodiscard]] std::expected<ImportReport, std::string> mongo_import_file(const mongo::MongoClient& client,
                                                                       const mongo::CollectionTarget& target,
                                                                       const std::filesystem::path& path,
                                                                       const ImportOptions& options);
// The same over documents already read; `progress` is told the documents handled after each
// batch.
[[nodiscard]] ImportReport mongo_import_documents(const mongo::MongoClient& client,
                                                  const mongo::CollectionTarget& target, std::vector<BsonDoc> documents,
                                                  bool replace,
                                                  const std::function<void(std::uint64_t)>& progress = {});

}  // namespace ql::engine::nosql::mongo
