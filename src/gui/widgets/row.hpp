// Rows of items measured before they are drawn: left to right, wrapping onto new lines, or
// right to left from the far edge (dialog button bars), with the row's spacing and
// vertical centring. The placement arithmetic is separate so it can be checked alone.
#pragma once

#include "gui/widgets/controls.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace ql::gui::widgets {

// Widths before drawing: a text in the current font, and a framed button around a label.
[[nodiscard]] float text_width(std::string_view text);
[[nodiscard]] float button_width(std::string_view label);

struct ItemPlace {
    float x = 0.0F;  // from the row's left edge
    int line = 0;
};
// Left to right; an item that would pass `available` starts a new line (one wider than a
// whole line gets a line of its own).
[[nodiscard]] std::vector<ItemPlace> wrap_items(std::span<const float> widths, float available, float spacing);
// Right to left from `available`: the first item is the rightmost.
[[nodiscard]] std::vector<float> right_to_left_items(std::span<const float> widths, float available, float spacing);

struct RowOptions {
    float spacing = -1.0F;  // between items; below 0: the style's item spacing
    bool centred = false;   // items lower than the row are centred vertically in it
    float height = 0.0F;    // of one line; 0: one interactive widget high
};

// Left to right on one line. Call `item` with an item's width before drawing it; when the
// row goes, the cursor moves below it.
class Row {
public:
    explicit Row(RowOptions options = {});
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;
    virtual ~Row();

    // Moves the cursor to where an item `width` wide and `height` high (0: the row's
    // height) goes. Returns its left edge in screen coordinates.
    float item(float width, float height = 0.0F);
    bool button(std::string_view label, ButtonKind kind = ButtonKind::Normal, bool enabled = true);
    void text(std::string_view text);
    void space(float width);
    // A vertical rule as high as the row, with the row's spacing on each side.
    void vseparator();
    [[nodiscard]] int lines() const { return line_ + 1; }

protected:
    enum class Flow { LeftToRight, Wrap, RightToLeft };
    Row(RowOptions options, Flow flow);

private:
    Flow flow_;
    RowOptions options_;
    float spacing_;
    float row_height_;
    ImVec2 start_;
    float right_;
    float x_;  // left to right: end of the last item; right to left: its start
    float line_top_;
    int line_ = 0;
    bool first_in_line_ = true;
};

// Left to right, going onto a new line when the next item does not fit.
class WrapRow : public Row {
public:
    explicit WrapRow(RowOptions options = {}) : Row(options, Flow::Wrap) {}
};

// Right to left from the far edge of the available width: the first item is the rightmost.
class RtlRow : public Row {
public:
    explicit RtlRow(RowOptions options = {}) : Row(options, Flow::RightToLeft) {}
};

// Continues the row when `width` more fits in it, else starts the next line.
void same_line_if_fits(float width);

// Items kept together on a toolbar: they continue the row when they fit in what is left of
// it, as wide as they were drawn last frame (`guess` the first time), else start the next
// line. `spacing` below 0: the style's.
class ToolbarGroup {
public:
    explicit ToolbarGroup(const char* id, float guess = 0.0F, float spacing = -1.0F);
    ToolbarGroup(const ToolbarGroup&) = delete;
    ToolbarGroup& operator=(const ToolbarGroup&) = delete;
    ~ToolbarGroup();

private:
    ImGuiID id_;
};

}  // namespace ql::gui::widgets
