/*
 * Describes one row of an opened table as plain data, then draws it with ImGui. The drawing
 * function asks the describing one for the row's text, measures the badge and detail first, and
 * gives the name what is left of the line. Neither keeps state between calls: a row is found again
 * from its section and index each time. The open/close arrow is separate and only reports a click.
 */
#include "gui/explorer/structure.hpp"

#include "gui/explorer/fk_target.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <imgui_internal.h>

#include <algorithm>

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
            // A filled tooltip doubles as the mark of a foreign key: the drawing code shows the FK
            // label when it is present.
            if (auto fk = foreign_key_for_column(structure.foreign_keys, c.name)) {
                row.fk_tooltip = fk_target_label(*fk);
            }
            row.name = c.name;
            row.detail = c.type_name;
            // The two kinds of structure badge opposite cases. In a sampled one a nullable field
            // outside the primary key gets "partiel" and a field that is not nullable gets
            // nothing; in a declared one a column that is not nullable gets "NOT NULL" and a
            // nullable one gets nothing.
            if (sampled && c.nullable && !c.is_primary_key) {
                row.badge = "partiel";
                row.badge_tooltip = "Absent ou null dans une partie de l'échantillon";
            } else if (!sampled && !c.nullable) {
                row.badge = "NOT NULL";
            }
            return row;
        }
        case ExplorerSection::Keys: {
            // A composite primary key makes a single row, its columns listed in table order.
            std::vector<std::string> pk;
            for (const auto& c : structure.columns) {
                if (c.is_primary_key) {
                    pk.push_back(c.name);
                }
            }
            // The primary key, when there is one, takes row 0 and shifts the foreign keys down by
            // one. With a key and two foreign keys, rows 1 and 2 show foreign keys 0 and 1, and
            // row 3 is past the end; without a key, row 0 is foreign key 0. Code that counts the
            // rows of this section must follow the same rule.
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

// The button's ID is the fixed text "toggle", so a caller drawing several arrows in one window
// must push a distinct ID around each, or they would clash.
bool explorer_section_toggle(widgets::Ui& /*ui*/, bool open) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0F, ImGui::GetStyle().ItemSpacing.y));
    const float width = ImGui::GetFontSize();
    const float height = ImGui::GetFrameHeight();
    // Read before the button is submitted, because the button moves the cursor on and the arrow is
    // painted over the button's area.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("toggle", ImVec2(width, height));
    // The factor 0.7 sizes the box used for the offsets and is also the scale given to
    // RenderArrow, so both must change together. With a font size of 20 and a frame height of 28
    // the box is 14 and the offsets are 3 and 7.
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
    // A long name or type is cut with "…" (whole on hover) so the badge stays in view; a
    // short type is kept whole, a long one gets at most about half of the line.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // The badge is drawn last but measured first, so its width can be held back from the name and
    // the detail. The small font has to be current while measuring and popped before the other
    // texts are measured.
    float badge = 0.0F;
    if (row->badge) {
        ImGui::PushFont(ui.fonts().font(widgets::TextStyle::Small));
        badge = ImGui::CalcTextSize(row->badge->c_str()).x + 8.0F + spacing;
        ImGui::PopFont();
    }
    // Taken after the key icon and FK label, so their width is already gone from it.
    const float line = ImGui::GetContentRegionAvail().x;
    // On a line of 400 with a spacing of 8, a type 60 wide reserves 68, while one 300 wide is held
    // to 180 and reserves 188.
    const float detail =
        row->detail.empty() ? 0.0F : std::min(ImGui::CalcTextSize(row->detail.c_str()).x, line * 0.45F) + spacing;
    // With that 188 and a badge of 70 the name gets 142. On a very narrow line it still keeps two
    // font sizes, even if the row then runs past the edge.
    const float name_room = std::max(line - detail - badge, ImGui::GetFontSize() * 2.0F);
    const bool name_cut = ImGui::CalcTextSize(row->name.c_str()).x > name_room;
    widgets::label(ui, row->name, widgets::LabelStyle{.max_width = std::max(name_room, 1.0F)});
    if (name_cut) {
        widgets::hover_text(row->name);
    }
    if (row->fk_tooltip) {
        widgets::hover_text(*row->fk_tooltip);
    }
    if (!row->detail.empty()) {
        ImGui::SameLine();
        // Measured again, since a short name leaves room it did not use. If the name took 50 of
        // the 400, then 342 remain after the spacing and 272 after the badge, so a type 250 wide
        // is shown whole although only 180 was set aside.
        const float detail_room = std::max(ImGui::GetContentRegionAvail().x - badge, ImGui::GetFontSize() * 2.0F);
        widgets::label(ui, row->detail, widgets::LabelStyle{.weak = true, .max_width = detail_room});
        if (ImGui::CalcTextSize(row->detail.c_str()).x > detail_room) {
            widgets::hover_text(row->detail);
        }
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
