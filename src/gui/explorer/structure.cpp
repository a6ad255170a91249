#include "gui/explorer/structure.hpp"

#include "gui/explorer/fk_target.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <imgui_internal.h>

namespace ql::gui::explorer {

namespace {
std::string join(const std::vector<std::string>& items) {
    return fmt::format("{}", fmt::join(items, ", "));
}
}  // namespace

std::optional<StructureRowText> describe_structure_row(const engine::db::TableStructure& structure,
                                                       ExplorerSection section, std::size_t index, bool sampled) {
    StructureRowText row;
    switch (section) {
        case ExplorerSection::Columns: {
            if (index >= structure.columns.size()) {
                return std::nullopt;
            }
            const auto& c = structure.columns[index];
            row.primary_key = c.is_primary_key;
            if (auto fk = foreign_key_for_column(structure.foreign_keys, c.name)) {
                row.fk_tooltip = fk_target_label(*fk);
            }
            row.name = c.name;
            row.detail = c.type_name;
            if (sampled && c.nullable && !c.is_primary_key) {
                row.badge = "partiel";
                row.badge_tooltip = "Absent ou null dans une partie de l'échantillon";
            } else if (!sampled && !c.nullable) {
                row.badge = "NOT NULL";
            }
            return row;
        }
        case ExplorerSection::Keys: {
            std::vector<std::string> pk;
            for (const auto& c : structure.columns) {
                if (c.is_primary_key) {
                    pk.push_back(c.name);
                }
            }
            std::size_t fk_index = index;
            if (!pk.empty()) {
                if (index == 0) {
                    row.name = fmt::format("PK ({})", join(pk));
                    return row;
                }
                fk_index = index - 1;
            }
            if (fk_index >= structure.foreign_keys.size()) {
                return std::nullopt;
            }
            const auto& fk = structure.foreign_keys[fk_index];
            row.name = fmt::format("{} ({}) {} {}({})", fk.name, join(fk.columns), widgets::icons::utf8(0xE06C),
                                   fk.referenced_table, join(fk.referenced_columns));
            return row;
        }
        case ExplorerSection::Indexes: {
            if (index >= structure.indexes.size()) {
                return std::nullopt;
            }
            const auto& ix = structure.indexes[index];
            row.name = ix.name;
            row.detail = fmt::format("({})", join(ix.columns));
            if (ix.unique) {
                row.badge = "UNIQUE";
            }
            return row;
        }
    }
    return std::nullopt;
}

bool explorer_section_toggle(widgets::Ui& /*ui*/, bool open) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0F, ImGui::GetStyle().ItemSpacing.y));
    const float width = ImGui::GetFontSize();
    const float height = ImGui::GetFrameHeight();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("toggle", ImVec2(width, height));
    const float inner = ImGui::GetFontSize() * 0.7F;
    ImGui::RenderArrow(ImGui::GetWindowDrawList(),
                       ImVec2(pos.x + (width - inner) / 2.0F, pos.y + (height - inner) / 2.0F),
                       ImGui::GetColorU32(ImGuiCol_Text), open ? ImGuiDir_Down : ImGuiDir_Right, 0.7F);
    ImGui::PopStyleVar();
    return clicked;
}

void show_explorer_structure_row(widgets::Ui& ui, const engine::db::TableStructure& structure,
                                 ExplorerSection section, std::size_t index, bool sampled) {
    const auto row = describe_structure_row(structure, section, index, sampled);
    if (!row) {
        return;
    }
    const ImU32 key_colour = ui.style().extra.key;
    const widgets::LabelStyle weak{.weak = true};
    if (row->primary_key) {
        widgets::label(ui, widgets::icons::utf8(widgets::icons::kKey), widgets::LabelStyle{.colour = key_colour});
        widgets::hover_text("Clé primaire");
        ImGui::SameLine();
    }
    if (row->fk_tooltip) {
        widgets::label(ui, fmt::format("{} FK", widgets::icons::utf8(widgets::icons::kLink)),
                       widgets::LabelStyle{.colour = key_colour});
        widgets::hover_text(*row->fk_tooltip);
        ImGui::SameLine();
    }
    widgets::label(ui, row->name);
    if (row->fk_tooltip) {
        widgets::hover_text(*row->fk_tooltip);
    }
    if (!row->detail.empty()) {
        ImGui::SameLine();
        widgets::label(ui, row->detail, weak);
    }
    if (row->badge) {
        ImGui::SameLine();
        widgets::badge(ui, *row->badge);
        if (row->badge_tooltip) {
            widgets::hover_text(*row->badge_tooltip);
        }
    }
}

}  // namespace ql::gui::explorer
