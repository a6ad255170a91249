/*
 * Draws the preview of a followed key with ImGui and reports what the user asked for.
 * `show_preview` only reads the preview: it lays out the title, the trail of steps, the buttons
 * and the filter, then a body chosen by the current step's state. It returns at most one command
 * per call, and nothing moves, closes or opens until the caller acts on it. `show_key_badge` draws
 * the small key tags beside column names.
 */
#include "gui/fk/preview_view.hpp"

#include "base/marks.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <imgui.h>

#include <fmt/format.h>

namespace ql::gui::fk {

using widgets::icons::utf8;

namespace {

constexpr ImU32 kRed = IM_COL32(229, 92, 108, 255);
constexpr ImU32 kOrange = IM_COL32(242, 166, 76, 255);

// Looked up on each call, so a change of theme shows at the next drawing.
ImU32 accent(widgets::Ui& ui) {
    return ui.theme().dark_in_use() ? IM_COL32(198, 144, 255, 255) : IM_COL32(116, 70, 166, 255);
}

}  // namespace

bool show_key_badge(widgets::Ui& ui, std::string_view text, std::string_view hover) {
    const ImU32 colour = accent(ui);
    // Exactly "PK" gets the key icon; other texts get the link icon.
    const std::string shown = fmt::format("{} {}", utf8(text == "PK" ? widgets::icons::kKey : widgets::icons::kLink), text);
    const ImVec2 size = ImGui::CalcTextSize(shown.c_str());
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Three pixels of padding on each side: a text of 20 by 13 gets a box of 26 by 19.
    const ImVec2 max{pos.x + size.x + 6.0F, pos.y + size.y + 6.0F};
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRect(pos, max, colour, 3.0F, 0, 1.0F);
    list->AddText({pos.x + 3.0F, pos.y + 3.0F}, colour, shown.c_str());
    // Draw-list shapes take no room in the layout. This item reserves the box, and the hover test
    // below refers to it, so nothing may be submitted between the two.
    ImGui::Dummy({max.x - pos.x, max.y - pos.y});
    const bool hovered = ImGui::IsItemHovered();
    // The length is passed because a view need not end in a null byte, and the fixed format keeps
    // a `%` in a name from being read as a directive.
    if (hovered && !hover.empty()) ImGui::SetTooltip("%.*s", static_cast<int>(hover.size()), hover.data());
    (void)ui;
    return hovered;
}

std::optional<PreviewCommand> show_preview(widgets::Ui& ui, const FkPreview& preview,
                                           const engine::db::TableStructure* structure) {
    // Later widgets overwrite this, so the last one activated in a frame wins.
    std::optional<PreviewCommand> command;
    // Must precede the clamp below, where `size() - 1` would wrap on an empty list.
    if (preview.steps.empty()) return preview_command::Close{};
    const std::size_t current = std::min(preview.current, preview.steps.size() - 1);
    const FkStep& step = preview.steps[current];
    const ImU32 colour = accent(ui);

    widgets::label(ui, utf8(widgets::icons::kLink), {.colour = colour});
    ImGui::SameLine();
    widgets::label(ui, fmt::format("{} liée", step.request.label), {.strong = true});
    ImGui::SameLine(ImGui::GetContentRegionMax().x - ImGui::GetFrameHeight());
    if (widgets::icon_button(0xE4F6, "Fermer l'aperçu")) command = preview_command::Close{};

    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {4.0F, 4.0F});
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetColorU32(ImGuiCol_TextDisabled));
    // ImGui hides what follows `##` but uses it in the widget's identity. The step number in the
    // trail below does the same job, keeping apart two steps on the same table, as when a table
    // refers to itself.
    if (ImGui::SmallButton(fmt::format("{}##origin", preview.origin_label).c_str())) command = preview_command::Close{};
    ImGui::PopStyleColor();
    widgets::hover_text("Revenir à la cellule");
    for (std::size_t i = 0; i < preview.steps.size(); ++i) {
        ImGui::SameLine();
        ImGui::TextDisabled("%s", utf8(widgets::icons::kChevron).c_str());
        ImGui::SameLine();
        // The current step is plain text, since going to it would change nothing.
        if (i == current) {
            widgets::label(ui, preview.steps[i].request.label, {.strong = true, .colour = colour});
        } else if (ImGui::SmallButton(fmt::format("{}##step{}", preview.steps[i].request.label, i).c_str())) {
            command = preview_command::GoTo{i};
        }
    }
    ImGui::PopStyleVar();

    // Stays enabled on the first step, where Previous closes the preview.
    if (ImGui::Button(fmt::format("{} Retour", utf8(0xE058)).c_str())) command = preview_command::Previous{};
    widgets::hover_text("Étape précédente (la première revient à la cellule)");
    ImGui::SameLine();
    // With three steps and `current` at 2, 3 >= 3 greys out the button.
    ImGui::BeginDisabled(current + 1 >= preview.steps.size());
    if (ImGui::Button(utf8(0xE06C).c_str())) command = preview_command::Next{};
    ImGui::EndDisabled();
    widgets::hover_text("Étape suivante");
    ImGui::SameLine();
    if (ImGui::Button(fmt::format("{} Ouvrir dans un onglet", utf8(0xE5DE)).c_str())) {
        command = preview_command::OpenStepInTab{};
    }
    widgets::hover_text(fmt::format("{} filtré sur cette clé", step.request.label));
    widgets::label(ui, step.request.shown_filter, {.font = widgets::TextStyle::Mono, .weak = true});
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();

    // Empty only for a loaded step with a single row. The branches below that dereference it are
    // the orphan, the failure and the several-rows case, which all have a text.
    const std::optional<std::string> status = fk_preview_status(step);
    if (std::holds_alternative<step::Loading>(step.state)) {
        widgets::spinner(ui);
        ImGui::SameLine();
        widgets::label(ui, "Chargement…", {.weak = true});
    } else if (std::holds_alternative<step::Orphan>(step.state)) {
        widgets::label(ui, fmt::format("{} {}", utf8(0xE2E4), *status), {.colour = kRed});
    } else if (std::holds_alternative<step::Failed>(step.state)) {
        widgets::label(ui, *status, {.colour = kRed});
    } else if (const auto* loaded = std::get_if<step::Loaded>(&step.state)) {
        if (loaded->several) widgets::label(ui, fmt::format("{} {}", utf8(0xE4E0), *status), {.colour = kOrange});
        // ImGui requires `EndChild` whatever `BeginChild` returns, whereas `EndTable` is allowed
        // only when `BeginTable` returned true.
        ImGui::BeginChild("fk_preview_rows", {0, 0}, false);
        const auto& result = loaded->result;
        if (!result.rows.empty() && ImGui::BeginTable("fk_preview_fields", 2, ImGuiTableFlags_RowBg)) {
            const auto row = result.rows[0];
            // The shorter of the two lengths bounds the loop, so neither the columns nor the cells
            // are read past their end.
            const std::size_t n = std::min(result.columns.size(), row.size());
            for (std::size_t i = 0; i < n; ++i) {
                const auto& column = result.columns[i];
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                // Two fields can hold the same value and so the same link text; the column number
                // keeps their identities distinct.
                ImGui::PushID(static_cast<int>(i));
                std::optional<FkTarget> target;
                // Without a structure there are no FK badges or links, but the primary-key badge
                // remains, as it comes from the result's own column.
                if (structure != nullptr) target = foreign_key_for_column(structure->foreign_keys, column.name);
                if (column.is_primary_key) {
                    show_key_badge(ui, "PK", "Clé primaire");
                    ImGui::SameLine();
                }
                if (target) {
                    show_key_badge(ui, "FK", fk_target_label(*target));
                    ImGui::SameLine();
                }
                widgets::label(ui, column.name, {.strong = true});
                widgets::hover_text(column.type_name);
                ImGui::TableNextColumn();
                const std::string_view value = row[i];
                // Tested before the link, so a NULL in a key column is not clickable.
                if (value == base::NULL_MARK) {
                    widgets::label(ui, "NULL", {.weak = true});
                } else if (target) {
                    if (widgets::link(ui, fmt::format("{} {}", utf8(widgets::icons::kLink), value))) {
                        // The links of a composite key's columns carry the same key index and lead
                        // to the same request. Holding Ctrl asks for a tab instead of a new step.
                        command = preview_command::FollowKey{target->key_index, ui.keys().modifiers().any_ctrl()};
                    }
                    widgets::hover_text(fmt::format("{}\n{} · clic : suivre · {} : ouvrir dans un onglet", value,
                                                    fk_target_label(*target), ctrl_click_label()));
                } else {
                    widgets::elided(ui, value, ImGui::GetContentRegionAvail().x);
                }
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        if (structure != nullptr && !structure->referenced_by.empty()) {
            ImGui::Dummy({0, 8.0F});
            widgets::label(ui, "Référencée par", {.strong = true});
            for (std::size_t k = 0; k < structure->referenced_by.size(); ++k) {
                ImGui::PushStyleColor(ImGuiCol_Text, colour);
                // The click is kept in a variable so that the colour is popped and the hover text
                // follows its button before the command is set. `k` is the key number that
                // `plan_step_reference` expects for a referencing key.
                const bool clicked = ImGui::SmallButton(
                    fmt::format("{} {}##ref{}", utf8(0xE67C), fk_reference_label(structure->referenced_by[k]), k).c_str());
                ImGui::PopStyleColor();
                widgets::hover_text("Ouvrir les lignes qui pointent ici dans un onglet");
                if (clicked) command = preview_command::OpenReferencing{k};
            }
        }
        ImGui::EndChild();
    }
    return command;
}

}  // namespace ql::gui::fk
