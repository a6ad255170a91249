// The MongoDB shell splitter, statement parser, value parser and completion take any
// text: statement ranges lie inside it in order, errors point inside it, nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/complete.hpp"
#include "engine/nosql/mongo/split.hpp"
#include "engine/nosql/mongo/value.hpp"

namespace mongo = ql::engine::nosql::mongo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // First byte: where the completion cursor goes; the rest is the script.
    const auto selector = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::size_t previous_end = 0;
    for (const auto& [start, end] : mongo::split_shell_statements(text)) {
        if (start >= end || end > text.size() || start < previous_end) {
            std::abort();
        }
        previous_end = end;
        const auto command = mongo::parse_shell_command(text.substr(start, end - start), start);
        if (!command && command.error().position > end) {
            std::abort();
        }
    }
    const auto value = mongo::parse_shell_value(text);
    if (!value && value.error().position > text.size()) {
        std::abort();
    }
    (void)mongo::parse_shell_document(text);

    mongo::MongoCompletionSource source;
    source.current_database = "app";
    source.databases = {{"app", {"users", "a.b", "x-y"}}};
    source.columns_of = [](const ql::engine::sql::TableRef&) {
        return std::optional<std::vector<ql::engine::sql::CompletionColumn>>(
            std::vector<ql::engine::sql::CompletionColumn>{{"name", "string", {}, false}});
    };
    const std::size_t cursor = (selector * 7919U) % (text.size() + 2);  // sometimes past the end
    (void)mongo::complete_nosql(ql::engine::config::DbType::MongoDB, text, cursor, source);
    if (mongo::nosql_word_start(ql::engine::config::DbType::Redis, text, cursor) > text.size()) {
        std::abort();
    }
    return 0;
}
