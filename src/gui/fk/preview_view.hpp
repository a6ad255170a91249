// The drawing of a foreign-key preview in the value panel: where it came from, the chain
// of followed keys, the current referenced row with its own key links, and the tables
// that point at it. Returns at most one command per frame.
#pragma once

#include "engine/db/structure.hpp"
#include "gui/fk/navigation.hpp"
#include "gui/widgets/ui.hpp"

#include <optional>

namespace ql::gui::fk {

// Draws a "PK" or "FK" badge in the key accent; true when hovered.
bool show_key_badge(widgets::Ui& ui, std::string_view text, std::string_view hover);

std::optional<PreviewCommand> show_preview(widgets::Ui& ui, const FkPreview& preview,
                                           const engine::db::TableStructure* structure);

}  // namespace ql::gui::fk
