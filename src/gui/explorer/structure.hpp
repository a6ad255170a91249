// The rows below an opened table or collection: one column (or sampled field), key or
// index, described as plain data and drawn by a thin function over it.
#pragma once

#include "engine/db/structure.hpp"
#include "gui/explorer/model.hpp"
#include "gui/widgets/ui.hpp"

#include <imgui.h>

#include <optional>
#include <string>

namespace ql::gui::explorer {

struct StructureRowText {
    bool primary_key = false;                // key icon, hover "Clé primaire"
    std::optional<std::string> fk_tooltip;   // "{} FK" label and the name's hover text
    std::string name;                        // column, key text or index name
    std::string detail;                      // type, or "(columns)" of an index, weak
    std::optional<std::string> badge;        // "NOT NULL", "partiel", "UNIQUE"
    std::optional<std::string> badge_tooltip;
};

// Nothing when the index is past the end of its section.
[[nodiscard]] std::optional<StructureRowText> describe_structure_row(const engine::db::TableStructure& structure,
                                                                     ExplorerSection section, std::size_t index,
                                                                     bool sampled);

// The small open/close arrow; the caller flips the state when it was clicked.
bool explorer_section_toggle(widgets::Ui& ui, bool open);
void show_explorer_structure_row(widgets::Ui& ui, const engine::db::TableStructure& structure,
                                 ExplorerSection section, std::size_t index, bool sampled);

}  // namespace ql::gui::explorer
