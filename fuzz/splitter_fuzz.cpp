// The splitter, GO batches and the cursor look-up take any text, in every dialect, and
// hand back pieces that lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/sql/statements.hpp"

namespace sql = ql::engine::sql;
using ql::engine::config::DbType;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // First byte: dialect and cursor position; the rest is the script.
    const auto selector = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto dialect = static_cast<DbType>(selector % 7);

    std::size_t previous_end = 0;
    for (const auto& statement : sql::split_statements(text, dialect)) {
        if (statement.start > statement.end || statement.end > text.size() || statement.start < previous_end ||
            statement.text.empty()) {
            std::abort();
        }
        previous_end = statement.end;
    }
    (void)sql::split_statements(text);
    (void)sql::split_go_batches(text);
    const std::size_t cursor = text.empty() ? 0 : (selector * 7919u) % (text.size() + 1);
    (void)sql::statements_at_cursor(text, cursor, dialect);
    return 0;
}
