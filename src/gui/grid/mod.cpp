/*
 * Draws a result grid and turns a frame of keyboard and mouse input into changes of GridState and
 * at most one GridAction for the caller. show_grid orders the rows and handles keys, then
 * show_grid_table draws the cells and reports clicks as a CellAction, which apply_cell_action
 * carries out after drawing. The loaded result is read-only: edits, deletions and inserted rows
 * collect in state.pending until the caller handles Submit. A row has a display position, which
 * sorting and filtering change, and a RowRef, which names the row itself; mixing the two reaches
 * the wrong row.
 */
#include "gui/grid/mod.hpp"

#include "base/marks.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/grid_view.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/row.hpp"
#include "gui/widgets/theme.hpp"

#include <imgui.h>

#include <cfloat>

#include <algorithm>
#include <fmt/format.h>

namespace ql::gui::grid {

using widgets::Key;
using widgets::Modifiers;
using widgets::Shortcut;
using widgets::icons::utf8;

namespace {

constexpr Modifiers kAlt{.alt = true};
constexpr ImU32 kGreen = IM_COL32(76, 195, 138, 255);
constexpr ImU32 kRed = IM_COL32(229, 92, 108, 255);
constexpr ImU32 kOrange = IM_COL32(242, 166, 76, 255);
constexpr ImU32 kCursorOutline = IM_COL32(179, 107, 255, 255);
// Two presses on one cell within this time are a double click, whatever frames they fell in.
constexpr double kDoubleClickSeconds = 0.5;

// A lighter shade on the dark theme and a deeper one on the light theme keep the marks readable on
// both.
ImU32 accent(widgets::Ui& ui) {
    return ui.theme().dark_in_use() ? IM_COL32(198, 144, 255, 255) : IM_COL32(116, 70, 166, 255);
}

std::string shortcut(Modifiers mods, Key key) { return widgets::format_shortcut({mods, key}); }
std::string shortcuts(std::initializer_list<Shortcut> list) {
    return widgets::format_shortcuts(std::span<const Shortcut>(list.begin(), list.size()));
}
std::string with_icon(char32_t icon, std::string_view text) { return fmt::format("{} {}", utf8(icon), text); }

// Inserted rows are numbered separately from loaded ones, so the kind is checked first: inserted
// row 3 must not look deleted because loaded row 3 is.
bool row_deleted(const GridState& state, RowRef row) {
    return row.kind == RowKind::Row && state.pending.deleted.contains(row.row);
}

// Covers loaded rows alone; an inserted row keeps its values in pending.inserted and has no entry
// among the edits.
bool has_edit(const GridState& state, CellPos cell) {
    return cell.kind == RowKind::Row && state.pending.edits.contains({cell.row, cell.col});
}

// Null when the column has no key or lies beyond fk_columns, which may be shorter than the result.
// The pointer leads into the input and must not be kept after the frame.
const fk::FkTarget* target_of(const GridInput& input, std::size_t col) {
    return col < input.fk_columns.size() && input.fk_columns[col] ? &*input.fk_columns[col] : nullptr;
}

// The cell shows the link icon: a loaded, untouched, non-NULL cell of a key column.
bool shows_link(const GridState& state, const GridInput& input, CellPos cell) {
    if (cell.kind != RowKind::Row || target_of(input, cell.col) == nullptr) return false;
    if (row_deleted(state, cell.row_ref()) || has_edit(state, cell) || state.editing == cell) return false;
    return cell_text_at(state.pending, *input.result, cell.kind, cell.row, cell.col) != base::NULL_MARK;
}

// The end bounds are exclusive: rows 2 to 5 cover positions 2, 3 and 4. Rows are display positions
// here, not row numbers of the result.
bool in_rect(const std::optional<SelectionRect>& rect, std::size_t position, std::size_t col) {
    return rect && position >= rect->row_begin && position < rect->row_end && col >= rect->col_begin &&
           col < rect->col_end;
}

void copy_to_clipboard(widgets::Ui& ui, const std::string& text) { ui.clipboard().set(text); }

}  // namespace

std::string_view unset_cell_label(const GridInput& input, std::size_t col) {
    return col < input.unset_labels.size() ? input.unset_labels[col] : std::string_view("DEFAULT");
}

// Keeps at most 256 characters and never cuts inside one. UTF-8 continuation bytes have the top
// bits 10 and are not counted: "é" is C3 A9, where C3 counts and A9 does not. A text of exactly
// 256 characters comes back whole, because the cut happens when character 257 begins. The added
// "…" comes on top of the 256.
std::string cut_cell_text(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == 256) return fmt::format("{}…", text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

// Returns either the given text or a view of `buffer`, so both must outlive the result. The text
// is copied only when it has to be shortened.
std::string_view fitted_cell_text(ImFont* font, std::string_view text, float width, std::string& buffer) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0F, begin, end).x <= width) {
        return text;
    }
    const char* ellipsis = "…";
    const float room = width - font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0F, ellipsis).x;
    // CalcTextSizeA stops at the first character that no longer fits and reports it through
    // `fits`. When not even the ellipsis fits, `fits` stays at the start and the ellipsis is drawn
    // alone.
    const char* fits = begin;
    if (room > 0.0F) {
        (void)font->CalcTextSizeA(font->FontSize, room, 0.0F, begin, end, &fits);
    }
    buffer.assign(begin, fits);
    buffer += ellipsis;
    return buffer;
}

// Widens the row-number column by 8 pixels per extra digit: 7 rows give 26, and 1234 rows give 26
// + 8 * 3 = 50. Zero rows count as one digit.
float gutter_width(std::size_t rows) {
    std::size_t digits = 1;
    for (std::size_t n = std::max<std::size_t>(rows, 1); n >= 10; n /= 10) ++digits;
    return 26.0F + 8.0F * static_cast<float>(digits - 1);
}

// With 40 of 200 rows left by the filter the text begins "40 / 200 lignes"; with all of them shown
// it is "200 lignes". A truncated result adds " · 200+ (limité)", and a selection adds its rows
// and columns.
std::string grid_status_text(const GridState& state, const QueryResult& result) {
    const std::size_t n = result.rows.size();
    const std::size_t s = state.display_order.size();
    const std::string count = fmt::format("{} {}", n, n == 1 ? "ligne" : "lignes");
    std::string text = s == n ? count : fmt::format("{} / {}", s, count);
    if (result.truncated) text += fmt::format(" · {}+ (limité)", n);
    if (const auto rect = selection_rect(state, result.columns.size())) {
        text += fmt::format(" · sélection : {} × {} col.",
                            fmt::format("{} {}", rect->rows(), rect->rows() == 1 ? "ligne" : "lignes"), rect->cols());
    }
    return text;
}

