// The configuration's secrets read off the loop thread: the terminal starts with the file
// alone and takes the passwords in once the keyring has answered.
#pragma once

#include "tui/state/app_state.hpp"

namespace ql::tui {

// Starts reading the secrets of the state's configuration on a thread of their own.
void start_config_secrets(AppState& state);
// Once the secrets are in, puts them into the configuration (what was typed meanwhile
// stays); a store that failed stops this run from saving over the configuration.
void apply_config_secrets(AppState& state);

}  // namespace ql::tui
