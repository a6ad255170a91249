// Stand-in until the non-relational engines bring their own completion.
#include "engine/sql/completion_front.hpp"

namespace ql::engine::nosql {

sql::CompletionOutcome complete_nosql(config::DbType /*engine*/, std::string_view /*text*/,
                                      std::size_t /*caret*/, const sql::CompletionSchema& /*schema*/) {
    return {};
}

}  // namespace ql::engine::nosql
