/*
 * Draws the data tab and the DDL tab with ImGui and reports what the user asked for, leaving the
 * caller to carry it out. In each frame show_table_data_tab draws the toolbar, filter bar, error
 * and status lines, then the grid. Button clicks and Enter in a filter fill a DataTabRequests,
 * while typed text, the cursor row and cell edits go straight into the state. Paging and
 * submitting need an open connection with no submit running; editing also needs an editable page
 * that is not being reloaded.
 */
#include "gui/tabs/data_tab_view.hpp"

#include "engine/sql/quoting.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/grid_view.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

namespace ql::gui::tabs {

namespace {

namespace icons = widgets::icons;

// Code points of Unicode's private use area: they show as icons only with a font that maps them
// there.
constexpr char32_t kRefresh = 0xE036;
constexpr char32_t kFirst = 0xE132;
constexpr char32_t kPrevious = 0xE138;
constexpr char32_t kNext = 0xE13A;
constexpr char32_t kLast = 0xE130;
constexpr char32_t kWarning = 0xE4E0;
constexpr char32_t kCode = 0xE1BC;
constexpr char32_t kLock = 0xE2FA;
constexpr char32_t kHourglass = 0xE2B2;
constexpr char32_t kCopy = 0xE1CA;
constexpr char32_t kDdlRefresh = 0xE094;
constexpr char32_t kPending = 0xE18A;
constexpr char32_t kCommit = 0xE182;
constexpr char32_t kRollback = 0xE038;

// One icon-only button, enabled when both flags hold; true when clicked this frame.
bool icon_label_selectable(bool enabled, char32_t icon, bool also_enabled, std::string_view hover,
                           std::string_view id) {
    const bool on = enabled && also_enabled;
    ImGui::BeginDisabled(!on);
    // ImGui displays the part before ## and takes the widget's identity from the whole label, so
    // `id` has to differ between buttons of one window that share an icon.
    const std::string label = fmt::format("{}##{}", icons::utf8(icon), id);
    const bool clicked = ImGui::Button(label.c_str());
    ImGui::EndDisabled();
    widgets::hover_text(hover);
    return clicked && on;
}

void show_error_line(widgets::Ui& ui, const std::string& message) {
    widgets::label(ui, fmt::format("{} {}", icons::utf8(kWarning), message),
                   widgets::LabelStyle{.colour = widgets::kErrorText});
}

void show_toolbar(widgets::Ui& ui, std::uint64_t tab_id, const TableDataState& state, const DataTabContext& context,
                  DataTabRequests& out) {
    // A reload during a submit would replace the page whose edits are being sent, so refresh and
    // paging wait for its end.
    const bool live = context.connection_open && !context.submitting;
    if (icon_label_selectable(live, kRefresh, true, "Rafraîchir (Ctrl+R)", "data_refresh")) {
        out.change = change::Refresh{};
    }
    ImGui::SameLine();
    const auto pages = page_count(state);
    if (icon_label_selectable(live, kFirst, state.page > 0, "Première page", "data_first")) {
        out.change = change::SetPage{0};
    }
    ImGui::SameLine();
    if (icon_label_selectable(live, kPrevious, state.page > 0, "Page précédente", "data_previous")) {
        // `page` is unsigned; the page > 0 condition above keeps 0 - 1 from wrapping round to a
        // huge index.
        out.change = change::SetPage{state.page - 1};
    }
    ImGui::SameLine();
    // A failed count has cleared row_count, so the label reads "page 1 / ?" and the hover text
    // gives the reason.
    if (state.count_error) {
        widgets::label(ui, fmt::format("{} {}", page_label(state), icons::utf8(kWarning)),
                       widgets::LabelStyle{.colour = widgets::kErrorText});
        widgets::hover_text(fmt::format("Comptage impossible : {}", *state.count_error));
    } else {
        widgets::label(ui, page_label(state));
        widgets::hover_text(state.row_count ? fmt::format("{} ligne(s)", *state.row_count) : std::string("Comptage…"));
    }
    ImGui::SameLine();
    // Can be enabled without a count, as has_next_page then goes by whether the page is full. The
    // last-page button needs the count.
    if (icon_label_selectable(live, kNext, has_next_page(state), "Page suivante", "data_next")) {
        out.change = change::SetPage{state.page + 1};
    }
    ImGui::SameLine();
    if (icon_label_selectable(live, kLast, pages && state.page + 1 < *pages, "Dernière page", "data_last")) {
        // A click is reported only if the condition above held, so `pages` is set and at least 2.
        // With 3 pages the index asked for is 2.
        out.change = change::SetPage{*pages - 1};
    }
    ImGui::SameLine();
    widgets::label(ui, fmt::format("{} lignes/page", state.page_size), widgets::LabelStyle{.weak = true});
    if (state.loading || context.submitting) {
        ImGui::SameLine();
        widgets::spinner(ui);
    }
    ImGui::SameLine();
    // Depends on the connection alone, so the DDL can be opened during a submit.
    if (widgets::button(fmt::format("{} DDL", icons::utf8(kCode)), widgets::ButtonKind::Normal,
                        context.connection_open)) {
        out.show_ddl = true;
    }
    widgets::hover_text("CREATE TABLE");
    ImGui::SameLine();
    // Disabled as well while there is no edit to send.
    ImGui::BeginDisabled(!live || state.edits.empty());
    if (widgets::button("Submit", widgets::ButtonKind::Primary, live && !state.edits.empty())) {
        out.submit = true;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (auto request = show_tx_mode_toggle(ui, tab_id, context.tx)) {
        out.tx_request = request;
    }
}

// Both inputs apply when Enter confirms either of them.
bool show_filter_bar(widgets::Ui& ui, std::uint64_t tab_id, TableDataState& state) {
    // Both inputs share what is left after 140: with 1000 available each gets (1000 - 140) / 2 =
    // 430. Below 300 the floor of 80 takes over.
    const float width = std::max((ImGui::GetContentRegionAvail().x - 140.0F) * 0.5F, 80.0F);
    bool apply = false;
    const auto input = [&](const char* label, const char* id, const char* hint, std::string& text) {
        widgets::label(ui, label, widgets::LabelStyle{.strong = true});
        ImGui::SameLine();
        ImGui::SetNextItemWidth(width);
        // The tab id in the widget name keeps the inputs of two tabs from sharing ImGui's editing
        // state.
        const std::string widget = fmt::format("##{}{}", id, tab_id);
        // |= still makes the call when `apply` is already true, so the second input is drawn in
        // the frame where Enter confirms the first.
        apply |= ImGui::InputTextWithHint(widget.c_str(), hint, &text, ImGuiInputTextFlags_EnterReturnsTrue);
    };
    input("WHERE", "data_where", "id > 100", state.where_input);
    ImGui::SameLine();
    input("ORDER BY", "data_order", "id DESC", state.order_input);
    return apply;
}

// The page in a read-only grid body; a double click edits a cell, Delete marks the
// cursor row for deletion.
void show_page_grid(widgets::Ui& ui, std::uint64_t tab_id, TableDataState& state, bool editable) {
    // The caller has returned already when no page is loaded, so the dereference holds.
    const auto& page = *state.loaded;
    // One row above the grid, always there so the grid never moves under the pointer: the
    // cell being edited, else the deletion of the cursor row.
    if (state.editing && editable) {
        const std::size_t column = state.editing->second;
        // A column beyond the known names gives an empty label instead of a read out of range.
        widgets::label(ui, fmt::format("{} :", column < state.column_names.size() ? state.column_names[column] : ""));
        ImGui::SameLine();
        const std::string id = fmt::format("##data_edit{}", tab_id);
        // Focus is taken while no other widget is active, so the editor opens ready for typing
        // without pulling the user out of a field in use.
        if (!ImGui::IsAnyItemActive()) {
            ImGui::SetKeyboardFocusHere();
            ui.repaint();  // the focus lands on the next frame, before the first key
        }
        ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x, 480.0F));
        if (ImGui::InputText(id.c_str(), &state.edit_text, ImGuiInputTextFlags_EnterReturnsTrue)) {
            commit_cell_edit(state);
        }
    } else if (editable && state.cursor_row) {
        // One button works both ways: it marks the cursor row, or takes the mark off again. The
        // row itself stays on screen until a submit and reload.
        const bool deleted = state.edits.deleted_rows.contains(*state.cursor_row);
        if (widgets::button(deleted ? "Rétablir la ligne" : "Supprimer la ligne", widgets::ButtonKind::Danger)) {
            if (deleted) {
                state.edits.deleted_rows.erase(*state.cursor_row);
            } else {
                state.edits.deleted_rows.insert(*state.cursor_row);
            }
        }
    } else {
        // As high as a row of widgets, which keeps the grid in place when the editor or the delete
        // button appears.
        ImGui::Dummy(ImVec2(0.0F, ImGui::GetFrameHeight()));
    }
    // The callbacks below capture locals and the state by reference, so `options` must not be kept
    // beyond this call.
    widgets::GridOptions options;
    options.rows = page.rows.size();
    options.columns = page.columns.size();
    const auto sort = state.sort;
    options.header = [&](std::size_t column) {
        std::string name = page.columns[column].name;
        if (sort && sort->column == column) {
            name += sort->direction == SortDirection::Ascending ? " ▲" : " ▼";
        }
        return name;
    };
    options.fit = [](std::size_t) { return widgets::kGridColumnWidth; };
    options.cell = [&](ImDrawList* list, widgets::GridCell cell, const widgets::Rect& rect) {
        std::string_view text = page.rows[cell.row][cell.column];
        // A pending value takes the place of the loaded one, so the grid shows what a submit would
        // send.
        if (const auto edited = state.edits.cells.find(cell.row); edited != state.edits.cells.end()) {
            if (const auto it = edited->second.find(cell.column); it != edited->second.end()) {
                text = it->second;
            }
        }
        // Tested after the pending value is chosen, so a cell edited to the null mark shows as
        // NULL too. The grey sets it apart from a cell holding the text "NULL".
        const bool null = engine::db::is_null_mark(text);
        const ImU32 colour = null ? widgets::rgb(160, 160, 160) : ImGui::GetColorU32(ImGuiCol_Text);
        const std::string shown(null ? std::string_view("NULL") : text);
        list->AddText(ImVec2(rect.min.x + 4.0F, rect.min.y + 2.0F), colour, shown.data(), shown.data() + shown.size());
        // A row marked for deletion is struck through at mid-height: a cell from y 10 to y 30 gets
        // its line at 20.
        if (state.edits.deleted_rows.contains(cell.row)) {
            list->AddLine(ImVec2(rect.min.x, (rect.min.y + rect.max.y) * 0.5F),
                          ImVec2(rect.max.x, (rect.min.y + rect.max.y) * 0.5F), widgets::kErrorText);
        }
    };
    options.tint = [&](widgets::GridCell cell) -> ImU32 {
        const auto edited = state.edits.cells.find(cell.row);
        // A tint of 0 stands for a cell without a pending value.
        return edited != state.edits.cells.end() && edited->second.contains(cell.column) ? widgets::kGridEditTint : 0;
    };
    if (state.cursor_row) {
        // The cursor is kept by row alone, so column 0 fills in for the missing column.
        options.cursor = widgets::GridCell{*state.cursor_row, 0};
    }
    const auto response = widgets::grid_view(ui, widgets::WidgetId::of("data_grid", tab_id), options);
    std::optional<widgets::GridCell> twice = response.double_clicked;
    if (response.clicked) {
        state.cursor_row = response.clicked->row;
        // Two presses on one cell close together edit it, whatever frames they fell in.
        const double now = ui.time();
        // Two presses on one cell at 10.0 s and 10.4 s open the editor; at 10.0 s and 10.6 s the
        // second counts as a new first press.
        if (state.last_click && state.last_click->first == std::pair{response.clicked->row, response.clicked->column} &&
            now - state.last_click->second < 0.5) {
            twice = response.clicked;
        }
        state.last_click = std::pair{std::pair{response.clicked->row, response.clicked->column}, now};
    }
    if (twice && editable) {
        // The editor's row lies above the grid and has been drawn for this frame, so another frame
        // is needed to show it.
        ui.repaint();
        // Forgetting the press keeps a quick third one from pairing with the second and opening
        // the cell again.
        state.last_click.reset();
        // Keeps the text of the cell edited until now, before `editing` and `edit_text` are
        // overwritten. It also has to precede the lookup below, which then finds that text if the
        // same cell is opened again.
        commit_cell_edit(state);
        state.editing = std::pair{twice->row, twice->column};
        const auto edited = state.edits.cells.find(twice->row);
        if (edited != state.edits.cells.end() && edited->second.contains(twice->column)) {
            state.edit_text = edited->second.at(twice->column);
        } else {
            // No pending value, so editing starts from the loaded text.
            state.edit_text = std::string(page.rows[twice->row][twice->column]);
        }
    }
}

}  // namespace

