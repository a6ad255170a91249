// Taking passwords out of text that names servers by URL.
#pragma once

#include <string>
#include <string_view>

namespace ql::tui {

// The text with the password of every "scheme://user:password@" left out, so that
// messages and logs never show one.
[[nodiscard]] std::string without_url_passwords(std::string_view text);

}  // namespace ql::tui
