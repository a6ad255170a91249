// Completion in MongoDB consoles (and the dispatch for Redis consoles): a light scan of
// the statement before the caret finds the enclosing calls, documents and arrays, and
// fixed tables decide which names, methods, fields, operators or stages fit there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/sql/completion.hpp"

namespace ql::engine::nosql::mongo {

struct KnownDatabase {
    std::string name;
    std::vector<std::string> collections;
};

// What the front end knows when it asks.
struct MongoCompletionSource {
    std::string current_database;
    std::vector<KnownDatabase> databases;
    // A collection's known fields (table = collection, schema = database); none while
    // they are not loaded.
    sql::ColumnLookup columns_of;
    std::vector<std::string> redis_keys;
};

// One bracket left open before the caret.
struct ScanFrame {
    enum class Kind : std::uint8_t { Call, Object, Array };
    Kind kind = Kind::Call;
    std::string name;                         // Call: the identifier before "("
    std::optional<std::string> first_string;  // Call (argument 0) and Array
    std::size_t arg_index = 0;                // Call
    std::optional<std::string> key;           // Object: the current key
    bool expects_key = false;                 // Object
};

// A token outside any bracket.
struct ScanToken {
    enum class Kind : std::uint8_t { Ident, String, Dot, Call, Array, Other };
    Kind kind = Kind::Other;
    std::string text;  // Ident, String; Call: its name
    std::optional<std::string> first_string;
};

struct CompletionContext {
    std::vector<ScanFrame> frames;  // outermost first
    std::vector<ScanToken> tokens;
};

[[nodiscard]] CompletionContext mongo_completion_context(std::string_view text);

// Where the word that ends at the caret starts.
[[nodiscard]] std::size_t mongo_word_start(std::string_view text, std::size_t cursor);
[[nodiscard]] std::size_t nosql_word_start(config::DbType engine, std::string_view text, std::size_t cursor);

// MongoDB and Redis completion; any other engine gives an empty outcome. Never fails.
[[nodiscard]] sql::CompletionOutcome complete_nosql(config::DbType engine, std::string_view text,
                                                    std::size_t cursor, const MongoCompletionSource& source);

}  // namespace ql::engine::nosql::mongo
