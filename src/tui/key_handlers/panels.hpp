// The keys of the four panels (connections, tables, editor, results) and of the two
// filters while they are typed. Each handler lives in the file named after its panel.
#pragma once

#include "lib/term/input.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

// Each returns whether it used the key; what it leaves goes to the global keys.
bool handle_connections_key(AppState& state, const term::KeyEvent& key);
bool handle_tables_key(AppState& state, const term::KeyEvent& key);
// The tables-panel keys of a NoSQL connection; true when the key was used.
bool handle_nosql_tables_key(AppState& state, const term::KeyEvent& key);
bool handle_editor_key(AppState& state, const term::KeyEvent& key);
bool handle_results_key(AppState& state, const term::KeyEvent& key);
// The answer to a connection delete question; true when the key was that answer.
bool answer_connection_delete(AppState& state, const term::KeyEvent& key);
void cycle_table_selection(AppState& state, int direction);
// The keys of the tables filter while it is typed.
void edit_table_filter(AppState& state, const term::KeyEvent& key);
void edit_result_filter(AppState& state, const term::KeyEvent& key);

}  // namespace ql::tui
