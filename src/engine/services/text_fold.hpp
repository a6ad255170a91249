// Case folding for the services' case-insensitive matching (history search, path
// completion): full Unicode lower case, with a quick path for ASCII.
#pragma once

#include <string>
#include <string_view>

namespace ql::engine::services {

[[nodiscard]] std::string lower_case(std::string_view text);

}  // namespace ql::engine::services
