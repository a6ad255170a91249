// The command link: makes `quietLighthouse` runnable from a shell by linking it into
// ~/.local/bin. Runs on its own detached thread in the window mode.
#pragma once

namespace ql::cli_link {

// Failures are logged as warnings and go no further.
void install_cli_link();

}  // namespace ql::cli_link
