// The one completion entry point of the window's text fields: runs the completion that
// suits the field (SQL console, data-tab filter input, non-relational console) and
// stores its outcome in the field's completion state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/nosql/mongo/complete.hpp"
#include "engine/sql/completion.hpp"

namespace ql::engine::console {

enum class FilterClause : std::uint8_t { Where, OrderBy };

struct SqlConsole {
    std::vector<std::string> known_names;
};

struct FilterInput {
    FilterClause clause = FilterClause::Where;
    sql::TableRef table;  // the data tab's table
};

struct NosqlConsole {
    config::DbType engine = config::DbType::MongoDB;
    char open_quote = '"';
    char close_quote = '"';
    std::vector<std::string> table_names;  // collections or key groups
    std::vector<std::string> known_names;
    // MongoDB: the console's database and the databases with their known collections.
    std::string current_database;
    std::vector<nosql::mongo::KnownDatabase> databases;
    // Read as if it stood right before the editor text (the pipeline editor passes the
    // collection expression and ".aggregate(").
    std::string prefix;
};

// What kind of field asks; the alternative's index is its tag.
using CompletionMode = std::variant<SqlConsole, FilterInput, NosqlConsole>;

inline constexpr std::array<std::string_view, 8> WHERE_FILTER_WORDS = {
    "AND", "OR", "NOT", "IS NULL", "IS NOT NULL", "LIKE", "IN", "BETWEEN"};
inline constexpr std::array<std::string_view, 4> ORDER_FILTER_WORDS = {"ASC", "DESC", "NULLS FIRST",
                                                                       "NULLS LAST"};

// Candidates of one request that stay in the state.
inline constexpr std::size_t MAX_COMPLETION_ITEMS = 100;

// Word rules the editor uses to find the word an accepted candidate replaces.
inline constexpr std::uint8_t COMPLETION_LANGUAGE_SQL = 0;
inline constexpr std::uint8_t COMPLETION_LANGUAGE_MONGO = 1;
inline constexpr std::uint8_t COMPLETION_LANGUAGE_REDIS = 2;

// The completion record of one window text field.
struct CompletionState {
    std::vector<sql::CompletionItem> items;
    std::vector<sql::TableRef> pending;    // of the latest request
    std::vector<sql::TableRef> requested;  // every table ever reported pending, without repeats
    std::size_t selected = 0;
    std::size_t anchor = 0;  // the caret at the request
    bool open = false;
    std::uint8_t language = COMPLETION_LANGUAGE_SQL;
};

// Runs the field's completion at `caret` (a byte offset into `text`) and stores the
// outcome in `state`. Called on request, on a typed word character, and again once
// pending columns have arrived.
void complete_filter_input(CompletionState& state, std::string_view text, std::size_t caret,
                           const sql::SchemaProvider& provider, const CompletionMode& mode);

}  // namespace ql::engine::console
