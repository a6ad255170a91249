/*
 * Draws the data tab of a table and the tab with its DDL in ImGui, rebuilding both from the passed
 * state on every frame. show_table_data_tab runs the toolbar, the filter bar and the grid in that
 * order and gathers what the user asked for in one DataTabRequests, which it returns for the
 * caller to act on. That struct has a single change slot, so a later part replaces what an earlier
 * one put there in the same frame. Filter text, completion state and grid state are instead edited
 * in place through TableDataState. The transaction toggle answers with a small integer code, and
 * the DDL tab with a plain refresh flag.
 */
#include "gui/tabs/views/data_tab_view.hpp"

#include "engine/sql/quoting.hpp"
#include "gui/editor/completion.hpp"
#include "gui/editor/highlight.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/row.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <cmath>

namespace ql::gui::tabs {

namespace {

namespace icons = widgets::icons;

// These code points lie in Unicode's private use area, so they show as icons only in a font that
// maps them. icons::utf8 turns each one into text for a label.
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
    // ImGui hides what follows "##" but still hashes it into the widget ID, so the id suffix keeps
    // buttons apart even when they share an icon.
    const std::string label = fmt::format("{}##{}", icons::utf8(icon), id);
    const bool clicked = ImGui::Button(label.c_str());
    ImGui::EndDisabled();
    widgets::hover_text(hover);
    // The test on the flag repeats what BeginDisabled enforces, so callers may rely on their
    // condition holding whenever this returns true; the page arithmetic in show_toolbar does.
    return clicked && on;
}

void show_error_line(widgets::Ui& ui, const std::string& message) {
    widgets::label(ui, fmt::format("{} {}", icons::utf8(kWarning), message),
                   widgets::LabelStyle{.colour = widgets::kErrorText, .elide = true});
}

// Draws the buttons from left to right and writes clicks into out without touching the state,
// which is const here. The page label therefore keeps showing the current page until the caller
// has acted on the request.
void show_toolbar(widgets::Ui& ui, std::uint64_t tab_id, const TableDataState& state, const DataTabContext& context,
                  DataTabRequests& out) {
    // A running submit blocks refresh, paging and Submit, while a page that is merely loading does
    // not. The DDL button further down needs only the open connection.
    const bool live = context.connection_open && !context.submitting;
    if (icon_label_selectable(live, kRefresh, true, "Rafraîchir (Ctrl+R)", "data_refresh")) {
        out.change = change::Refresh{};
    }
    ImGui::SameLine();
    // Empty when there is no page count to go by; the last-page button then stays disabled, while
    // the next button relies on has_next_page instead.
    const auto pages = page_count(state);
    if (icon_label_selectable(live, kFirst, state.page > 0, "Première page", "data_first")) {
        out.change = change::SetPage{0};
    }
    ImGui::SameLine();
    if (icon_label_selectable(live, kPrevious, state.page > 0, "Page précédente", "data_previous")) {
        // Pages count from zero. The button is enabled only when page > 0, so the subtraction
        // cannot go below the first page.
        out.change = change::SetPage{state.page - 1};
    }
    ImGui::SameLine();
    // A failed count leaves the page label and the paging buttons in place; only the colour, the
    // warning icon and the hover text change.
    if (state.count_error) {
        widgets::label(ui, fmt::format("{} {}", page_label(state), icons::utf8(kWarning)),
                       widgets::LabelStyle{.colour = widgets::kErrorText});
        widgets::hover_text(fmt::format("Comptage impossible : {}", *state.count_error));
    } else {
        widgets::label(ui, page_label(state));
        widgets::hover_text(state.row_count ? fmt::format("{} ligne(s)", *state.row_count) : std::string("Comptage…"));
    }
    ImGui::SameLine();
    if (icon_label_selectable(live, kNext, has_next_page(state), "Page suivante", "data_next")) {
        out.change = change::SetPage{state.page + 1};
    }
    ImGui::SameLine();
    // With 5 pages the last index is 4, so the button is on for pages 0 to 3 and asks for page 4.
    // The same condition protects the dereference below: with no count, or a count of 0, the body
    // is not reached.
    if (icon_label_selectable(live, kLast, pages && state.page + 1 < *pages, "Dernière page", "data_last")) {
        out.change = change::SetPage{*pages - 1};
    }
    // A narrow tab continues the toolbar on more lines rather than pushing its end out of view.
    const std::string per_page = fmt::format("{} lignes/page", state.page_size);
    widgets::same_line_if_fits(widgets::text_width(per_page) + ImGui::GetFrameHeight());
    widgets::label(ui, per_page, widgets::LabelStyle{.weak = true});
    if (state.loading || context.submitting) {
        ImGui::SameLine();
        widgets::spinner(ui);
    }
    {
        // The enclosing braces destroy this group before the transaction group is created; without
        // them both would stay open until the function returns.
        const widgets::ToolbarGroup group("##data_ddl_group");
        if (widgets::button(fmt::format("{} DDL", icons::utf8(kCode)), widgets::ButtonKind::Normal,
                            context.connection_open)) {
            out.show_ddl = true;
        }
        widgets::hover_text("CREATE TABLE");
        ImGui::SameLine();
        ImGui::BeginDisabled(!live || !has_unsent_edits(state));
        if (widgets::button("Submit", widgets::ButtonKind::Primary, live && has_unsent_edits(state))) {
            out.submit = true;
        }
        ImGui::EndDisabled();
    }
    const widgets::ToolbarGroup group("##data_tx_group");
    // Tests whether a request is present, not its value: code 0, the switch to Auto, is a valid
    // request and must get through.
    if (auto request = show_tx_mode_toggle(ui, tab_id, context.tx)) {
        out.tx_request = request;
    }
}

// Answers for no connection: double quotes, no tables, no columns.
class NoSchema : public engine::sql::SchemaProvider {
public:
    [[nodiscard]] engine::sql::IdentifierQuotes quotes() const override { return {'"', '"'}; }
    [[nodiscard]] std::vector<std::string> table_names() const override { return {}; }
    [[nodiscard]] std::optional<std::vector<engine::sql::CompletionColumn>> columns(
        const engine::sql::TableRef&) const override {
        // An empty list rather than nullopt. FilterColumns::columns treats both alike and falls
        // back to the columns of the loaded page.
        return std::vector<engine::sql::CompletionColumn>{};
    }
};

// Both inputs apply when Enter confirms either of them. An input whose text is not the
// filter the page was read with is outlined, so that a filter typed and never applied is
// not taken for the one on screen.
bool show_filter_bar(widgets::Ui& ui, std::uint64_t tab_id, TableDataState& state, const DataTabContext& context) {
    // What the row holds besides the two inputs, measured: both bold labels and the three
    // gaps between its four items. A fixed allowance fell short, and the row then scrolled
    // the whole tab sideways once the second input took the focus.
    ImGui::PushFont(ui.fonts().font(widgets::TextStyle::Strong));
    // Measured while the bold font is pushed, because the labels are drawn with strong style; the
    // regular font would give other widths.
    const float labels = widgets::text_width("WHERE") + widgets::text_width("ORDER BY");
    ImGui::PopFont();
    const float rest = labels + 3.0F * ImGui::GetStyle().ItemSpacing.x;
    // Each input gets half of what remains. With 800 px available, labels of 120 px and a spacing
    // of 8 px, rest is 144 and each input is 328 px wide. Below the 80 px minimum the row no
    // longer fits the tab.
    const float width = std::max(std::floor((ImGui::GetContentRegionAvail().x - rest) * 0.5F), 80.0F);
    const bool dark = ui.theme().dark_in_use();
    // Stands in when the context has no schema. It is declared before provider so that it outlives
    // it.
    const NoSchema none;
    const FilterColumns provider(context.schema != nullptr ? *context.schema : none,
                                 state.loaded ? &*state.loaded : nullptr);
    const auto split = engine::sql::split_qualified_name(state.table);
    const engine::sql::TableRef table{split.name, split.schema, std::nullopt};
    bool apply = false;
    const auto input = [&](const char* label, const char* id_text, const char* hint, std::string& text,
                           engine::console::CompletionState& completion, engine::console::FilterClause clause,
                           const std::string& applied) {
        widgets::label(ui, label, widgets::LabelStyle{.strong = true});
        ImGui::SameLine();
        const auto id = widgets::WidgetId::of(id_text, tab_id);
        const std::string typed = ui.keys().typed_text();
        // Runs before the text field is drawn, so completion sees this frame's keys and the text
        // ahead of the field. The typed text is fetched earlier still, for the popup at the end.
        const bool requested = editor::handle_completion_keys(completion, ui, text, id);
        widgets::TextFieldOptions field;
        field.hint = hint;
        field.width = width;
        field.style = widgets::TextStyle::Mono;
        field.colouring = editor::sql_colouring(state.column_names, dark);
        // Built from the same column names and theme flag as the colouring above. An input added
        // to one has to be added to the other.
        field.colouring_key = editor::sql_colouring_key(state.column_names, dark);
        const auto response = widgets::text_field(ui, id, text, field);
        // Accumulates over both calls of the lambda, so the ORDER BY input cannot erase an Enter
        // pressed in the WHERE input.
        apply |= response.submitted;
        // In the frame of the Enter the applied text is still the old one, so the submitted case
        // is left out to avoid outlining a filter that is just being applied.
        if (filter_input_unapplied(text, applied) && !response.submitted) {
            // GetItemRectMin and GetItemRectMax describe the last item drawn, so no other widget
            // may come between the text field and this outline.
            ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), widgets::kAccent,
                                                ImGui::GetStyle().FrameRounding, 0, 1.5F);
            if (!response.focused) {
                widgets::hover_text("Non appliqué : Entrée pour filtrer");
            }
        }
        const bool typed_word = !typed.empty() && editor::is_typed_word(typed);
        editor::show_completion_popup(completion, ui, response.editor, typed_word, text, id, provider,
                                      engine::console::FilterInput{clause, table}, requested);
        // The table's structure is loaded with the tab; nothing else to ask for.
        completion.requested.clear();
    };
    input("WHERE", "data_where", "id > 100", state.where_input, state.where_completion,
          engine::console::FilterClause::Where, state.applied_where);
    ImGui::SameLine();
    input("ORDER BY", "data_order", "id DESC", state.order_input, state.order_completion,
          engine::console::FilterClause::OrderBy, state.applied_order);
    // Reports only that Enter was pressed; the caller decides whether the connection allows the
    // filter to be applied.
    return apply;
}

