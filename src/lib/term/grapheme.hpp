// What the terminal shows in one place: a grapheme cluster (a character with its marks, an
// emoji with its skin tone or joined emoji, a flag of two letters), and how many columns
// it takes.
#pragma once

#include <cstddef>
#include <string_view>

namespace ql::term {

// The byte just after the cluster that starts at `pos` (which must be below the size).
[[nodiscard]] std::size_t cluster_end(std::string_view text, std::size_t pos) noexcept;
// The columns of the cluster `text` holds: its first character's width, two for a flag.
[[nodiscard]] std::size_t cluster_width(std::string_view cluster) noexcept;
// The columns of a whole text, cluster by cluster.
[[nodiscard]] std::size_t text_width(std::string_view text) noexcept;

}  // namespace ql::term
