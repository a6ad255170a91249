#include "cli_link/cli_link.hpp"

namespace ql::cli_link {

// Not built yet: nothing is linked, and nothing in the window depends on the link.
void install_cli_link() {}

}  // namespace ql::cli_link