// Returns the user's pick as a number: 0 for automatic mode, 1 for manual, 2 for Commit, 3 for
// Rollback, and nullopt when nothing was picked. `key` goes into the widget names, so toggles
// shown in several tabs stay apart.
std::optional<int> show_tx_mode_toggle(widgets::Ui& ui, std::uint64_t key, const TxView& view) {
    if (view.kind == TxView::Kind::NotOpen) {
        return std::nullopt;
    }
    std::optional<int> out;
    const bool automatic = view.kind == TxView::Kind::Auto;
    // Wide enough for the longer of the two labels plus the arrow, so a change of mode does not
    // shift what follows.
    const float width = std::max(ImGui::CalcTextSize("Tx : Manuel").x, ImGui::CalcTextSize("Tx : Auto").x) +
                        ImGui::GetFrameHeight() + ImGui::GetStyle().FramePadding.x * 2.0F;
    ImGui::SetNextItemWidth(width);
    const std::string combo_id = fmt::format("##tx_mode{}", key);
    if (ImGui::BeginCombo(combo_id.c_str(), automatic ? "Tx : Auto" : "Tx : Manuel")) {
        // Picking the mode already in force asks for nothing.
        if (ImGui::Selectable("Auto", automatic) && !automatic) {
            out = 0;
        }
        widgets::hover_text("Chaque instruction est validée dès son exécution");
        if (ImGui::Selectable("Manuel", !automatic) && automatic) {
            out = 1;
        }
        widgets::hover_text("Les instructions et les Submit restent dans une transaction jusqu'à Commit ou Rollback");
        ImGui::EndCombo();
    }
    widgets::hover_text("Mode de transaction de la connexion (consoles et grilles)");
    // While starting, the combo reads "Tx : Manuel" but the transaction buttons are held back. A
    // pick made in this frame is still returned.
    if (view.kind == TxView::Kind::Starting) {
        ImGui::SameLine();
        widgets::spinner(ui);
        return out;
    }
    // From here on the mode is manual; automatic mode has no transaction to commit or roll back.
    if (view.kind != TxView::Kind::Manual) {
        return out;
    }
    if (view.active && !view.failed && view.pending > 0) {
        ImGui::SameLine();
        widgets::label(ui, fmt::format("{} {}", icons::utf8(kPending), view.pending),
                       widgets::LabelStyle{.colour = widgets::kAccent});
        widgets::hover_text(fmt::format("{} instruction(s) en attente de Commit", view.pending));
    }
    if (view.failed) {
        ImGui::SameLine();
        widgets::label(ui, fmt::format("{} En échec", icons::utf8(kWarning)),
                       widgets::LabelStyle{.colour = widgets::kErrorText});
        widgets::hover_text("Une instruction a échoué : seul Rollback est possible");
    }
    ImGui::SameLine();
    // A failed transaction rules out Commit but not Rollback, which is why `rollback_on` below
    // leaves `failed` out.
    const bool commit_on = view.active && !view.failed && !view.busy;
    // Pushed colour and disabled block must both be closed again on each path, so no return may
    // come between here and PopStyleColor.
    ImGui::PushStyleColor(ImGuiCol_Text, widgets::kSuccessText);
    ImGui::BeginDisabled(!commit_on);
    const std::string commit = fmt::format("{} Commit##tx_commit{}", icons::utf8(kCommit), key);
    if (ImGui::Button(commit.c_str()) && commit_on) {
        out = 2;
    }
    ImGui::EndDisabled();
    ImGui::PopStyleColor();
    widgets::hover_text("Valider la transaction");
    ImGui::SameLine();
    const bool rollback_on = view.active && !view.busy;
    ImGui::BeginDisabled(!rollback_on);
    const std::string rollback = fmt::format("{} Rollback##tx_rollback{}", icons::utf8(kRollback), key);
    if (ImGui::Button(rollback.c_str()) && rollback_on) {
        out = 3;
    }
    ImGui::EndDisabled();
    widgets::hover_text("Annuler la transaction");
    if (view.busy) {
        ImGui::SameLine();
        widgets::spinner(ui);
    }
    return out;
}

