// Key file reading on arbitrary bytes (JSON array, JSON Lines, CSV): it never crashes,
// whatever the nesting; every message quotes at most a short piece of the file; every
// record it reads, written back as JSON Lines, reads back to the same record; and the keys
// it accepts, written back in the file's own format, read back to a file that writes the
// same text (a first write may settle a form: hash fields given as an object, a score given
// as text).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/nosql/redis/transfer.hpp"

namespace redis = ql::engine::nosql::redis;

namespace {

// Scores that are not numbers compare unequal to themselves: such a record is left out of
// the equality check.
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

std::vector<redis::KeyDump> accepted(const std::vector<redis::ParsedRecord>& records) {
    std::vector<redis::KeyDump> keys;
    for (const auto& record : records) {
        if (record) {
            keys.push_back(*record);
        }
    }
    return keys;
}

void check_same_format_round_trip(const std::vector<redis::ParsedRecord>& records, redis::TransferFormat format) {
    const auto keys = accepted(records);
    const std::string written = redis::render_redis_export(keys, format);
    const auto again = redis::parse_redis_import(written, format);
    if (!again || again->size() != keys.size()) {
        __builtin_trap();
    }
    for (const auto& record : *again) {
        if (!record) {
            __builtin_trap();
        }
    }
    if (redis::render_redis_export(accepted(*again), format) != written) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto format : {redis::TransferFormat::Json, redis::TransferFormat::JsonLines, redis::TransferFormat::Csv}) {
        auto records = redis::parse_redis_import(text, format);
        if (!records) {
            // JSON Lines refuses lines, never the whole file.
            if (format == redis::TransferFormat::JsonLines || records.error().size() > 1024) {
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
        check_same_format_round_trip(*records, format);
    }
    return 0;
}
