// Document file reading on arbitrary bytes (JSON array, JSON Lines, CSV, with and without
// typed cells): it never crashes, and every JSON Lines document it reads, written back as a
// line, reads back to a document that writes the same line (relaxed JSON may narrow a
// small 64-bit integer, so the text is what is compared).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/nosql/mongo/edits.hpp"
#include "engine/nosql/mongo_transfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ql::engine::nosql;
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)parse_mongo_import(text, TransferFormat::Json, false, false);
    (void)parse_mongo_import(text, TransferFormat::Csv, (flags & 1U) != 0, (flags & 2U) != 0);
    (void)mongo::cell_text_to_bson(nullptr, text);
    auto lines = parse_mongo_import(text, TransferFormat::JsonLines, false, false);
    if (!lines) {
        __builtin_trap();  // JSON Lines never rejects a whole file
    }
    for (const auto& doc : lines->documents) {
        const std::string line = document_to_json_line(doc.get());
        auto again = parse_mongo_import(line, TransferFormat::JsonLines, false, false);
        if (!again || again->documents.size() != 1 || document_to_json_line(again->documents[0].get()) != line) {
            __builtin_trap();
        }
    }
    return 0;
}
