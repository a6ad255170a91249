// Completion takes any text and any caret: scanning, clause analysis and candidates must
// neither crash nor hand back a word start past the caret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/sql/completion.hpp"
#include "engine/sql/completion_scan.hpp"

namespace sql = ql::engine::sql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first two bytes place the caret (possibly past the end or inside a character).
    const std::size_t caret_seed = static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8);
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t caret = caret_seed % (text.size() + 4);

    (void)sql::scan_completion_tokens(text);
    const std::size_t start = sql::completion_word_start(text, caret);
    if (start > caret) {
        std::abort();
    }

    sql::CompletionSchema schema;
    schema.table_names = {"public.users", "orders", "\"odd.name\".t"};
    schema.known_names = {"id", "total"};
    schema.columns_of = [](const sql::TableRef& table) -> std::optional<std::vector<sql::CompletionColumn>> {
        if (table.name == "orders") {
            return std::nullopt;  // not loaded yet: reported pending
        }
        return std::vector<sql::CompletionColumn>{{"id", "int4", std::nullopt, true},
                                                  {"name", "text", std::string("x.y"), false}};
    };
    (void)sql::complete_sql(text, caret, schema);
    return 0;
}