// Splits a header into pieces that each carry a font and a colour. Drawing and column fitting both
// use this list, so a fitted width matches what is drawn. An empty sort_ascending means the grid
// is not sorted by this column.
std::vector<HeaderPart> header_parts(const engine::records::Column& column, bool has_target,
                                     std::optional<bool> sort_ascending) {
    std::vector<HeaderPart> parts;
    if (column.is_primary_key) parts.push_back({fmt::format("{} ", utf8(widgets::icons::kKey)), true, false});
    if (has_target) {
        parts.push_back({utf8(widgets::icons::kLink), true, false});
        parts.push_back({" FK ", true, true});
    }
    parts.push_back({column.name, false, true});
    if (sort_ascending) parts.push_back({fmt::format(" {}", utf8(*sort_ascending ? 0xE13C : 0xE136)), false, false});
    return parts;
}

// A primary key of type "int4" without a target gives "int4 · Clé primaire · cliquer pour trier ·
// Maj+clic : sélectionner la colonne".
std::string header_hover(const engine::records::Column& column, const std::optional<fk::FkTarget>& target) {
    std::string text = column.type_name;
    if (column.is_primary_key) text += " · Clé primaire";
    if (target) text += " · " + fk::fk_target_label(*target);
    return fmt::format("{} · cliquer pour trier · Maj+clic : sélectionner la colonne", text);
}

// Works from the context alone and draws nothing; draw_menu turns the list into ImGui items. An
// entry with neither an action nor a submenu stands for a separator line.
std::vector<MenuItem> cell_menu_items(const CellMenuContext& c) {
    std::vector<MenuItem> items;
    const std::string del = shortcut({}, Key::Delete);
    if (c.target) {
        items.push_back({fmt::format("{} Voir la ligne liée ({})", utf8(0xE2E2), shortcut(kAlt, Key::Enter)),
                         cell::FollowForeignKey{c.cell, false}});
        items.push_back({fmt::format("{} Ouvrir {} dans un onglet ({})", utf8(0xE5DE), c.target->table,
                                     fk::ctrl_click_label()),
                         cell::FollowForeignKey{c.cell, true}});
    }
    if (!c.referencing.empty()) items.push_back({with_icon(0xE67C, "Enregistrements liés"), std::nullopt, true});
    // The separator is added only when something stands above it, so the menu never begins with a
    // line.
    if (!items.empty()) items.push_back({});
    if (c.in_selection) {
        items.push_back({fmt::format("{} Copier la sélection en CSV ({})", utf8(0xE476), shortcut(widgets::kCtrl, Key::C)),
                         cell::CopySelectionCsv{}});
    }
    items.push_back({with_icon(0xE1CA, "Copier la valeur"), cell::CopyValue{c.cell}});
    items.push_back({with_icon(0xE1CA, "Copier la ligne"), cell::CopyRow{c.cell}});
    // A read-only grid ends here, with the link and copy entries alone.
    if (!c.editable) return items;
    items.push_back({});
    const RowRef row = c.cell.row_ref();
    if (!c.row_deleted) {
        items.push_back({fmt::format("{} Modifier ({})", utf8(0xE3B4), shortcuts({{{}, Key::F2}, {{}, Key::Enter}})),
                         cell::EditCell{c.cell}});
        // A cell inside the selection offers to clear the whole selection; outside it, the entry
        // touches that one cell.
        if (c.in_selection) {
            items.push_back({fmt::format("{} Mettre la sélection à NULL ({})", utf8(0xE3DE), del), cell::SetSelectionNull{}});
        } else {
            items.push_back({fmt::format("{} Mettre à NULL ({})", utf8(0xE3DE), del), cell::SetCellNull{c.cell}});
        }
        items.push_back({with_icon(0xE6EE, "Chaîne vide"), cell::SetCellEmpty{c.cell}});
        // The default can be restored on inserted rows only, since a loaded row already has a
        // stored value.
        if (c.cell.kind == RowKind::Inserted) {
            items.push_back({with_icon(0xE038, "Valeur par défaut"), cell::SetCellDefault{c.cell}});
        }
    }
    items.push_back({fmt::format("{} Ajouter une ligne ({})", utf8(0xE3D4),
                                 shortcuts({{widgets::kCtrl, Key::I}, {kAlt, Key::Insert}})),
                     cell::AddRow{}});
    // Both labels carry the same action, which toggles the deletion mark of the row.
    if (c.row_deleted) {
        items.push_back({with_icon(0xE038, "Annuler la suppression"), cell::ToggleDeleteRow{row}});
    } else {
        items.push_back({fmt::format("{} Supprimer la ligne ({})", utf8(0xE4A6), shortcut(widgets::kCtrl, Key::Delete)),
                         cell::ToggleDeleteRow{row}});
    }
    return items;
}

void request_grid_focus(widgets::Ui& ui, widgets::WidgetId id) { ui.focus().request(id); }

// No budget means the rows are ordered in one go, up to and including kOrderAtOnceRows. Larger
// results get 3000 microseconds per pass, and show_grid asks for more frames until the order is
// complete.
std::optional<std::chrono::microseconds> order_budget(const QueryResult& result) {
    if (result.rows.size() <= kOrderAtOnceRows) return std::nullopt;
    return std::chrono::microseconds(3000);
}