// The page in the result grid: edits, paste, NULL, inserted and deleted rows go into the
// grid's pending changes, which the submit sends; sorting asks the server.
void show_page_grid(widgets::Ui& ui, std::uint64_t tab_id, TableDataState& state, bool editable,
                    const DataTabContext& context, DataTabRequests& out) {
    grid::GridInput input;
    // Needs a loaded page: show_table_data_tab returns before calling this when there is none.
    input.result = &*state.loaded;
    input.result_generation = state.generation;
    input.editable = editable;
    input.server_order = true;
    if (state.sort) {
        input.server_sort = std::pair{state.sort->column, state.sort->direction == SortDirection::Ascending};
    }
    input.fk_columns = context.fk_columns;
    input.referencing = context.referencing;
    const grid::GridAction action = grid::show_grid(ui, widgets::WidgetId::of("data_grid", tab_id), state.grid, input);
    // The grid returns one action per frame. Alternatives not named below match no branch and are
    // dropped without effect.
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, grid::action::SortRequested>) {
                if (context.connection_open && !context.submitting) {
                    // sort_by_header may return nothing, in which case the change slot keeps what
                    // the toolbar or the filter bar put there.
                    if (auto change = sort_by_header(state, a.column)) {
                        out.change = std::move(*change);
                    }
                }
            } else if constexpr (std::is_same_v<T, grid::action::Submit>) {
                // A plain assignment cannot lose a Submit clicked in the toolbar, since that one
                // required the same two conditions.
                out.submit = context.connection_open && !context.submitting;
            } else if constexpr (std::is_same_v<T, grid::action::Export>) {
                out.export_page = true;
            } else if constexpr (std::is_same_v<T, grid::action::FollowForeignKey>) {
                out.follow = a;
            } else if constexpr (std::is_same_v<T, grid::action::OpenReferencing>) {
                out.referencing = a;
            }
        },
        action);
}

}  // namespace

