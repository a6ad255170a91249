// SQL colouring of the window's text fields: tokens coloured by kind in the light or dark
// palette; long texts, and texts the lexer does not tile exactly, are drawn plain grey.
#pragma once

#include "gui/widgets/editor_layout.hpp"
#include "gui/widgets/text_layout.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ql::gui::editor {

inline constexpr std::size_t MAX_HIGHLIGHT_BYTES = 204'800;
inline constexpr ImU32 PLAIN_TEXT_COLOUR = IM_COL32(160, 160, 160, 255);
// By theme (light 0, dark 1), then token kind.
extern const std::array<std::array<ImU32, 10>, 2> HIGHLIGHT_PALETTE;

// Fills the job's sections (same-coloured neighbours merged), or leaves none and turns the
// job's colour grey when the text is too long or not covered token by token.
void highlight_sql(widgets::LayoutJob& job, std::span<const std::string> known_names, bool dark);

// Colouring for the code editor and the key that changes with its inputs.
[[nodiscard]] widgets::editor::Colouring sql_colouring(const std::vector<std::string>& known_names, bool dark);
// The colouring keeps a reference to the names, which a temporary list would not outlive.
widgets::editor::Colouring sql_colouring(std::vector<std::string>&& known_names, bool dark) = delete;
[[nodiscard]] std::uint64_t sql_colouring_key(const std::vector<std::string>& known_names, bool dark);

}  // namespace ql::gui::editor
