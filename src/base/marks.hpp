// The cell texts that stand for values that are not text: shared by engines, grid,
// exports and both front ends.
#pragma once

#include <string_view>

namespace ql::base {

// U+E000 (private use) followed by "NULL": SQL NULL.
inline constexpr std::string_view NULL_MARK = "\xEE\x80\x80NULL";
// U+E000 followed by "ABSENT": a document field that is missing.
inline constexpr std::string_view ABSENT_MARK = "\xEE\x80\x80" "ABSENT";

}  // namespace ql::base
