/*
 * Lays text out through Galley::layout and reuses the last galley while its inputs are unchanged.
 * The inputs are folded into one 64-bit key, with the font compared by pointer beside it, and the
 * LayoutCache holds just the latest result.
 */
#include "gui/widgets/editor_layout.hpp"

#include "gui/widgets/text_model.hpp"

#include <bit>

namespace ql::gui::widgets::editor {

std::shared_ptr<const Galley> editor_layout(LayoutCache& cache, std::string_view text, ImFont* font, float font_size,
                                            float wrap_width, ImU32 colour, const Colouring& colouring,
                                            std::uint64_t colouring_key, bool masked) {
    std::uint64_t key = text_fingerprint(text);
    for (const std::uint64_t part : {static_cast<std::uint64_t>(text.size()), colouring_key, static_cast<std::uint64_t>(colour),
                                     static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(font_size)),
                                     static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(wrap_width)),
                                     static_cast<std::uint64_t>(masked)}) {
        // Multiplying between parts makes their order count, so a swapped font size and wrap width
        // do not cancel out.
        key = (key ^ part) * 0x100000001B3ULL + 0x9E3779B97F4A7C15ULL;
    }
    // A hit skips the colouring callback, so new colours show only if `colouring_key` changed too.
    if (cache.galley && cache.key == key && cache.font == font) return cache.galley;
    LayoutJob job;
    job.text = std::string(text);
    job.font = font;
    job.font_size = font_size;
    job.wrap_width = wrap_width;
    job.colour = colour;
    job.masked = masked;
    if (colouring && !masked) colouring(job);
    cache.galley = Galley::layout(std::move(job));
    cache.key = key;
    cache.font = font;
    return cache.galley;
}

}  // namespace ql::gui::widgets::editor
