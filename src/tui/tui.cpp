#include "tui/tui.hpp"

namespace ql::tui {

std::expected<void, std::string> run_tui(bool /*debug*/, bool /*no_animations*/) {
    return std::unexpected(std::string("the terminal interface is not built yet"));
}

}  // namespace ql::tui
