// File names made from what a user or a server named (tables, collections, keys), safe
// to create in any folder.
#pragma once

#include <string>
#include <string_view>

namespace ql::engine::files {

// A text usable as a file name everywhere: no path separator or other reserved character,
// no control character, no leading dot, no reserved device name; never empty.
[[nodiscard]] std::string sanitize_file_name(std::string_view text);

}  // namespace ql::engine::files
