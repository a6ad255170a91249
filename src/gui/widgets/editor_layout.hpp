// The editor's text laid out: the colouring callback gives the sections, and the galley
// is kept until the text, the colouring or the width changes.
#pragma once

#include "gui/widgets/text_layout.hpp"

#include <functional>
#include <string_view>

namespace ql::gui::widgets::editor {

// Fills `job.sections` (and may change its colour) for `job.text`.
using Colouring = std::function<void(LayoutJob& job)>;

struct LayoutCache {
    std::shared_ptr<const Galley> galley;
    std::uint64_t key = 0;
    ImFont* font = nullptr;
};

// `colouring_key` changes whenever the colouring would give other colours (theme, names).
std::shared_ptr<const Galley> editor_layout(LayoutCache& cache, std::string_view text, ImFont* font, float font_size,
                                            float wrap_width, ImU32 colour, const Colouring& colouring,
                                            std::uint64_t colouring_key, bool masked = false);

}  // namespace ql::gui::widgets::editor
