// The CSV reader on arbitrary bytes: it never crashes, every row has the header's width,
// and what it reads, written back by the writer, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/marks.hpp"
#include "engine/files/csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ql::engine;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)files::read_csv(text, true);
    (void)files::parse_csv_line(text, true);
    auto table = files::read_csv(text, false);
    if (!table) {
        return 0;
    }
    records::QueryResult result;
    for (const auto& name : table->header) {
        result.columns.push_back(records::Column{name, "text", true, false});
    }
    for (const auto& row : table->rows) {
        if (row.size() != table->header.size()) {
            __builtin_trap();
        }
        std::vector<std::string_view> cells;
        for (const auto& cell : row) {
            // The writer reads the NULL mark as NULL, an empty field: no text to compare.
            if (cell == ql::base::NULL_MARK) {
                return 0;
            }
            cells.emplace_back(cell);
        }
        result.rows.append_row(std::span<const std::string_view>(cells));
    }
    auto again = files::read_csv(files::write_csv(result, false), false);
    if (!again || again->header != table->header || again->rows != table->rows) {
        __builtin_trap();
    }
    return 0;
}
