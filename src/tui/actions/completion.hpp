// Completion in the console: the popup's items at the cursor, accepting one, and the
// background loads of the columns of the tables a statement refers to.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tui/state/app_state.hpp"

namespace ql::tui {

[[nodiscard]] std::string table_key(const engine::sql::TableRef& table);
[[nodiscard]] std::optional<std::vector<engine::sql::CompletionColumn>> cached_columns_for_table(
    const std::map<std::string, std::vector<engine::sql::CompletionColumn>>& cache,
    const engine::sql::TableRef& table);
// Makes sure the table's columns are cached or being loaded.
void request_columns(AppState& state, engine::sql::TableRef table);
// Applies finished loads in start order; true when one finished.
bool poll_column_loads(AppState& state);
// Stops every load without waiting and forgets the cache and failures.
void abort_column_tasks(AppState& state);

void refresh_completions(AppState& state);
void close_completion(AppState& state);
void accept_completion(AppState& state);

}  // namespace ql::tui
