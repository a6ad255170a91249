// The MongoDB index list and the small NoSQL forms: new Redis key, SCAN pattern and new
// MongoDB index, with what their answers do.
#pragma once

#include <string>
#include <string_view>

#include "tui/state/app_state.hpp"

namespace ql::tui {

void open_index_list(AppState& state);
void load_mongo_indexes(AppState& state);
[[nodiscard]] NoSqlFormState new_index_form(const std::string& database, const std::string& collection);
void open_new_key_form(AppState& state);
void open_key_pattern_prompt(AppState& state);
void close_nosql_form(AppState& state);
// Runs the open form's action with its answers.
void submit_nosql_form(AppState& state);
// The confirmed drop of an index.
void drop_mongo_index(AppState& state, const std::string& database, const std::string& collection,
                      const std::string& name);

[[nodiscard]] bool parse_yes_no(std::string_view text);

}  // namespace ql::tui
