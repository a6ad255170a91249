// Document file reading on arbitrary bytes (JSON array, JSON Lines, CSV, with and without
// typed cells): it never crashes, whatever the nesting, and every JSON Lines document it
// reads, written back as a line, reads back to the same document, types included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/nosql/mongo/edits.hpp"
#include "engine/nosql/mongo/transfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ql::engine::nosql;
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)mongo::parse_mongo_import(text, mongo::TransferFormat::Json, false, false);
    (void)mongo::parse_mongo_import(text, mongo::TransferFormat::Csv, (flags & 1U) != 0, (flags & 2U) != 0);
    (void)mongo::cell_text_to_bson(nullptr, text);
    auto lines = mongo::parse_mongo_import(text, mongo::TransferFormat::JsonLines, false, false);
    if (!lines) {
        __builtin_trap();  // JSON Lines never rejects a whole file
    }
    for (const auto& doc : lines->documents) {
        const auto line = mongo::document_to_json_line(doc.get());
        if (!line) {
            __builtin_trap();  // a document read from JSON holds UTF-8 only
        }
        auto again = mongo::parse_mongo_import(*line, mongo::TransferFormat::JsonLines, false, false);
        if (!again || again->documents.size() != 1 || !bson_equal(&again->documents[0].get(), &doc.get())) {
            __builtin_trap();
        }
    }
    return 0;
}
