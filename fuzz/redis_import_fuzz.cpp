// Key files to import (JSON array, JSON Lines, CSV) on arbitrary bytes: reading never
// crashes, and every key it accepts, written back in the same format, reads back to a file
// that writes the same text (a first write may settle a form: hash fields given as an
// object, a score given as text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/nosql/redis/transfer.hpp"

namespace redis = ql::engine::nosql::redis;

namespace {

std::vector<redis::KeyDump> accepted(const std::vector<redis::ParsedRecord>& records) {
    std::vector<redis::KeyDump> keys;
    for (const auto& record : records) {
        if (record) {
            keys.push_back(*record);
        }
    }
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto format : {redis::TransferFormat::Json, redis::TransferFormat::JsonLines, redis::TransferFormat::Csv}) {
        const auto records = redis::parse_redis_import(text, format);
        if (!records) {
            if (format == redis::TransferFormat::JsonLines) {
                std::abort();  // JSON Lines refuses lines, never the whole file
            }
            continue;
        }
        const auto keys = accepted(*records);
        const std::string written = redis::render_redis_export(keys, format);
        const auto again = redis::parse_redis_import(written, format);
        if (!again || again->size() != keys.size()) {
            std::abort();
        }
        for (const auto& record : *again) {
            if (!record) {
                std::abort();
            }
        }
        if (redis::render_redis_export(accepted(*again), format) != written) {
            std::abort();
        }
    }
    return 0;
}