namespace {

// What the helpers share during one show_grid call. It holds references to the caller's objects
// and must not outlive that call. `action` is used first by the key handlers and later by
// apply_cell_action, and show_grid empties it in between.
struct Frame {
    widgets::Ui& ui;
    widgets::WidgetId focus_id;
    widgets::WidgetId edit_base;
    GridState& state;
    const GridInput& input;
    const QueryResult& result;
    GridAction action = action::None{};
};

// Turns a display position into the cell of the row shown there. Callers compare the position with
// the shown count first.
CellPos cell_at(const GridState& state, std::size_t position, std::size_t col) {
    const RowRef row = row_at_position(state, position);
    return {row.kind, row.row, col};
}

// One editor id per cell: ImGui keeps an active field's own copy of its text, which a
// field moved on to the next cell (Tab) would otherwise write into that cell.
widgets::WidgetId edit_id(const Frame& f) {
    const CellPos& e = f.state.editing;
    return f.edit_base.with(static_cast<int>(e.kind)).with(e.row).with(e.col);
}

// Handles the keys while a cell editor is open. The keys are all consumed up front, so none of
// them is left for other code, and then one branch acts: Escape wins over Ctrl+Enter, which wins
// over Enter, which wins over Tab.
void editing_keys(Frame& f) {
    auto& keys = f.ui.keys();
    const bool escape = keys.consume({}, Key::Escape) > 0;
    const bool submit = keys.consume(widgets::kCtrl, Key::Enter) > 0;
    const bool enter = keys.consume({}, Key::Enter) > 0;
    const bool back_tab = keys.consume(widgets::kShift, Key::Tab) > 0;
    const bool tab = keys.consume({}, Key::Tab) > 0;
    const std::size_t ncols = f.result.columns.size();
    if (escape) {
        cancel_cell_edit(f.state);
        request_grid_focus(f.ui, f.focus_id);
    } else if (submit) {
        commit_cell_edit(f.state, f.result);
        request_grid_focus(f.ui, f.focus_id);
        // The typed text was committed just above, so the caller finds it among the pending
        // changes when it handles Submit.
        f.action = action::Submit{};
    } else if (enter) {
        commit_cell_edit(f.state, f.result);
        request_grid_focus(f.ui, f.focus_id);
    } else if (tab || back_tab) {
        commit_cell_edit(f.state, f.result);
        // The edit is committed before the cursor moves, while the state still names the old cell.
        // If both Tab and Shift+Tab arrived in this frame, the step goes backwards.
        move_grid_cursor(f.state, ncols, 0, tab && !back_tab ? 1 : -1, true);
        if (!f.state.cursor.none()) {
            start_cell_edit(f.state, f.result, f.state.cursor.kind, f.state.cursor.row, f.state.cursor.col);
        }
    } else if (const widgets::WidgetId editor = edit_id(f); !f.state.edit_focus_pending &&
               !f.ui.focus().requested(editor) && !f.ui.focus().has(editor)) {
        // The three tests before this cover the time between opening an editor and its field
        // getting the focus. Without them a fresh edit would be committed before the user could
        // type.
        commit_cell_edit(f.state, f.result);  // leaving the editor keeps what was typed
    }
}

// Handles the keys while the grid has the focus and no editor is open. Moving, selecting, copying
// and following a link work in a read-only grid too; whatever changes data comes after the check
// on `editable`.
void navigation_keys(Frame& f) {
    auto& keys = f.ui.keys();
    GridState& s = f.state;
    const std::size_t ncols = f.result.columns.size();
    // The key is consumed last, so Alt+Enter is left for others when the cursor's cell has no
    // link.
    if (s.cursor.kind == RowKind::Row && shows_link(s, f.input, s.cursor) && keys.consume(kAlt, Key::Enter) > 0) {
        f.action = action::FollowForeignKey{s.cursor, false};
        return;
    }
    // Pairs of row and column steps. A page is a fixed 20 rows, whatever the height of the grid.
    const std::pair<Key, std::pair<long, long>> moves[] = {
        {Key::ArrowUp, {-1, 0}},  {Key::ArrowDown, {1, 0}},  {Key::ArrowLeft, {0, -1}},
        {Key::ArrowRight, {0, 1}}, {Key::PageUp, {-20, 0}}, {Key::PageDown, {20, 0}},
    };
    for (const auto& [key, delta] : moves) {
        if (keys.consume(widgets::kShift, key) > 0) {
            // The cursor is saved before it moves, because it becomes the fixed corner if no
            // selection exists yet. From row 4, Shift+Down leaves the anchor at row 4 and the
            // cursor at row 5, so both rows are selected. Later presses keep that anchor.
            const CellPos before = s.cursor;
            move_grid_cursor(s, ncols, delta.first, delta.second, false);
            if (s.anchor.none() && !before.none()) {
                s.anchor = before;
                s.full_rows = false;
                s.full_columns = false;
            }
        }
        if (keys.consume({}, key) > 0) {
            // A move without Shift drops the selection.
            s.anchor = kNoCell;
            move_grid_cursor(s, ncols, delta.first, delta.second, false);
        }
    }
    if (keys.consume(widgets::kShift, Key::Tab) > 0) {
        s.anchor = kNoCell;
        move_grid_cursor(s, ncols, 0, -1, true);
    }
    if (keys.consume({}, Key::Tab) > 0) {
        s.anchor = kNoCell;
        move_grid_cursor(s, ncols, 0, 1, true);
    }
    if (keys.consume(widgets::kCtrl, Key::A) > 0) select_all_cells(s);
    // Escape is consumed only when there is a selection to drop; otherwise it stays available.
    if (!s.anchor.none() && keys.consume({}, Key::Escape) > 0) s.anchor = kNoCell;
    std::optional<std::string> pasted;
    // Copying happens at once, while a paste is set aside until the grid is known to be editable.
    // If several pastes arrive in a frame, the first one counts.
    for (auto& event : f.ui.clipboard_events()) {
        if (event.action == widgets::ClipboardAction::Copy) {
            if (auto text = selection_clipboard_text(s, f.result)) copy_to_clipboard(f.ui, *text);
        } else if (event.action == widgets::ClipboardAction::Paste && !pasted) {
            pasted = std::move(event.text);
        }
    }
    if (!f.input.editable) return;
    if (pasted) paste_rows(s, f.result, parse_paste_text(*pasted, f.result.columns));
    // The sum makes sure both shortcuts are consumed; with `||` the second would stay in the queue
    // whenever the first matched.
    if (keys.consume(widgets::kCtrl, Key::I) + keys.consume(kAlt, Key::Insert) > 0) {
        add_inserted_row(s, f.result);
        f.ui.repaint();
        // Leaves the remaining keys alone, since the inserted row has just changed what the grid
        // shows.
        return;
    }
    if (!s.cursor.none()) {
        if (keys.consume(widgets::kCtrl, Key::Delete) > 0) {
            delete_grid_row(s, s.cursor.row_ref());
        } else if (keys.consume({}, Key::Delete) > 0) {
            set_selection_null(s, f.result);
        } else if (keys.consume({}, Key::F2) + keys.consume({}, Key::Enter) > 0) {
            start_cell_edit(s, f.result, s.cursor.kind, s.cursor.row, s.cursor.col);
            f.ui.repaint();
        }
    }
    // Both shortcuts need pending changes; without them the keys are not consumed. Ctrl+Z discards
    // all pending changes, not just the last one, and the caller is told through Reverted.
    if (s.pending.any() && keys.consume(widgets::kCtrl, Key::Enter) > 0) {
        f.action = action::Submit{};
    } else if (s.pending.any() && keys.consume(widgets::kCtrl, Key::Z) > 0) {
        discard_pending_changes(s);
        f.action = action::Reverted{};
    }
}

// Draws the entries and stores the chosen one in `out` rather than running it, because this is
// called while the table is being drawn.
void draw_menu(Frame& f, const CellMenuContext& context, std::optional<CellAction>& out) {
    for (const MenuItem& item : cell_menu_items(context)) {
        if (item.submenu) {
            if (ImGui::BeginMenu(item.label.c_str())) {
                for (std::size_t i = 0; i < context.referencing.size(); ++i) {
                    if (ImGui::MenuItem(context.referencing[i].c_str())) {
                        // The index counts within the referencing labels as the caller supplied
                        // them, so the caller can use it to find the key.
                        out = cell::OpenReferencing{i, context.cell.row_ref()};
                        ImGui::CloseCurrentPopup();
                    }
                }
                ImGui::EndMenu();
            }
        } else if (!item.action) {
            ImGui::Spacing();
            ImGui::Separator();
            ImGui::Spacing();
        } else if (ImGui::MenuItem(item.label.c_str())) {
            out = *item.action;
            ImGui::CloseCurrentPopup();
        }
    }
    (void)f;
}

// What the user did to the table in this frame, collected while drawing and applied by show_grid
// afterwards. The two drag fields name the place under the pointer and matter only while a drag is
// running.
struct TableOutput {
    std::optional<CellAction> action;
    bool select_all = false;
    std::optional<std::size_t> sort_clicked;
    std::optional<std::size_t> select_column;
    std::optional<CellPos> drag_cell;
    std::optional<RowRef> drag_row;
};

// Sets up the callbacks through which grid_view draws headers and cells, then reads its response.
// Grid column 0 holds the row numbers, so result column n is grid column n + 1; the conversions
// below all follow from that. Clicks are collected in the output instead of being applied, so rows
// keep their positions while cells are drawn.
TableOutput show_grid_table(Frame& f, float height) {
    TableOutput out;
    GridState& s = f.state;
    const QueryResult& r = f.result;
    const std::size_t ncols = r.columns.size();
    const std::size_t shown = display_count(s);
    const auto rect = selection_rect(s, ncols);
    const Modifiers mods = f.ui.keys().modifiers();
    const float row_h = ImGui::GetTextLineHeight() + 6.0F;
    const widgets::WidgetId table_id = f.focus_id.with("table");
    widgets::ColumnModel& columns = widgets::grid_columns(f.ui, table_id);
    if (columns.count() != ncols + 1) columns.set_count(ncols + 1);
    columns.set_fixed_width(0, gutter_width(shown));
    // The caret follows the caller's sort when the server orders the rows, and the grid's own sort
    // otherwise.
    const std::optional<std::pair<std::size_t, bool>> shown_sort = f.input.server_order ? f.input.server_sort : s.sort;
    const ImU32 link_colour = accent(f.ui);
    const ImU32 weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    std::optional<CellPos> link_clicked;
    std::optional<CellPos> link_hovered;
    std::optional<CellAction> menu_action;

    if (s.scroll_to_cursor) {
        // Cleared before the row is looked up: if the filter hides the cursor's row, the scroll is
        // dropped rather than happening later by surprise.
        s.scroll_to_cursor = false;
        if (!s.cursor.none()) {
            if (const auto at = position_of(s, s.cursor.row_ref())) {
                widgets::scroll_to_cell(f.ui, table_id, {*at, s.cursor.col + 1});
                f.ui.repaint();
            }
        }
    }

    widgets::GridOptions options;
    options.rows = shown;
    options.columns = ncols + 1;
    options.row_height = row_h;
    options.header_height = row_h + 2.0F;
    options.edge_scroll_factor = 12.0F;
    options.edge_scroll_x = !(s.drag && *s.drag == DragMode::Rows);  // row numbers drag rows only
    ImFont* strong = f.ui.fonts().font(widgets::TextStyle::Strong);
    ImFont* italic = f.ui.fonts().font(widgets::TextStyle::Italic);
    // Key and link marks in the accent colour, the name strong, then the sort caret.
    options.header_cell = [&](ImDrawList* list, std::size_t c, const widgets::Rect& box) {
        const float y = box.min.y + (box.max.y - box.min.y - ImGui::GetTextLineHeight()) * 0.5F;
        float x = box.min.x + 4.0F;
        // Draws one piece and moves x past it, so the pieces of a header line up even though their
        // fonts differ.
        const auto put = [&](ImFont* font, ImU32 colour, const std::string& text) {
            widgets::note_missing_glyphs(text, font);
            list->AddText(font, font->FontSize, {x, y}, colour, text.c_str());
            x += font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0F, text.c_str()).x;
        };
        ImFont* body = ImGui::GetFont();
        if (c == 0) {
            put(body, weak, "#");
            return;
        }
        const std::size_t col = c - 1;
        std::optional<bool> ascending;
        if (shown_sort && shown_sort->first == col) ascending = shown_sort->second;
        for (const HeaderPart& part : header_parts(r.columns[col], target_of(f.input, col) != nullptr, ascending)) {
            put(part.strong ? strong : body, part.accent ? link_colour : text_colour, part.text);
        }
    };
    if (!s.cursor.none()) {
        // The filter can hide the cursor's row; no cursor outline is requested then.
        if (const auto at = position_of(s, s.cursor.row_ref())) options.cursor = widgets::GridCell{*at, s.cursor.col + 1};
    }
    // Turns the exclusive end bounds into inclusive corner cells and adds the number column. Rows
    // 2 to 5 and columns 1 to 3 become the corners (2, 2) and (4, 3): the +1 for the number column
    // and the -1 for the exclusive end cancel out in the last column.
    if (rect) {
        options.selection = std::make_pair(widgets::GridCell{rect->row_begin, rect->col_begin + 1},
                                           widgets::GridCell{rect->row_end - 1, rect->col_end});
    }
    // The number column is tinted only where whole rows are selected. For the other cells an
    // inserted row comes before an edited cell, and 0 means no tint.
    options.tint = [&](widgets::GridCell g) -> ImU32 {
        const RowRef row = row_at_position(s, g.row);
        if (g.column == 0) {
            return rect && rect->cols() == ncols && g.row >= rect->row_begin && g.row < rect->row_end
                       ? widgets::kGridSelectionTint
                       : 0;
        }
        if (row.kind == RowKind::Inserted) return widgets::kGridInsertedTint;
        if (has_edit(s, {row.kind, row.row, g.column - 1})) return widgets::kGridEditTint;
        return 0;
    };
    options.cell = [&](ImDrawList* list, widgets::GridCell g, const widgets::Rect& box) {
        const RowRef row = row_at_position(s, g.row);
        const float pad = 4.0F;
        const float ty = box.min.y + (row_h - ImGui::GetTextLineHeight()) * 0.5F;
        // A row drag looks at the height alone, so the pointer may be anywhere across the row; a
        // cell drag, further down, also needs the pointer inside the column.
        if (s.drag && mouse.y >= box.min.y && mouse.y <= box.max.y) {
            if (*s.drag == DragMode::Rows && g.column == 0) out.drag_row = row;
        }
        if (g.column == 0) {
            // An inserted row shows a mark instead of a number. Loaded rows show their display
            // position plus one, so the numbers run from 1 after sorting or filtering too.
            if (row.kind == RowKind::Inserted) {
                list->AddText({box.min.x + pad, ty}, kGreen, utf8(0xE3D4).c_str());
            } else {
                list->AddText({box.min.x + pad, ty}, weak, fmt::format("{}", g.row + 1).c_str());
            }
            return;
        }
        const CellPos pos{row.kind, row.row, g.column - 1};
        if (s.drag && *s.drag == DragMode::Cells && mouse.x >= box.min.x && mouse.x <= box.max.x &&
            mouse.y >= box.min.y && mouse.y <= box.max.y) {
            out.drag_cell = pos;
        }
        // The editor takes the place of the cell's text, hence the early return. Its padding
        // centres the text in the row as for the other cells.
        if (s.editing == pos) {
            ImGui::SetCursorScreenPos({box.min.x, box.min.y});
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {2.0F, (row_h - ImGui::GetTextLineHeight()) * 0.5F});
            ImGui::PushStyleColor(ImGuiCol_FrameBg, 0);
            // The focus is requested once per edit. The request takes over from the pending flag
            // as the sign, checked by editing_keys, that the editor is still opening.
            if (s.edit_focus_pending) {
                s.edit_focus_pending = false;
                f.ui.focus().request(edit_id(f));
            }
            widgets::TextFieldOptions field;
            field.width = box.max.x - box.min.x;
            field.select_all = true;
            widgets::text_field(f.ui, edit_id(f), s.edit_buffer, field);
            ImGui::PopStyleColor();
            ImGui::PopStyleVar();
            return;
        }
        const bool deleted = row_deleted(s, row);
        const std::string_view text = cell_text_at(s.pending, r, pos.kind, pos.row, pos.col);
        const bool cursor_row = !s.cursor.none() && s.cursor.row_ref() == row;
        float x = box.min.x + pad;
        ImU32 colour = deleted ? kRed : text_colour;
        if (shows_link(s, f.input, pos)) {
            const std::string icon = utf8(widgets::icons::kLink);
            const ImVec2 size = ImGui::CalcTextSize(icon.c_str());
            // On the cursor's row the link takes the normal text colour instead of the accent.
            // Deleted rows never reach this block, so their red is not overwritten.
            const ImU32 c = cursor_row ? ImGui::GetColorU32(ImGuiCol_Text) : link_colour;
            list->AddText({x, ty}, c, icon.c_str());
            const bool over_icon = mouse.x >= x && mouse.x < x + size.x && mouse.y >= box.min.y && mouse.y < box.max.y;
            // The window test keeps a menu or popup lying over the grid from passing its clicks to
            // the icon below.
            if (over_icon && ImGui::IsWindowHovered()) {
                link_hovered = pos;
                if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) link_clicked = pos;
            }
            x += size.x + 4.0F;
            colour = c;
            const bool hovered_cell = mouse.x >= box.min.x && mouse.x < box.max.x && mouse.y >= box.min.y &&
                                      mouse.y < box.max.y;
            if (hovered_cell || cursor_row) {
                const std::string shown_text = cut_cell_text(text);
                const float w = ImGui::CalcTextSize(shown_text.c_str()).x;
                list->AddLine({x, ty + ImGui::GetTextLineHeight()}, {x + w, ty + ImGui::GetTextLineHeight()}, c);
            }
        }
        std::string shown_text;
        ImFont* font = ImGui::GetFont();
        // Tested before the markers because an unset cell has no value at all. It shows the
        // database default's label, which differs from an explicit NULL.
        if (cell_unset(s.pending, pos.kind, pos.row, pos.col)) {
            shown_text = unset_cell_label(f.input, pos.col);
            colour = deleted ? kRed : weak;
            font = italic;
        } else if (text == base::NULL_MARK || text == base::ABSENT_MARK) {
            shown_text = std::string(cell_display_text(text));
            colour = deleted ? kRed : weak;
            font = italic;
        } else {
            shown_text = cut_cell_text(text);
        }
        widgets::note_missing_glyphs(shown_text, font);
        std::string cut;
        // The space is counted from x, which has already moved past a link icon, so the text never
        // runs into the next column.
        const std::string_view drawn = fitted_cell_text(font, shown_text, box.max.x - pad - x, cut);
        list->AddText(font, font->FontSize, {x, ty}, colour, drawn.data(), drawn.data() + drawn.size());
        // The strike-through is as long as the drawn text, ellipsis included, not as the full
        // value.
        if (deleted) {
            const float w = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0F, drawn.data(), drawn.data() + drawn.size()).x;
            const float mid = ty + ImGui::GetTextLineHeight() * 0.5F;
            list->AddLine({x, mid}, {x + w, mid}, kRed);
        }
    };
    // A double click on a header edge: the column as wide as its header and the texts of
    // its first rows (a few thousand at most, so the click stays quick on large results).
    options.fit = [&](std::size_t c) -> float {
        if (c == 0) return gutter_width(shown);
        const std::size_t col = c - 1;
        ImFont* body = ImGui::GetFont();
        const auto width_of = [](ImFont* font, std::string_view text) {
            return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0F, text.data(), text.data() + text.size()).x;
        };
        float widest = 0.0F;
        std::optional<bool> ascending;
        if (shown_sort && shown_sort->first == col) ascending = shown_sort->second;
        for (const HeaderPart& part : header_parts(r.columns[col], target_of(f.input, col) != nullptr, ascending)) {
            widest += width_of(part.strong ? strong : body, part.text);
        }
        // Matches the drawing, which moves the text by the icon's width plus 4 pixels.
        const float link = ImGui::CalcTextSize(utf8(widgets::icons::kLink).c_str()).x + 4.0F;
        for (std::size_t p = 0; p < std::min<std::size_t>(shown, 2000); ++p) {
            const RowRef row = row_at_position(s, p);
            const CellPos pos{row.kind, row.row, col};
            const std::string_view text = cell_text_at(s.pending, r, pos.kind, pos.row, pos.col);
            const bool mark = text == base::NULL_MARK || text == base::ABSENT_MARK;
            // Markers are measured in italic because they are drawn that way. Long values are cut
            // first, which bounds both the column width and the time spent measuring.
            const float w = mark ? width_of(italic, cell_display_text(text)) : width_of(body, cut_cell_text(text));
            widest = std::max(widest, w + (shows_link(s, f.input, pos) ? link : 0.0F));
        }
        // A header of 60 and a widest cell of 90 with a 14-pixel link give 104, so the column
        // becomes 116 wide. Empty or very short columns stay at 40.
        return std::max(40.0F, widest + 12.0F);
    };
    // The target is set only where the cell shows its link, so NULL, edited and deleted cells
    // offer no jump. Records pointing at the row are offered for loaded rows that are not marked
    // as deleted.
    options.cell_menu = [&](widgets::GridCell g) {
        if (g.column == 0 || g.row >= shown) return;
        const RowRef row = row_at_position(s, g.row);
        CellMenuContext context;
        context.cell = {row.kind, row.row, g.column - 1};
        context.row_deleted = row_deleted(s, row);
        context.in_selection = in_rect(rect, g.row, g.column - 1);
        context.editable = f.input.editable;
        if (shows_link(s, f.input, context.cell)) context.target = *target_of(f.input, context.cell.col);
        if (row.kind == RowKind::Row && !context.row_deleted) context.referencing = f.input.referencing;
        draw_menu(f, context, menu_action);
    };

    // The child window fixes the height of the table; its own scrollbar and wheel handling are off
    // so that they do not compete with the grid's scrolling.
    ImGui::BeginChild(static_cast<ImGuiID>(f.focus_id.with("h").value()), {0, height}, false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    const widgets::GridResponse response = widgets::grid_view(f.ui, table_id, options);
    ImGui::EndChild();

    if (link_hovered) {
        f.ui.set_cursor(widgets::Cursor::Hand);
        if (const auto* t = target_of(f.input, link_hovered->col)) {
            // The text goes through "%s" because it holds table and column names, and a percent
            // sign in one would be read as a format.
            ImGui::SetTooltip("%s", fmt::format("{} · clic sur l'icône : aperçu ({}) · {} : ouvrir dans un onglet",
                                                fk::fk_target_label(*t), shortcut(kAlt, Key::Enter),
                                                fk::ctrl_click_label())
                                        .c_str());
        }
    } else if (response.header_hovered) {
        if (*response.header_hovered == 0) {
            ImGui::SetTooltip("%s", fmt::format("Tout sélectionner ({})", shortcut(widgets::kCtrl, Key::A)).c_str());
        } else {
            const std::size_t col = *response.header_hovered - 1;
            const auto* t = target_of(f.input, col);
            ImGui::SetTooltip("%s",
                              header_hover(r.columns[col], t ? std::optional<fk::FkTarget>(*t) : std::nullopt).c_str());
        }
    }
    // The corner header selects everything. On the other headers a plain click sorts and a click
    // with Shift selects the column.
    if (response.header_clicked) {
        if (*response.header_clicked == 0) {
            out.select_all = true;
        } else if (mods.shift) {
            out.select_column = *response.header_clicked - 1;
        } else {
            out.sort_clicked = *response.header_clicked - 1;
        }
    }
    // Gives no cell for the number column or for a place below the last row.
    auto cell_of = [&](widgets::GridCell g) -> std::optional<CellPos> {
        if (g.row >= shown || g.column == 0) return std::nullopt;
        return cell_at(s, g.row, g.column - 1);
    };
    if (response.clicked) {
        const widgets::GridCell g = *response.clicked;
        if (g.row < shown && g.column == 0) {
            out.action = cell::DragStartRow{row_at_position(s, g.row), mods.shift};
        } else if (const auto c = cell_of(g)) {
            // The order matters. The icon opens a preview, or a tab with Ctrl; Ctrl elsewhere in a
            // linked cell opens a tab as well. A click inside the open editor must become
            // SelectCell, which leaves the editor open, because DragStartCell would commit it.
            if (link_clicked && *link_clicked == *c) {
                out.action = cell::FollowForeignKey{*c, mods.any_ctrl()};
            } else if (mods.any_ctrl() && shows_link(s, f.input, *c)) {
                out.action = cell::FollowForeignKey{*c, true};
            } else if (s.editing == *c) {
                out.action = cell::SelectCell{*c};
            } else {
                out.action = cell::DragStartCell{*c, mods.shift};
            }
        }
    }
    // Adds its own timing to the double click reported by the grid. Clicks on one cell at 10.0 and
    // 10.3 seconds are a pair; at 10.0 and 10.6 the second becomes a new first click. Clearing
    // last_click after a pair keeps a third click from making another one.
    std::optional<widgets::GridCell> twice = response.double_clicked;
    if (response.clicked && !twice && !mods.any_ctrl() && !mods.shift) {
        if (const auto c = cell_of(*response.clicked)) {
            const double now = f.ui.time();
            if (s.last_click && s.last_click->first == *c && now - s.last_click->second < kDoubleClickSeconds) {
                twice = response.clicked;
                s.last_click.reset();
            } else {
                s.last_click = std::pair{*c, now};
            }
        }
    }
    if (twice) {
        // Replaces the action set by the single click above, so the second click edits instead of
        // starting a drag.
        if (const auto c = cell_of(*twice)) out.action = cell::EditCell{*c};
    }
    if (response.context_clicked) {
        const widgets::GridCell g = *response.context_clicked;
        // A right click inside the selection leaves it alone, so the menu can act on all of it;
        // outside, it moves the cursor to the clicked cell.
        if (const auto c = cell_of(g); c && !in_rect(rect, g.row, g.column - 1)) out.action = cell::SelectCell{*c};
    }
    // The grid's own drag position replaces the one noted while drawing. In a cell drag, reaching
    // the number column counts as the first result column, so the selection can run to the left
    // edge.
    if (response.dragged && s.drag) {
        const widgets::GridCell g = response.dragged->second;
        if (*s.drag == DragMode::Rows && g.row < shown) out.drag_row = row_at_position(s, g.row);
        if (*s.drag == DragMode::Cells && g.row < shown) out.drag_cell = cell_at(s, g.row, g.column == 0 ? 0 : g.column - 1);
    }
    // An entry chosen in the menu wins over a click found in the same frame.
    if (menu_action) out.action = menu_action;
    return out;
}

