// Laid-out text: a job (text, coloured sections, font, wrap width) becomes a galley of
// rows that can be drawn a visible slice at a time and mapped between byte offsets and
// positions. The code editor and the read-only views draw through it.
#pragma once

#include <imgui.h>

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace ql::gui::widgets {

struct TextSection {
    std::size_t begin = 0;
    std::size_t end = 0;
    ImU32 colour = 0;
};

struct LayoutJob {
    std::string text;
    std::vector<TextSection> sections;  // in order; bytes outside them take `colour`
    ImFont* font = nullptr;
    float font_size = 0.0F;  // 0: the font's own size
    ImU32 colour = IM_COL32(224, 224, 224, 255);
    float wrap_width = std::numeric_limits<float>::infinity();
    int tab_size = 4;  // in spaces
    // Every character drawn as one bullet (a password); the bytes stay the text's.
    bool masked = false;
};

// One drawn row: bytes [begin, end), the newline that ends it (if any) not included.
struct GalleyRow {
    std::size_t begin = 0;
    std::size_t end = 0;
    float width = 0.0F;
};

class Galley {
public:
    [[nodiscard]] static std::shared_ptr<const Galley> layout(LayoutJob job);

    [[nodiscard]] const std::string& text() const { return job_.text; }
    [[nodiscard]] const std::vector<GalleyRow>& rows() const { return rows_; }
    [[nodiscard]] float row_height() const { return row_height_; }
    [[nodiscard]] ImVec2 size() const { return size_; }

    // The row showing the caret at `byte` (at a wrap point: the row that starts there).
    [[nodiscard]] std::size_t row_of(std::size_t byte) const;
    // Offset of `byte` from the galley's top-left corner (the caret's top).
    [[nodiscard]] ImVec2 pos_of(std::size_t byte) const;
    // The character boundary nearest to `pos` (relative to the top-left corner).
    [[nodiscard]] std::size_t byte_at(ImVec2 pos) const;
    [[nodiscard]] std::size_t byte_at_x(std::size_t row, float x) const;
    [[nodiscard]] float x_of(std::size_t row, std::size_t byte) const;

    // Draws the rows that meet `clip` (screen coordinates), `origin` being the top-left.
    void draw(ImDrawList* list, ImVec2 origin, const ImVec4& clip) const;

private:
    explicit Galley(LayoutJob job) : job_(std::move(job)) {}
    void build();
    [[nodiscard]] float advance(std::size_t& byte, float x) const;
    // A byte that starts no well-formed character, or a control byte other than tab,
    // newline and carriage return: drawn as its escape "\\xHH".
    [[nodiscard]] bool is_stray(std::size_t byte) const;
    [[nodiscard]] float stray_width(unsigned char byte) const;
    [[nodiscard]] ImU32 colour_at(std::size_t byte, std::size_t& section) const;

    LayoutJob job_;
    std::vector<GalleyRow> rows_;
    float row_height_ = 0.0F;
    float scale_ = 1.0F;
    float tab_width_ = 0.0F;
    mutable std::array<float, 256> stray_widths_{};  // measured when first drawn
    float mask_width_ = 0.0F;
    ImVec2 size_{};
};

}  // namespace ql::gui::widgets
