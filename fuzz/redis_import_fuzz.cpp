// Key file reading on arbitrary bytes (JSON array, JSON Lines, CSV): it never crashes,
// whatever the nesting, and every record it reads, written back as JSON Lines, reads back
// to the same record; every message quotes at most a short piece of the file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "engine/nosql/redis/transfer.hpp"

namespace redis = ql::engine::nosql::redis;

namespace {

// Scores that are not numbers compare unequal to themselves: such a record is left out.
bool has_nan(const redis::KeyDump& dump) {
    if (const auto* zset = std::get_if<redis::ZSetValue>(&dump.value)) {
        for (const auto& [member, score] : zset->members) {
            if (std::isnan(score)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto format : {redis::TransferFormat::Json, redis::TransferFormat::JsonLines, redis::TransferFormat::Csv}) {
        auto records = redis::parse_redis_import(text, format);
        if (!records) {
            if (records.error().size() > 1024) {
                __builtin_trap();
            }
            continue;
        }
        for (const auto& record : *records) {
            if (!record) {
                if (record.error().size() > 1024) {
                    __builtin_trap();
                }
                continue;
            }
            if (has_nan(*record)) {
                continue;
            }
            const std::string line = redis::key_dump_to_json_line(*record);
            auto again = redis::parse_redis_import(line, redis::TransferFormat::JsonLines);
            if (!again || again->size() != 1 || !again->front() || *again->front() != *record) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