// Returns the user's choice as a code: 0 for Auto, 1 for Manual, 2 for Commit, 3 for Rollback, or
// nullopt when nothing was chosen or the connection is not open. The view is only read, so the new
// mode appears once the caller passes an updated one. The key goes into the widget IDs, so toggles
// drawn for different tabs do not clash.
std::optional<int> show_tx_mode_toggle(widgets::Ui& ui, std::uint64_t key, const TxView& view) {
    if (view.kind == TxView::Kind::NotOpen) {
        return std::nullopt;
    }
    std::optional<int> out;
    // Starting is not Auto, so the box already reads "Tx : Manuel" while the mode is starting.
    const bool automatic = view.kind == TxView::Kind::Auto;
    // Sized for the longer of the two captions, so that switching mode does not move the widgets
    // after it.
    const float width = std::max(ImGui::CalcTextSize("Tx : Manuel").x, ImGui::CalcTextSize("Tx : Auto").x) +
                        ImGui::GetFrameHeight() + ImGui::GetStyle().FramePadding.x * 2.0F;
    ImGui::SetNextItemWidth(width);
    const std::string combo_id = fmt::format("##tx_mode{}", key);
    if (ImGui::BeginCombo(combo_id.c_str(), automatic ? "Tx : Auto" : "Tx : Manuel")) {
        // Picking the mode that is already selected yields no request.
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
    if (view.kind == TxView::Kind::Starting) {
        ImGui::SameLine();
        widgets::spinner(ui);
        return out;
    }
    // Auto stops here; the pending count, Commit and Rollback below exist only in Manual mode.
    if (view.kind != TxView::Kind::Manual) {
        return out;
    }
    // The count is hidden once the transaction has failed, because the error label takes its place
    // and Commit is no longer offered.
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
    // Commit needs a transaction that has not failed, whereas Rollback below leaves that test out:
    // after a failure it is the only way on. Both wait while the view is busy.
    const bool commit_on = view.active && !view.failed && !view.busy;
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

// Asks the wrapped provider first and uses the loaded page only when that gives no columns. The
// fallback does not look at the table argument: it offers the page's columns whichever table is
// asked about.
std::optional<std::vector<engine::sql::CompletionColumn>> FilterColumns::columns(
    const engine::sql::TableRef& table) const {
    auto answer = inner_->columns(table);
    if (answer && !answer->empty()) {
        return answer;
    }
    if (page_ != nullptr && !page_->columns.empty()) {
        std::vector<engine::sql::CompletionColumn> columns;
        for (const auto& column : page_->columns) {
            columns.push_back({column.name, column.type_name, std::nullopt, column.is_primary_key});
        }
        return columns;
    }
    // Hands back the wrapped provider's own answer, so nullopt and an empty list stay distinct for
    // the caller.
    return answer;
}

// Draws the whole tab for one frame. Without a loaded page it stops before the grid, but toolbar
// and filter bar are drawn by then and their requests are still returned.
DataTabRequests show_table_data_tab(widgets::Ui& ui, std::uint64_t tab_id, TableDataState& state,
                                    const DataTabContext& context) {
    DataTabRequests out;
    show_toolbar(ui, tab_id, state, context, out);
    // The filter bar must stay first in this condition: with the connection tests ahead of it,
    // short-circuiting would stop drawing the bar whenever the connection is closed or a submit
    // runs.
    if (show_filter_bar(ui, tab_id, state, context) && context.connection_open && !context.submitting) {
        out.change = change::ApplyFilter{};
    }
    if (state.error) {
        show_error_line(ui, *state.error);
    }
    ImGui::Separator();
    const bool editable = state.loaded && engine::ops::result_is_editable(*state.loaded);
    // The read-only notice takes precedence over the progress line, so reloading a page without a
    // primary key shows only the toolbar spinner as a sign of loading.
    if (state.loaded && !editable) {
        widgets::label(ui, fmt::format("{} Lecture seule : pas de clé primaire", icons::utf8(kLock)),
                       widgets::LabelStyle{.weak = true});
    } else if (context.submitting || state.loading) {
        widgets::label(ui,
                       fmt::format("{} {}", icons::utf8(kHourglass), context.submitting ? "Envoi en cours…" : "Chargement…"),
                       widgets::LabelStyle{.weak = true});
    }
    if (!state.loaded) {
        if (state.loading) {
            widgets::spinner(ui);
        }
        return out;
    }
    // While a reload or a submit runs, the previous page stays on screen but cannot be edited.
    show_page_grid(ui, tab_id, state, editable && !state.loading && !context.submitting, context, out);
    return out;
}

// Returns true when a refresh was clicked, and still draws the current content in that frame. The
// title and the button appear in every state, so a failed load can be retried; only a closed
// connection or a load in progress disables the button.
bool show_ddl_tab(widgets::Ui& ui, const DdlTabState& state, bool connection_open) {
    widgets::label(ui, engine::sql::normalize_qualified_name(state.table), widgets::LabelStyle{.strong = true});
    ImGui::SameLine();
    const bool loading = std::holds_alternative<DdlLoading>(state.state);
    const bool refresh = icon_label_selectable(connection_open, kDdlRefresh, !loading, "Rafraîchir", "ddl_refresh");
    if (const auto* loaded = std::get_if<DdlLoaded>(&state.state)) {
        ImGui::SameLine();
        if (widgets::button(fmt::format("{} Copier", icons::utf8(kCopy)))) {
            ui.clipboard().set(loaded->text);
        }
    }
    ImGui::Separator();
    if (const auto* loaded = std::get_if<DdlLoaded>(&state.state)) {
        // Read-only coloured SQL: the text can be selected and copied, never changed.
        std::string shown = loaded->text;
        const bool dark = ui.theme().dark_in_use();
        // Declared before the field: its colouring reads this list while the field is drawn.
        const std::vector<std::string> no_names;
        widgets::TextFieldOptions field;
        field.multiline = true;
        field.read_only = true;
        // Takes the remaining height of the tab, but at least one frame height, so the field keeps
        // a positive height when no space is left.
        field.height = std::max(ImGui::GetContentRegionAvail().y, ImGui::GetFrameHeight());
        field.wrap = false;  // scrolls both ways: a long line of the definition stays one line
        field.style = widgets::TextStyle::Mono;
        field.colouring = editor::sql_colouring(no_names, dark);
        field.colouring_key = editor::sql_colouring_key(no_names, dark);
        (void)widgets::text_field(ui, widgets::WidgetId::of("ddl_text", state.table), shown, field);
    } else if (const auto* failed = std::get_if<DdlFailed>(&state.state)) {
        widgets::label(ui, failed->message, widgets::LabelStyle{.colour = widgets::kErrorText});
    } else {
        // Neither loaded nor failed leaves the loading state.
        widgets::spinner(ui);
    }
    return refresh;
}

}  // namespace ql::gui::tabs
