// Text helpers shared by every layer: repairing and checking UTF-8 that comes from
// outside (command line, environment, servers).
#pragma once

#include <string>
#include <string_view>

namespace ql::base {

// Copies `bytes`, replacing each maximal invalid subpart (as the Unicode standard
// defines it) with one U+FFFD; valid input comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, ≤ U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace ql::base
