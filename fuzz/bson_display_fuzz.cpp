// Documents as a server sends them (any bytes inside a well-framed document) become grid
// cells, shell text and extended JSON without crashing; a grid's rows are as wide as its
// columns.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/nosql/mongo/bson_value.hpp"
#include "engine/nosql/mongo/flatten.hpp"
#include "engine/nosql/mongo/print.hpp"

namespace mongo = ql::engine::nosql::mongo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1U << 20)) {
        return 0;
    }
    // The frame the driver checks: a length that matches, a final NUL byte.
    std::vector<std::uint8_t> bytes(4 + size + 1, 0);
    const auto length = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    if (size > 0) {
        std::memcpy(bytes.data() + 4, data, size);
    }
    bson_t doc;
    if (!bson_init_static(&doc, bytes.data(), bytes.size())) {
        return 0;
    }

    const std::vector<mongo::BsonDoc> documents{mongo::BsonDoc(doc)};
    const auto grid = mongo::build_document_grid(documents);
    if (!grid.rows.empty() && grid.rows.width() != grid.columns.size()) {
        std::abort();
    }
    mongo::FlatColumns columns;
    mongo::collect_document_paths(columns, doc, "", 0);
    (void)mongo::finish_flat_columns(columns, 1);

    bson_value_t value{};
    value.value_type = BSON_TYPE_DOCUMENT;
    value.value.v_doc.data = bytes.data();
    value.value.v_doc.data_len = length;
    (void)mongo::bson_cell_text(value);
    (void)mongo::format_shell_value(value, mongo::ShellPrintMode::Compact);
    (void)mongo::format_shell_value(value, mongo::ShellPrintMode::Indented);
    (void)mongo::canonical_extended_json(value);
    return 0;
}