DataTabRequests show_table_data_tab(widgets::Ui& ui, std::uint64_t tab_id, TableDataState& state,
                                    const DataTabContext& context) {
    DataTabRequests out;
    show_toolbar(ui, tab_id, state, context, out);
    // The filter bar stands first in the condition because it has to be drawn even when the
    // connection is closed. Enter replaces a change the toolbar set in the same frame, and is
    // ignored while no connection is open or a submit runs.
    if (show_filter_bar(ui, tab_id, state) && context.connection_open && !context.submitting) {
        out.change = change::ApplyFilter{};
    }
    if (state.error) {
        show_error_line(ui, *state.error);
    }
    ImGui::Separator();
    const bool editable = state.loaded && engine::ops::result_is_editable(*state.loaded);
    // The read-only note takes precedence over the progress text; for such a page the toolbar's
    // spinner still shows that work is going on.
    if (state.loaded && !editable) {
        widgets::label(ui, fmt::format("{} Lecture seule : pas de clé primaire", icons::utf8(kLock)),
                       widgets::LabelStyle{.weak = true});
    } else if (context.submitting || state.loading) {
        widgets::label(ui,
                       fmt::format("{} {}", icons::utf8(kHourglass), context.submitting ? "Envoi en cours…" : "Chargement…"),
                       widgets::LabelStyle{.weak = true});
    }
    // Before the first page, and after a first load that failed, there is no grid to draw; the
    // error line above tells the two apart.
    if (!state.loaded) {
        if (state.loading) {
            widgets::spinner(ui);
        }
        return out;
    }
    // During a reload or a submit the previous page stays visible, but its cells and rows cannot
    // be edited.
    show_page_grid(ui, tab_id, state, editable && !state.loading && !context.submitting);
    return out;
}

