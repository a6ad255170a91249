// Clickable rectangles recorded while a frame is drawn, and finding what a click hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "lib/term/layout.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

namespace hit {
// The targets compare by value, so two hits on the same index are equal.
struct Connection { std::size_t index; bool operator==(const Connection&) const = default; };
struct Folder { std::string path; bool operator==(const Folder&) const = default; };
struct Schema { std::size_t schema; bool operator==(const Schema&) const = default; };
// The table index alone is not enough: both numbers must match for two targets to be equal.
struct Table { std::size_t schema, table; bool operator==(const Table&) const = default; };
// Carries no position; the rectangle to measure a click against comes from editor_text_area.
struct EditorText { bool operator==(const EditorText&) const = default; };
struct Tab { std::size_t index; bool operator==(const Tab&) const = default; };
struct ResultRow { std::size_t row; bool operator==(const ResultRow&) const = default; };
struct Panel { Focus focus; bool operator==(const Panel&) const = default; };
}  // namespace hit

using HitTarget = std::variant<hit::Connection, hit::Folder, hit::Schema, hit::Table, hit::EditorText, hit::Tab,
                               hit::ResultRow, hit::Panel>;

// push_hit_area fills this by position, so the order of the two members matters.
struct HitArea {
    HitTarget target;
    term::Rect rect;
};

// The mutex makes the list impossible to copy or move, which is why it is passed around by shared
// pointer.
struct HitAreaList {
    // Mutable so that lookups on a const list can still lock it.
    mutable std::shared_mutex mutex;
    std::vector<HitArea> areas;
};

using SharedHitAreas = std::shared_ptr<HitAreaList>;

[[nodiscard]] SharedHitAreas new_hit_area_list();
// Without this call before a new frame, the old frame's rectangles would go on being hit.
void clear_hit_areas(HitAreaList& list);
void push_hit_area(HitAreaList& list, term::Rect rect, HitTarget target);
// Areas drawn later win: the list is searched from its end.
[[nodiscard]] std::optional<HitTarget> hit_test(const HitAreaList& list, std::uint16_t col, std::uint16_t row);
[[nodiscard]] std::optional<term::Rect> editor_text_area(const HitAreaList& list);

}  // namespace ql::tui
