/*
 * Works out where each item goes before it is drawn, so the cursor can be moved there first. Two
 * free functions do this as plain arithmetic over a list of widths; Row keeps the same sums as
 * running state, one item() call at a time, in screen coordinates. A Row reads the style, the
 * cursor and the available width when it is built, and its destructor leaves the cursor below the
 * last line. ToolbarGroup cannot know its width beforehand, so it wraps on the one measured a
 * frame earlier.
 */
#include "gui/widgets/row.hpp"

#include <cmath>
#include <string>

namespace ql::gui::widgets {

float text_width(std::string_view text) {
    // The last argument leaves out what follows "##", so an ID suffix in a button label adds no
    // width.
    return ImGui::CalcTextSize(text.data(), text.data() + text.size(), true).x;
}

float button_width(std::string_view label) { return text_width(label) + 2.0F * ImGui::GetStyle().FramePadding.x; }

std::vector<ItemPlace> wrap_items(std::span<const float> widths, float available, float spacing) {
    std::vector<ItemPlace> places;
    places.reserve(widths.size());
    float x = 0.0F;
    int line = 0;
    bool first = true;
    for (const float w : widths) {
        float at = first ? 0.0F : x + spacing;
        if (!first && at + w > available) {
            ++line;
            at = 0.0F;
        }
        places.push_back({at, line});
        x = at + w;
        first = false;
    }
    return places;
}

std::vector<float> right_to_left_items(std::span<const float> widths, float available, float spacing) {
    std::vector<float> xs;
    xs.reserve(widths.size());
    float right = available;
    // Nothing wraps or clamps: widths that exceed the room give negative positions.
    for (const float w : widths) {
        xs.push_back(right - w);
        right -= w + spacing;
    }
    return xs;
}

Row::Row(RowOptions options) : Row(options, Flow::LeftToRight) {}

// right_ is computed from start_, and x_ from both, so their declaration order in the class must
// stay.
Row::Row(RowOptions options, Flow flow)
    : flow_(flow),
      options_(options),
      spacing_(options.spacing >= 0.0F ? options.spacing : ImGui::GetStyle().ItemSpacing.x),
      row_height_(options.height > 0.0F ? options.height : ImGui::GetFrameHeight()),
      start_(ImGui::GetCursorScreenPos()),
      right_(start_.x + ImGui::GetContentRegionAvail().x),
      x_(flow == Flow::RightToLeft ? right_ : start_.x),
      line_top_(start_.y) {}

Row::~Row() {
    // Below the last line, as if the row were one item that high.
    ImGui::SetCursorScreenPos(ImVec2(start_.x, line_top_));
    ImGui::Dummy(ImVec2(0.0F, row_height_));
}

float Row::item(float width, float height) {
    float left = 0.0F;
    if (flow_ == Flow::RightToLeft) {
        // With the right edge at 400 and spacing 8, widths 80 and 60 give 320, then 320 - 8 - 60 =
        // 252.
        left = (first_in_line_ ? x_ : x_ - spacing_) - width;
        x_ = left;
    } else {
        left = first_in_line_ ? x_ : x_ + spacing_;
        if (flow_ == Flow::Wrap && !first_in_line_ && left + width > right_) {
            ++line_;
            line_top_ += row_height_ + ImGui::GetStyle().ItemSpacing.y;
            left = start_.x;
        }
        x_ = left + width;
    }
    first_in_line_ = false;
    const float h = height > 0.0F ? height : row_height_;
    const float top = options_.centred ? line_top_ + std::floor((row_height_ - h) / 2.0F) : line_top_;
    ImGui::SetCursorScreenPos(ImVec2(left, top));
    return left;
}

bool Row::button(std::string_view label, ButtonKind kind, bool enabled) {
    item(button_width(label), ImGui::GetFrameHeight());
    return widgets::button(label, kind, enabled);
}

void Row::text(std::string_view text) {
    item(text_width(text), ImGui::GetTextLineHeight());
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void Row::space(float width) { item(width); }

void same_line_if_fits(float width) {
    ImGui::SameLine();
    if (ImGui::GetContentRegionAvail().x < width) {
        ImGui::NewLine();
    }
}

ToolbarGroup::ToolbarGroup(const char* id, float guess, float spacing) : id_(ImGui::GetID(id)) {
    const float width = ImGui::GetStateStorage()->GetFloat(id_, guess);
    ImGui::SameLine(0.0F, spacing);
    if (ImGui::GetContentRegionAvail().x < width) {
        ImGui::NewLine();
    }
    ImGui::BeginGroup();
}

ToolbarGroup::~ToolbarGroup() {
    ImGui::EndGroup();
    // EndGroup makes the whole group the last item, so this is its full width; a group that grows
    // wraps one frame late.
    ImGui::GetStateStorage()->SetFloat(id_, ImGui::GetItemRectSize().x);
}

void Row::vseparator() {
    const float left = item(1.0F);
    const float x = std::floor(left) + 0.5F;
    // Drawn straight into the draw list, the rule submits no ImGui item, so GetItemRectMin and its
    // like still answer for the item before it.
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x, line_top_), ImVec2(x, line_top_ + row_height_),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
}

}  // namespace ql::gui::widgets