bool show_ddl_tab(widgets::Ui& ui, const DdlTabState& state, bool connection_open) {
    widgets::label(ui, engine::sql::normalize_qualified_name(state.table), widgets::LabelStyle{.strong = true});
    ImGui::SameLine();
    const bool loading = std::holds_alternative<DdlLoading>(state.state);
    // Off while the text is still loading, so one refresh cannot be asked for on top of another.
    const bool refresh = icon_label_selectable(connection_open, kDdlRefresh, !loading, "Rafraîchir", "ddl_refresh");
    if (const auto* loaded = std::get_if<DdlLoaded>(&state.state)) {
        ImGui::SameLine();
        if (widgets::button(fmt::format("{} Copier", icons::utf8(kCopy)))) {
            ui.clipboard().set(loaded->text);
        }
    }
    ImGui::Separator();
    if (const auto* loaded = std::get_if<DdlLoaded>(&state.state)) {
        // Read-only: the text can be selected and copied, never changed.
        std::string shown = loaded->text;
        // The widget takes a string it could modify while the state is const, hence the copy made
        // in each frame.
        ImGui::InputTextMultiline("##ddl_text", &shown, ImGui::GetContentRegionAvail(), ImGuiInputTextFlags_ReadOnly);
    } else if (const auto* failed = std::get_if<DdlFailed>(&state.state)) {
        widgets::label(ui, failed->message, widgets::LabelStyle{.colour = widgets::kErrorText});
    } else {
        widgets::spinner(ui);
    }
    return refresh;
}

}  // namespace ql::gui::tabs
