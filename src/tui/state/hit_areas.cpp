/*
 * Records hit areas under an exclusive lock and looks them up under a shared one, handing back
 * copies that stay valid after the list is cleared.
 */
#include "tui/state/hit_areas.hpp"

#include <mutex>

namespace ql::tui {

SharedHitAreas new_hit_area_list() { return std::make_shared<HitAreaList>(); }

void clear_hit_areas(HitAreaList& list) {
    std::unique_lock lock(list.mutex);
    list.areas.clear();
}

void push_hit_area(HitAreaList& list, term::Rect rect, HitTarget target) {
    std::unique_lock lock(list.mutex);
    list.areas.push_back(HitArea{std::move(target), rect});
}

std::optional<HitTarget> hit_test(const HitAreaList& list, std::uint16_t col, std::uint16_t row) {
    std::shared_lock lock(list.mutex);
    // Where areas overlap, such as a row inside a panel, the one pushed last answers.
    for (auto it = list.areas.rbegin(); it != list.areas.rend(); ++it) {
        if (it->rect.contains(col, row)) {
            return it->target;
        }
    }
    return std::nullopt;
}

// Unlike hit_test, this takes the first match in drawing order, and gives nothing if no editor
// area was recorded.
std::optional<term::Rect> editor_text_area(const HitAreaList& list) {
    std::shared_lock lock(list.mutex);
    for (const auto& area : list.areas) {
        if (std::holds_alternative<hit::EditorText>(area.target)) {
            return area.rect;
        }
    }
    return std::nullopt;
}

}  // namespace ql::tui