// The status bar; returns Submit, Reverted or Export when one was clicked.
std::optional<GridAction> show_grid_status(Frame& f, std::optional<CellAction>& cell_action) {
    GridState& s = f.state;
    std::optional<GridAction> outcome;
    if (f.input.editable) {
        ImGui::PushStyleColor(ImGuiCol_Text, kGreen);
        // Row changes go out as a cell action, so they take the same path as the menu entries.
        if (ImGui::SmallButton(utf8(0xE3D4).c_str())) cell_action = cell::AddRow{};
        ImGui::PopStyleColor();
        widgets::hover_text(fmt::format("Ajouter une ligne ({})", shortcuts({{widgets::kCtrl, Key::I}, {kAlt, Key::Insert}})));
        ImGui::SameLine();
        ImGui::BeginDisabled(s.cursor.none());
        ImGui::PushStyleColor(ImGuiCol_Text, kRed);
        if (ImGui::SmallButton(utf8(0xE32A).c_str()) && !s.cursor.none()) {
            cell_action = cell::ToggleDeleteRow{s.cursor.row_ref()};
        }
        ImGui::PopStyleColor();
        ImGui::EndDisabled();
        widgets::hover_text(fmt::format("Supprimer la ligne sélectionnée ({})", shortcut(widgets::kCtrl, Key::Delete)));
        ImGui::SameLine();
        ImGui::TextDisabled("|");
        ImGui::SameLine();
    }
    ImGui::TextDisabled("%s", grid_status_text(s, f.result).c_str());
    // A narrow grid continues its footer on the next line rather than hiding its end.
    const std::string export_label = with_icon(0xEAF0, "Exporter…");
    // The width passed is that of the button about to be drawn: its text plus the padding on both
    // sides.
    widgets::same_line_if_fits(ImGui::CalcTextSize(export_label.c_str()).x + 2.0F * ImGui::GetStyle().FramePadding.x);
    if (ImGui::SmallButton(export_label.c_str())) outcome = action::Export{};
    widgets::hover_text("Exporter ces lignes en CSV ou SQL INSERT");
    if (s.pending.any()) {
        const widgets::ToolbarGroup group("##grid_pending_group");
        ImGui::TextDisabled("|");
        ImGui::SameLine();
        ImGui::TextColored(ImColor(kOrange), "%zu modification(s)", pending_change_count(s.pending));
        // The number of changes stays visible when the grid is not editable, but the buttons to
        // apply or discard them do not.
        if (f.input.editable) {
            ImGui::SameLine();
            ImGui::PushStyleColor(ImGuiCol_Text, kGreen);
            const bool submit = ImGui::SmallButton(with_icon(0xE182, "Submit").c_str());
            ImGui::PopStyleColor();
            widgets::hover_text(fmt::format("Appliquer dans une transaction ({})", shortcut(widgets::kCtrl, Key::Enter)));
            ImGui::SameLine();
            const bool revert = ImGui::SmallButton(with_icon(0xE038, "Revert").c_str());
            widgets::hover_text(fmt::format("Abandonner les modifications ({})", shortcut(widgets::kCtrl, Key::Z)));
            if (submit) {
                outcome = action::Submit{};
            } else if (revert) {
                // Revert is carried out here and then reported, while Submit is only reported:
                // show_grid still has to commit an open editor before the caller applies the
                // changes.
                discard_pending_changes(s);
                outcome = action::Reverted{};
            }
        }
    }
    return outcome;
}

