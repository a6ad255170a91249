// Rectangles of cells and splitting one by constraints.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ql::term {

struct Rect {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;

    [[nodiscard]] bool empty() const { return width == 0 || height == 0; }
    [[nodiscard]] std::uint32_t right() const { return std::uint32_t{x} + width; }
    [[nodiscard]] std::uint32_t bottom() const { return std::uint32_t{y} + height; }
    [[nodiscard]] bool contains(std::uint16_t col, std::uint16_t row) const {
        return col >= x && col < right() && row >= y && row < bottom();
    }
    [[nodiscard]] Rect intersect(const Rect& o) const;
    bool operator==(const Rect&) const = default;
};

struct Constraint {
    enum class Kind : std::uint8_t { Length, Percentage, Min };
    Kind kind = Kind::Length;
    std::uint16_t value = 0;

    static constexpr Constraint length(std::uint16_t v) { return {Kind::Length, v}; }
    static constexpr Constraint percentage(std::uint16_t v) { return {Kind::Percentage, v}; }
    static constexpr Constraint min(std::uint16_t v) { return {Kind::Min, v}; }
};

enum class Direction : std::uint8_t { Horizontal, Vertical };

// A percentage ends at round-half-up of total × cumulative percent / 100; lengths and
// minimums take their size and the minimums share what is left equally (odd cells to the
// later ones); sizes past the total are cut from the last segment backwards.
[[nodiscard]] std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints);

}  // namespace ql::term
