/*
 * Hands out the PNG bytes linked into the executable and decodes a PNG held in memory into an
 * owned RGBA pixel buffer through stb_image.
 */
#include "gui/icon.hpp"

#include <stb_image.h>

#include <climits>
#include <cstddef>
#include <memory>

extern const unsigned char ql_window_icon_png[];
extern const std::size_t ql_window_icon_png_size;

namespace ql::gui {

std::span<const unsigned char> embedded_icon_png() {
    return {ql_window_icon_png, ql_window_icon_png_size};
}

std::expected<IconImage, std::string> decode_icon(std::span<const unsigned char> png) {
    // stb_image takes the length as an int, so the cast below needs this bound.
    if (png.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(std::string("image too large"));
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    std::unique_ptr<unsigned char, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4),
        &stbi_image_free);
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        return std::unexpected(std::string(reason != nullptr ? reason : "unknown image error"));
    }
    // Requesting 4 channels fixes four bytes per pixel whatever the source holds, so 256 × 256
    // gives 262144 bytes; widening first keeps the product out of int.
    const auto size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    return IconImage{width, height, std::vector<unsigned char>(pixels.get(), pixels.get() + size)};
}

}  // namespace ql::gui