// Carries out one click or menu choice after the table has been drawn. Following a key and opening
// the referencing records are handed to the caller through f.action; the other choices change the
// grid state, the clipboard or the focus directly.
void apply_cell_action(Frame& f, const CellAction& cell_action) {
    GridState& s = f.state;
    const QueryResult& r = f.result;
    auto focus = [&] { request_grid_focus(f.ui, f.focus_id); };
    // Clearing the anchor reduces the selection to the cell under the cursor.
    auto place = [&](CellPos c) {
        s.cursor = c;
        s.anchor = kNoCell;
    };
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, cell::SelectCell>) {
                // A click on the cell being edited neither commits nor takes the focus from the
                // editor; a click on another cell does both.
                if (!s.editing.none() && !(s.editing == a.cell)) commit_cell_edit(s, r);
                if (s.editing.none()) focus();
                place(a.cell);
            } else if constexpr (std::is_same_v<T, cell::DragStartCell>) {
                commit_cell_edit(s, r);
                // With Shift the anchor stays and the selection stretches to the clicked cell;
                // without it a new selection can start here as the drag goes on.
                if (a.extend) {
                    set_cursor_keep_anchor(s, a.cell);
                } else {
                    place(a.cell);
                }
                s.drag = DragMode::Cells;
                focus();
            } else if constexpr (std::is_same_v<T, cell::DragStartRow>) {
                commit_cell_edit(s, r);
                select_grid_row(s, a.row, a.extend);
                s.drag = DragMode::Rows;
                focus();
            } else if constexpr (std::is_same_v<T, cell::ExtendToCell>) {
                commit_cell_edit(s, r);
                set_cursor_keep_anchor(s, a.cell);
                focus();
            } else if constexpr (std::is_same_v<T, cell::SelectRow>) {
                commit_cell_edit(s, r);
                select_grid_row(s, a.row, a.extend);
                focus();
            } else if constexpr (std::is_same_v<T, cell::EditCell>) {
                // In a read-only grid a double click just moves the cursor.
                if (f.input.editable) {
                    commit_cell_edit(s, r);
                    start_cell_edit(s, r, a.cell.kind, a.cell.row, a.cell.col);
                    f.ui.repaint();
                } else {
                    s.cursor = a.cell;
                    focus();
                }
            } else if constexpr (std::is_same_v<T, cell::CopySelectionCsv>) {
                if (auto text = selection_clipboard_text(s, r)) copy_to_clipboard(f.ui, *text);
            } else if constexpr (std::is_same_v<T, cell::SetSelectionNull>) {
                commit_cell_edit(s, r);
                set_selection_null(s, r);
                focus();
            } else if constexpr (std::is_same_v<T, cell::CopyValue>) {
                copy_to_clipboard(f.ui, std::string(cell_display_text(
                                            cell_text_at(s.pending, r, a.cell.kind, a.cell.row, a.cell.col))));
            } else if constexpr (std::is_same_v<T, cell::CopyRow>) {
                std::string line;
                for (std::size_t c = 0; c < r.columns.size(); ++c) {
                    std::string text(cell_display_text(cell_text_at(s.pending, r, a.cell.kind, a.cell.row, c)));
                    // Tabs and line breaks inside a value become spaces, because tabs separate the
                    // cells of the copied line. The values "a", "b<tab>c" and "d" still paste as
                    // three cells.
                    std::replace_if(text.begin(), text.end(), [](char ch) { return ch == '\t' || ch == '\n'; }, ' ');
                    if (c > 0) line += '\t';
                    line += text;
                }
                copy_to_clipboard(f.ui, line);
            } else if constexpr (std::is_same_v<T, cell::SetCellNull> || std::is_same_v<T, cell::SetCellEmpty>) {
                // An open editor is committed before the new value is set; if it stayed open, its
                // text could be written over that value later.
                commit_cell_edit(s, r);
                set_cell_value(s, r, a.cell.kind, a.cell.row, a.cell.col,
                               std::is_same_v<T, cell::SetCellNull> ? std::string(base::NULL_MARK) : std::string());
                place(a.cell);
                focus();
            } else if constexpr (std::is_same_v<T, cell::SetCellDefault>) {
                commit_cell_edit(s, r);
                // The indices are checked because the row may no longer be among the inserted
                // ones. Resetting the optional leaves the cell unset, which is neither NULL nor an
                // empty string. This bypasses set_cell_value, so the edit counter is raised by
                // hand.
                if (a.cell.kind == RowKind::Inserted && a.cell.row < s.pending.inserted.size() &&
                    a.cell.col < s.pending.inserted[a.cell.row].size()) {
                    s.pending.inserted[a.cell.row][a.cell.col].reset();
                    ++s.edit_counter;
                }
                place(a.cell);
                focus();
            } else if constexpr (std::is_same_v<T, cell::AddRow>) {
                add_inserted_row(s, r);
                f.ui.repaint();
            } else if constexpr (std::is_same_v<T, cell::ToggleDeleteRow>) {
                commit_cell_edit(s, r);
                delete_grid_row(s, a.row);
                focus();
            } else if constexpr (std::is_same_v<T, cell::FollowForeignKey>) {
                commit_cell_edit(s, r);
                // The cursor moves to the followed cell first, so it marks where the jump started.
                place(a.cell);
                focus();
                f.action = action::FollowForeignKey{a.cell, a.open_in_tab};
            } else if constexpr (std::is_same_v<T, cell::OpenReferencing>) {
                commit_cell_edit(s, r);
                f.action = action::OpenReferencing{a.row, a.index};
            }
        },
        cell_action);
}

}  // namespace

