// Placing things: panels carved from the window in call order (top and bottom strips,
// resizable sides, the centre), rows that wrap or run right to left, separators, scroll
// areas and the range of rows a fixed-pitch list must draw.
#pragma once

#include "gui/widgets/ui.hpp"

#include <imgui.h>

#include <functional>
#include <span>
#include <string_view>

namespace ql::gui::widgets {

struct Rect {
    ImVec2 min;
    ImVec2 max;
    [[nodiscard]] float width() const { return max.x - min.x; }
    [[nodiscard]] float height() const { return max.y - min.y; }
};

struct SidePanel {
    float default_width;
    float min_width;
    float max_width;
};
inline constexpr SidePanel kLeftPanel{280.0F, 180.0F, 600.0F};
inline constexpr SidePanel kRightPanel{320.0F, 200.0F, 800.0F};
inline constexpr float kStatusBarMinHeight = 20.0F;

// A side width within its limits and never wider than what is left.
[[nodiscard]] float clamp_side_width(float width, const SidePanel& panel, float available);

class PanelLayout {
public:
    PanelLayout(Ui& ui, Rect viewport) : ui_(&ui), rest_(viewport) {}
    explicit PanelLayout(Ui& ui);

    // A strip across the top (banners) or bottom (status bar), as high as its content
    // was in the last frame.
    void top(WidgetId id, const std::function<void()>& body);
    void bottom(WidgetId id, float min_height, const std::function<void()>& body);
    // A side panel with a drag strip on its inner edge; its width is kept in memory.
    void left(WidgetId id, const SidePanel& panel, const std::function<void()>& body);
    void right(WidgetId id, const SidePanel& panel, const std::function<void()>& body);
    // Whatever is left.
    void central(const std::function<void()>& body);
    [[nodiscard]] Rect remaining() const { return rest_; }

private:
    void strip(WidgetId id, bool at_top, float min_height, const std::function<void()>& body);
    void side(WidgetId id, bool at_left, const SidePanel& panel, const std::function<void()>& body);

    Ui* ui_;
    Rect rest_;
};

// Rows of a list with a fixed pitch that show in a view, with one row more on each side.
struct RowRange {
    int first = 0;
    int end = 0;  // one past the last
};
[[nodiscard]] RowRange visible_range(float scroll, float view_height, float pitch, int count);

// Style overrides for the items drawn while it lives (e.g. a row with item spacing 4).
class StyleScope {
public:
    StyleScope() = default;
    StyleScope(const StyleScope&) = delete;
    StyleScope& operator=(const StyleScope&) = delete;
    ~StyleScope();
    StyleScope& spacing(ImVec2 item_spacing);
    StyleScope& colour(ImGuiCol slot, ImU32 colour);

private:
    int vars_ = 0;
    int colours_ = 0;
};

// A horizontal rule with `height` of space around it; a vertical one between row items.
void separator(float height = 6.0F);
void vseparator();

// Buttons laid out right to left from the right edge (an `RtlRow`, row.hpp); the first
// label is the rightmost.
// Returns the index clicked, or -1.
int right_to_left_buttons(std::span<const std::string_view> labels);
// Continues the row when `next_width` still fits, else starts a new line.
void wrap_before(float next_width, float spacing = -1.0F);

struct ScrollOptions {
    float max_height = 0.0F;       // 0: fill the space left; else as high as the content, up to this
    bool stick_to_bottom = false;  // follows new content while scrolled to the end
    bool horizontal = false;
};
void scroll_area(Ui& ui, WidgetId id, const ScrollOptions& options, const std::function<void()>& body);

// Scrolls the current window (and its parents) as little as needed to show `rect`
// (screen coordinates), e.g. a grid cell or the caret; lands in the next frame.
void scroll_to_rect(Ui& ui, const Rect& rect);

// A borderless area over the panels at `pos` (a completion list, a drag label), drawn in
// front; its clicks do not take the keyboard focus from the widget that has it.
void floating(WidgetId id, ImVec2 pos, const std::function<void()>& body);

// Drag near the top or bottom edge of the current scroll area scrolls it; returns whether it did.
bool drag_autoscroll(Ui& ui, float speed = 600.0F);

}  // namespace ql::gui::widgets
