#include "gui/widgets/layout.hpp"

#include "gui/widgets/row.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace ql::gui::widgets {

namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing;
constexpr float kDragStrip = 6.0F;

struct SideState {
    float width = -1.0F;
    bool dragging = false;
    float grab_offset = 0.0F;
};

// ImGui keys windows by name, not by the id stack.
std::string window_name(const char* kind, WidgetId id) {
    char name[32];
    ImFormatString(name, sizeof name, "##%s%08X", kind, id.value());
    return name;
}

enum class Edge { Top, Bottom, Left, Right };

// Cuts `size` off one edge of `rest` and returns that piece.
Rect carve(Rect& rest, Edge edge, float size) {
    Rect piece = rest;
    switch (edge) {
    case Edge::Top: piece.max.y = rest.min.y = rest.min.y + size; break;
    case Edge::Bottom: piece.min.y = rest.max.y = rest.max.y - size; break;
    case Edge::Left: piece.max.x = rest.min.x = rest.min.x + size; break;
    case Edge::Right: piece.min.x = rest.max.x = rest.max.x - size; break;
    }
    return piece;
}

void begin_panel(WidgetId id, const Rect& r) {
    ImGui::SetNextWindowPos(r.min);
    ImGui::SetNextWindowSize(ImVec2(r.width(), r.height()));
    ImGui::PushOverrideID(id.value());
    // A status bar is lower than ImGui's smallest window.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0F, 1.0F));
    ImGui::Begin(window_name("panel", id).c_str(), nullptr, kPanelFlags);
    ImGui::PopStyleVar();
}

void end_panel() {
    ImGui::End();
    ImGui::PopID();
}

}  // namespace

float clamp_side_width(float width, const SidePanel& panel, float available) {
    return std::max(0.0F, std::min(std::clamp(width, panel.min_width, panel.max_width), available));
}

PanelLayout::PanelLayout(Ui& ui) : ui_(&ui) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    rest_ = Rect{viewport->WorkPos, ImVec2(viewport->WorkPos.x + viewport->WorkSize.x,
                                           viewport->WorkPos.y + viewport->WorkSize.y)};
}

void PanelLayout::top(WidgetId id, const std::function<void()>& body) { strip(id, true, 0.0F, body); }

void PanelLayout::bottom(WidgetId id, float min_height, const std::function<void()>& body) {
    strip(id, false, min_height, body);
}

void PanelLayout::strip(WidgetId id, bool at_top, float min_height, const std::function<void()>& body) {
    float& measured = ui_->memory().get<float>(id.with("height"), ui_->pass());
    const ImGuiStyle& style = ImGui::GetStyle();
    const float first_guess = ImGui::GetFontSize() + 2.0F * style.WindowPadding.y;
    // Whole pixels: ImGui rounds window rectangles, and the next panel must start where this one ends.
    const float height =
        std::min(rest_.height(), std::ceil(std::max(min_height, measured > 0.0F ? measured : first_guess)));
    const Rect r = carve(rest_, at_top ? Edge::Top : Edge::Bottom, height);
    begin_panel(id, r);
    body();
    const float content = ImGui::GetCursorPosY() - style.ItemSpacing.y + style.WindowPadding.y;
    end_panel();
    if (std::fabs(content - measured) > 0.5F) {
        measured = content;
        ui_->repaint();  // the strip's height settles in the next frame
    }
}

void PanelLayout::left(WidgetId id, const SidePanel& panel, const std::function<void()>& body) {
    side(id, true, panel, body);
}

void PanelLayout::right(WidgetId id, const SidePanel& panel, const std::function<void()>& body) {
    side(id, false, panel, body);
}

void PanelLayout::side(WidgetId id, bool at_left, const SidePanel& panel, const std::function<void()>& body) {
    SideState& state = ui_->memory().get<SideState>(id.with("side"), ui_->pass());
    if (state.width < 0.0F) {
        state.width = panel.default_width;
    }
    const float width = std::round(clamp_side_width(state.width, panel, rest_.width()));
    const Rect r = carve(rest_, at_left ? Edge::Left : Edge::Right, width);
    // The drag strip straddles the inner edge.
    const float edge = at_left ? r.max.x : r.min.x;
    const ImRect strip(ImVec2(edge - kDragStrip / 2, r.min.y), ImVec2(edge + kDragStrip / 2, r.max.y));
    const ImGuiIO& io = ImGui::GetIO();
    const bool hovered = strip.Contains(io.MousePos) && !ImGui::IsAnyItemActive();
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        state.dragging = true;
        state.grab_offset = io.MousePos.x - edge;
    }
    if (state.dragging) {
        if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
            state.dragging = false;
        } else {
            const float x = io.MousePos.x - state.grab_offset;
            const float wanted = at_left ? x - r.min.x : r.max.x - x;
            // The stored width is clamped too, so a drag past a limit does not keep pulling.
            state.width = std::clamp(wanted, panel.min_width, panel.max_width);
        }
    }
    if (hovered || state.dragging) {
        ui_->set_cursor(Cursor::ResizeHorizontal);
    }
    begin_panel(id, r);
    body();
    end_panel();
}

void PanelLayout::central(const std::function<void()>& body) {
    begin_panel(WidgetId::of("central"), rest_);
    body();
    end_panel();
}

