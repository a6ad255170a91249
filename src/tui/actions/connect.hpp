// Opening a connection without freezing the screen: the attempt runs as a task on the
// runtime, the loop applies its outcome when it has finished, Esc or another choice
// drops it. Also the reload of the tables panel and closing a connection.
#pragma once

#include <string>
#include <string_view>

#include "tui/state/app_state.hpp"
#include "tui/state/url_passwords.hpp"

namespace ql::tui {

// Starts an attempt for the selected connection (a second Enter on the same one while it
// runs does nothing; another one replaces it).
void start_connect(AppState& state);
// Drops the running attempt; false when none runs.
bool cancel_connect(AppState& state);
// Applies the outcome of a finished attempt; false while it still runs (or none exists).
bool poll_connect(AppState& state);
void apply_connect_outcome(AppState& state, const engine::config::ConnectionConfig& config,
                           std::expected<engine::db::DbConnection, std::string> outcome);
void refresh_tables(AppState& state);
// Removes the selected connection from the configuration and saves it (after the "y" of
// its question); a running attempt on it is dropped.
void delete_selected_connection(AppState& state);
[[nodiscard]] bool same_connection(const engine::config::ConnectionConfig& a,
                                   const engine::config::ConnectionConfig& b);
// Makes the sign-in code's prompts (a browser address to open, its end, notices) come to
// this state; prompts sent once the state is gone are dropped.
void install_sign_in_notifier(AppState& state);
// Applies the prompts that came since the last pass: the address shows under the status
// line, which is how a sign-in completes over SSH.
void drain_sign_in_prompts(AppState& state);


}  // namespace ql::tui