// Runs one frame of the grid and returns what the caller has to act on. A missing result or one
// without columns draws nothing. The cursor at the start is remembered so that a move can be
// reported at the end, whether it came from keys, clicks or a drag.
GridAction show_grid(widgets::Ui& ui, widgets::WidgetId id, GridState& state, const GridInput& input) {
    if (input.result == nullptr || input.result->columns.empty()) return action::None{};
    const QueryResult& result = *input.result;
    Frame f{ui, id.with("focus"), id.with("edit"), state, input, result};
    const CellPos start_cursor = state.cursor;
    const std::size_t ncols = result.columns.size();
    // A large result is ordered a slice per frame, so a frame never waits for all of it.
    const auto budget = order_budget(result);
    bool ordered = sort_grid_rows(state, result, input.result_generation, budget);
    // The result may have changed since the last frame, so cursor and selection are brought into
    // range before the key handlers use them.
    clamp_grid_state(state, result.rows.size(), ncols);
    // A grid that has just become read-only closes an editor left open, keeping its text as a
    // pending edit.
    if (!input.editable) commit_cell_edit(state, result);

    widgets::Focus& focus = ui.focus();
    if (focus.requested(f.focus_id)) focus.claim(f.focus_id);
    const bool focused = focus.has(f.focus_id);
    // Keeps Tab and the arrow keys in the grid, where they move the cursor, instead of letting
    // them move the focus between widgets.
    if (focused) focus.lock(f.focus_id, {.tab = true, .arrows = true});
    // Tab in the cell editor moves to the next cell (ours), not to the next text field (ImGui's).
    focus.lock(edit_id(f), {.tab = true, .arrows = false});
    if (!state.editing.none()) {
        editing_keys(f);
    } else if (focused) {
        navigation_keys(f);
    }
    // The keyboard's outcome is set aside because apply_cell_action uses the same field; otherwise
    // an old key action could be taken for the result of a click.
    GridAction keyboard_action = f.action;
    f.action = action::None{};

    // The filter belongs to the local order and is hidden when the server orders the rows. The
    // rows are ordered a second time so that text typed in this frame, or keys handled above,
    // already affect what is drawn below.
    if (!input.server_order) {
        const std::string hint = with_icon(0xE266, "Filtrer");
        if (widgets::text_field(ui, id.with("filter"), state.filter, {.hint = hint, .width = 220.0F}).changed) {
            state.order_dirty = true;
        }
        ordered = sort_grid_rows(state, result, input.result_generation, budget);
    }
    // Leaves one line for the status bar: 600 pixels with a 26-pixel bar give the table 574. In a
    // very low panel the table still gets 40.
    const float status_h = ImGui::GetFrameHeightWithSpacing();
    const float height = std::max(40.0F, ImGui::GetContentRegionAvail().y - status_h);
    TableOutput table = show_grid_table(f, height);
    std::optional<CellAction> status_cell_action;
    const std::optional<GridAction> status = show_grid_status(f, status_cell_action);
    // An action from the table wins over a button of the status bar.
    if (status_cell_action && !table.action) table.action = status_cell_action;

    // Later sources replace earlier ones: the keyboard first, then the status bar, a server sort
    // and last a cell action with something for the caller.
    GridAction result_action = keyboard_action;
    if (status) {
        // Text still in the editor has to become a pending change first, or it would be missing
        // from what is submitted.
        if (std::holds_alternative<action::Submit>(*status)) commit_cell_edit(state, result);
        result_action = *status;
    }
    if (table.select_all || table.select_column) {
        commit_cell_edit(state, result);
        if (table.select_column) {
            select_grid_column(state, *table.select_column);
        } else {
            select_all_cells(state);
        }
        request_grid_focus(ui, f.focus_id);
    }
    if (table.sort_clicked) {
        // When the server orders the rows, the click is only reported and the order here stays as
        // it is until the caller acts.
        if (input.server_order) {
            result_action = action::SortRequested{*table.sort_clicked};
        } else {
            header_click(state, *table.sort_clicked);
        }
    }
    if (table.action) {
        apply_cell_action(f, *table.action);
        if (!std::holds_alternative<action::None>(f.action)) result_action = f.action;
        ui.repaint();
    }
    // A drag ends with the button's release; the pointer's cell no longer counts then (keys
    // pressed in the same frame have moved the cursor).
    if (state.drag && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) state.drag.reset();
    if (state.drag) {
        // Nothing happens while the pointer stays on the cursor's cell, so holding the button
        // still does not keep extending the selection.
        if (table.drag_cell && !(*table.drag_cell == state.cursor)) set_cursor_keep_anchor(state, *table.drag_cell);
        if (table.drag_row && !(table.drag_row->kind == state.cursor.kind && table.drag_row->row == state.cursor.row)) {
            select_grid_row(state, *table.drag_row, true);
        }
    }
    // Clicks, keys and Revert may have removed rows since the first clamp, so the state is brought
    // into range again before the next frame reads it.
    clamp_grid_state(state, result.rows.size(), ncols);
    // The time budget ran out before all rows were in order; another frame is needed to go on,
    // even without input.
    if (!ordered) ui.repaint();
    // A cursor move is the weakest outcome and is reported only when there is nothing else to tell
    // the caller.
    if (std::holds_alternative<action::None>(result_action) && !(state.cursor == start_cursor)) {
        result_action = action::CursorMoved{};
    }
    return result_action;
}

}  // namespace ql::gui::grid