RowRange visible_range(float scroll, float view_height, float pitch, int count) {
    if (count <= 0 || pitch <= 0.0F || view_height <= 0.0F) {
        return {};
    }
    const int first = std::max(0, static_cast<int>(std::floor(scroll / pitch)) - 1);
    const int end = std::min(count, static_cast<int>(std::ceil((scroll + view_height) / pitch)) + 1);
    return {std::min(first, count), std::max(end, std::min(first, count))};
}

StyleScope::~StyleScope() {
    ImGui::PopStyleColor(colours_);
    ImGui::PopStyleVar(vars_);
}

StyleScope& StyleScope::spacing(ImVec2 item_spacing) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, item_spacing);
    ++vars_;
    return *this;
}

StyleScope& StyleScope::colour(ImGuiCol slot, ImU32 colour) {
    ImGui::PushStyleColor(slot, colour);
    ++colours_;
    return *this;
}

void separator(float height) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float y = std::floor(pos.y + height / 2.0F) + 0.5F;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + width, y),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy(ImVec2(width, height));
}

void vseparator() {
    ImGui::SameLine();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetFrameHeight();
    const float x = std::floor(pos.x) + 0.5F;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x, pos.y), ImVec2(x, pos.y + height),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy(ImVec2(1.0F, height));
    ImGui::SameLine();
}

int right_to_left_buttons(std::span<const std::string_view> labels) {
    RtlRow row;
    int clicked = -1;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string label(labels[i]);
        row.item(button_width(label));
        if (ImGui::Button(label.c_str())) {
            clicked = static_cast<int>(i);
        }
    }
    return clicked;
}

void wrap_before(float next_width, float spacing) {
    const float gap = spacing >= 0.0F ? spacing : ImGui::GetStyle().ItemSpacing.x;
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    ImGui::SameLine(0.0F, gap);
    if (ImGui::GetCursorScreenPos().x + next_width > right) {
        ImGui::NewLine();
    }
}

namespace {

struct ScrollState {
    float content_height = 0.0F;
    bool at_bottom = true;
};

}  // namespace

void scroll_area(Ui& ui, WidgetId id, const ScrollOptions& options, const std::function<void()>& body) {
    ScrollState& state = ui.memory().get<ScrollState>(id.with("scroll"), ui.pass());
    float height = 0.0F;
    if (options.max_height > 0.0F) {
        // Last frame's content height: ImGui only knows this frame's at the end.
        height = std::min(options.max_height, std::max(state.content_height, ImGui::GetFrameHeight()));
    }
    ImGui::BeginChild(id.value(), ImVec2(0.0F, height), false,
                      options.horizontal ? ImGuiWindowFlags_HorizontalScrollbar : ImGuiWindowFlags_None);
    const bool was_at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0F;
    body();
    const float content = ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y - ImGui::GetStyle().ItemSpacing.y;
    if (options.stick_to_bottom && state.at_bottom && content > state.content_height + 0.5F) {
        ImGui::SetScrollHereY(1.0F);
        ui.repaint();  // the scroll lands in the next frame
    }
    if (std::fabs(content - state.content_height) > 0.5F) {
        ui.repaint();
    }
    state.content_height = content;
    state.at_bottom = was_at_bottom || ImGui::GetScrollMaxY() <= 0.0F;
    ImGui::EndChild();
}

void scroll_to_rect(Ui& ui, const Rect& rect) {
    ImGui::ScrollToRect(ImGui::GetCurrentWindow(), ImRect(rect.min, rect.max));
    ui.repaint();
}

void floating(WidgetId id, ImVec2 pos, const std::function<void()>& body) {
    ImGui::SetNextWindowPos(pos);
    ImGui::PushOverrideID(id.value());
    ImGui::Begin(window_name("floating", id).c_str(), nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::BringWindowToDisplayFront(window);
    // Drawn from a dialog or a popup, it belongs to it while its items are drawn: while a
    // dialog has ImGui's focus only items whose root is the dialog take the pointer, and a
    // click on one must not close the dialog. Only for that long: ImGui keeps every window of
    // its focus order its own root, and walks that order whenever the focus moves (a dialog
    // closing), also in frames where this area is not drawn. Between frames the link to the
    // dialog is the begin stack, which ImGui's hover and popup checks follow by themselves.
    struct BorrowedRoot {
        ImGuiWindow* window;
        ~BorrowedRoot() { window->RootWindow = window; }
    } restore{window};
    const ImGuiWindow* parent = window->ParentWindowInBeginStack;
    if (parent != nullptr && (parent->RootWindow->Flags & ImGuiWindowFlags_Popup) != 0) {
        window->RootWindow = parent->RootWindow;
    }
    body();
    ImGui::End();
    ImGui::PopID();
}

bool drag_autoscroll(Ui& ui, float speed) {
    if (!ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
        return false;
    }
    const ImGuiWindow* window = ImGui::GetCurrentWindowRead();
    const float mouse_y = ImGui::GetIO().MousePos.y;
    const float margin = ImGui::GetFontSize();
    float direction = 0.0F;
    if (mouse_y < window->InnerRect.Min.y + margin) {
        direction = -1.0F;
    } else if (mouse_y > window->InnerRect.Max.y - margin) {
        direction = 1.0F;
    }
    if (direction == 0.0F) {
        return false;
    }
    // A long pause between frames must not jump far.
    const float dt = std::min(ImGui::GetIO().DeltaTime, 0.1F);
    ImGui::SetScrollY(std::clamp(ImGui::GetScrollY() + direction * speed * dt, 0.0F, ImGui::GetScrollMaxY()));
    ui.repaint();
    return true;
}

}  // namespace ql::gui::widgets
