// Whole keys in and out of files: the transfer record, its JSON, JSON Lines and CSV forms
// and their parsing, reading a key's complete value, and writing one key as a transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/nosql/redis/connection.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "engine/nosql/redis/values.hpp"

namespace ql::engine::nosql::redis {

using JsonValue = nlohmann::ordered_json;

struct KeyDump {
    std::string key;
    RedisType type;
    std::optional<std::int64_t> ttl;
    RedisValue value;
    bool operator==(const KeyDump&) const = default;
};

enum class TransferFormat : std::uint8_t { Json = 0, JsonLines = 1, Csv = 2 };

// One record of an import: the key, or why that record was refused.
using ParsedRecord = std::expected<KeyDump, std::string>;

[[nodiscard]] std::string render_redis_export(const std::vector<KeyDump>& records, TransferFormat format);
[[nodiscard]] JsonValue key_dump_to_json(const KeyDump& dump);
[[nodiscard]] std::string key_dump_to_json_line(const KeyDump& dump);
[[nodiscard]] JsonValue redis_value_to_json(const RedisValue& value);
[[nodiscard]] JsonValue bytes_to_json(std::string_view bytes);
[[nodiscard]] JsonValue pairs_to_json_object(const BytePairs& pairs);

[[nodiscard]] std::expected<std::vector<ParsedRecord>, std::string> parse_redis_import(std::string_view text,
                                                                                     TransferFormat format);
[[nodiscard]] ParsedRecord parse_key_dump(const JsonValue& value);
[[nodiscard]] std::expected<std::string, std::string> json_to_bytes(const JsonValue& value);
[[nodiscard]] std::expected<RedisValue, std::string> redis_value_from_json(const RedisType& type, const JsonValue& value);
[[nodiscard]] std::expected<BytePairs, std::string> pairs_from_json(const JsonValue& value);
[[nodiscard]] std::expected<double, std::string> score_from_json(const JsonValue& value);

[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

// The key's whole value, read page by page; nothing when the key does not exist.
[[nodiscard]] std::expected<std::optional<RedisValue>, std::string> redis_read_export(const RedisHandlePtr& handle,
                                                                                    std::uint8_t db,
                                                                                    std::string_view key,
                                                                                    std::stop_token stop = {});
// Writes the key as one transaction guarded by WATCH; true when an existing key was replaced.
// The value is taken: its bytes move into the commands that send it.
[[nodiscard]] std::expected<bool, std::string> redis_write_keys(const RedisHandlePtr& handle, std::uint8_t db,
                                                                std::string_view key, RedisValue value,
                                                                std::optional<std::int64_t> ttl, bool overwrite,
                                                                std::stop_token stop = {});
[[nodiscard]] std::expected<void, std::string> redis_write_key(const RedisHandlePtr& handle, std::uint8_t db,
                                                             std::string_view key, RedisValue value,
                                                             std::optional<std::int64_t> ttl,
                                                             std::stop_token stop = {});

// One export record in the file's form; `first` opens the file (the JSON bracket, the CSV
// header). After the last record, the end of the file (`empty`: no record was written).
[[nodiscard]] std::string redis_export_record(const KeyDump& dump, TransferFormat format, bool first);
[[nodiscard]] std::string redis_export_end(TransferFormat format, bool empty);

struct RedisExportSummary {
    std::uint64_t written = 0;
    // What the file does not carry: streams' consumer groups, empty streams, CSV records
    // the reader will refuse.
    std::vector<std::string> warnings;
};
using ExportSink = std::function<void(std::string_view)>;
using ExportProgress = std::function<void(std::size_t done, std::size_t total, std::string_view key)>;

// The export job: each listed key that still exists (and is not of a module type), in the
// given order, rendered in `format` and handed to `sink` as soon as it is read. Keys are
// read in batches, their types and expiries in one round trip and their first pages in
// another; the first failure stops the export.
[[nodiscard]] std::expected<RedisExportSummary, std::string> redis_export_keys_to(
    const RedisHandlePtr& handle, std::uint8_t db, const std::vector<std::string>& keys, TransferFormat format,
    const ExportSink& sink, const ExportProgress& progress = {}, std::stop_token stop = {});

struct RedisExportText {
    std::string text;
    RedisExportSummary summary;
};
// The same, gathered into one text.
[[nodiscard]] std::expected<RedisExportText, std::string> redis_export_keys(const RedisHandlePtr& handle,
                                                                            std::uint8_t db,
                                                                            const std::vector<std::string>& keys,
                                                                            TransferFormat format,
                                                                            std::stop_token stop = {});

struct RedisImportReport {
    std::size_t created = 0;
    std::size_t replaced = 0;
    // (record number from 1, message) of each record not written.
    std::vector<std::pair<std::size_t, std::string>> failures;
};

// The import job: every record that parses is written; the others, and the writes that fail,
// are reported and the import goes on. A message only when the whole text cannot be read.
[[nodiscard]] std::expected<RedisImportReport, std::string> redis_import_text(const RedisHandlePtr& handle,
                                                                              std::uint8_t db, std::string_view text,
                                                                              TransferFormat format, bool overwrite,
                                                                              std::stop_token stop = {});

}  // namespace ql::engine::nosql::redis
