/*
 * Draws the explorer panel anew on each frame: header buttons, filter, drag feedback, then the
 * tree rows that are in view. The rows come from a cached model and mostly hold indexes, which are
 * checked against the application again before a row is drawn. Clicks, menus and drops do not
 * change the application on the spot; they append actions to lists, which are applied once all
 * drawing is done, because until then rows and pointers into the application are in use. A drag
 * keeps its value in the interface memory, and both the rows and the root zone read it from there.
 */
#include "gui/explorer/panel.hpp"

#include "engine/db/engine_label.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/connection.hpp"
#include "gui/explorer/menus.hpp"
#include "gui/explorer/structure.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/dnd.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/overlay.hpp"

#include <fmt/format.h>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

namespace ql::gui::explorer {

namespace cfg = engine::config;
namespace redis = engine::nosql::redis;
using widgets::LabelStyle;

// Finds the half-open range of rows that touch the view, with pitch being a row's height plus its
// spacing. For top 50, bottom 150 and pitch 20 it gives first 2 and end ceil(7.5) + 1 = 9, so rows
// 2 to 8 are drawn.
ExplorerRowRange explorer_row_range(float top, float bottom, float pitch, int count) {
    // Also keeps the divisions below from dividing by zero.
    if (count <= 0 || pitch <= 0.0F) {
        return {};
    }
    int first = static_cast<int>(std::floor(top / pitch));
    int end = static_cast<int>(std::ceil(bottom / pitch)) + 1;
    first = std::max(first, 0);
    // When the list has become shorter than the scroll position, the range slides back with its
    // length kept, so the view is not left blank. With 10 rows, pitch 20 and a view from 150 to
    // 250, the range 7 to 14 becomes 3 to 10.
    if (end > count) {
        const int length = end - first;
        end = count;
        first = std::max(0, end - length);
    }
    // A view wholly above the first row would put the end below zero; this turns it into an empty
    // range, so a caller can loop without a check.
    return {first, std::max(end, first)};
}

// Identifies a row by its content and not by its place in the list. The open state, count and text
// take part, so a row gets another id when it is toggled or its count changes; depth does not. A
// missing count is replaced by the largest value, to differ from a count of 0.
std::uint64_t explorer_row_id(const ExplorerRow& row) {
    return widgets::WidgetId::of("explorer_row", static_cast<std::uint8_t>(row.kind), row.open, row.hidden,
                                 static_cast<std::uint8_t>(row.section), row.connection, row.schema, row.table,
                                 row.index, row.count.value_or(~std::uint64_t{0}), row.text)
        .value();
}

namespace {

std::string with_icon(char32_t icon, std::string_view text) {
    return fmt::format("{} {}", widgets::icons::utf8(icon), text);
}

// The memory slot where the drag state is looked up, and emptied once a drop has been taken.
const widgets::WidgetId kDragId = widgets::WidgetId::of("drag-and-drop");

// The explorer item the pointer is dragging, if any.
const ExplorerDragPayload* held_payload(widgets::Ui& ui) {
    // ImGui only tells that a drag of the right type is under way; the value itself lies in the
    // interface memory. The cast gives null for a drag of some other item and for a state already
    // emptied. The pointer leads into that state and is void once the state is set again.
    const ImGuiPayload* payload = ImGui::GetDragDropPayload();
    if (payload == nullptr || !payload->IsDataType(widgets::kDragPayload)) {
        return nullptr;
    }
    const auto* state = ui.memory().find<widgets::DragState>(kDragId);
    return state != nullptr ? std::any_cast<ExplorerDragPayload>(&state->value()) : nullptr;
}

// What happened to a label in this frame. The second press of a double click reports
// double_clicked, while clicked waits for a release, so a double click brings ordinary clicks with
// it.
struct LabelResponse {
    bool clicked = false;
    bool double_clicked = false;
    bool hovered = false;
};

// How wide a weak small label after a name is, with the spacing before it.
float small_label_width(widgets::Ui& ui, std::string_view text) {
    // Text is measured in the font that is current, so this has to be the font in which the label
    // is drawn later.
    ImGui::PushFont(ui.fonts().font(widgets::TextStyle::Small));
    const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
    ImGui::PopFont();
    return width + ImGui::GetStyle().ItemSpacing.x;
}

// A label that senses clicks (not selectable); a drag that started on it is no click.
// A name longer than the line less `reserve` (what follows it) is cut with "…"; its
// whole text shows on hover unless the row has a hover text of its own.
LabelResponse sensing_label(widgets::Ui& ui, const RowContext& ctx, const char* id, std::string_view text,
                            LabelStyle style = {}, float reserve = 0.0F, bool hover_when_cut = true) {
    // A strong style overrides the requested font. The text has to be measured in the font it is
    // drawn in, or cut and centring would be off.
    const widgets::TextStyle font = style.strong ? widgets::TextStyle::Strong : style.font;
    ImGui::PushFont(ui.fonts().font(font));
    ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    // With 200 available and 60 reserved, a text 180 wide is cut at 140. In a very narrow panel
    // the difference can turn negative, and the lower bound of two font sizes then keeps a piece
    // of the name visible and clickable.
    const float limit = std::max(ImGui::GetContentRegionAvail().x - reserve, ImGui::GetFontSize() * 2.0F);
    ImGui::PopFont();
    const bool cut = size.x > limit;
    if (cut) {
        size.x = limit;
        style.max_width = limit;
    }
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetFrameHeight();
    LabelResponse r;
    // ImGui does not accept a button of zero width, hence the minimum of 1 for an empty text. The
    // right button is sensed too, so a press reported here is not necessarily a left click.
    const bool pressed = ImGui::InvisibleButton(id, ImVec2(std::max(size.x, 1.0F), height),
                                                ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    r.hovered = ImGui::IsItemHovered();
    const float threshold = ImGui::GetIO().MouseDragThreshold;
    // Asks for the left release because the right button also reports a press. ImGui keeps the
    // farthest distance since the press as a square, so the threshold is squared as well: with 6,
    // a pointer that once was 7 away gives 49 against 36 and counts as a drag, even if it came
    // back.
    r.clicked = pressed && ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
                ImGui::GetIO().MouseDragMaxDistanceSqr[0] < threshold * threshold;
    r.double_clicked = r.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
    // Kept because drawing the text can replace ImGui's last item, and the button has to be
    // restored as that item afterwards.
    const ImGuiID item = ImGui::GetItemID();
    // Moves the text down by half of the spare height, so that it sits in the middle of the taller
    // button.
    ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + (height - size.y) / 2.0F));
    widgets::label(ui, text, style);
    // Back onto the button so the caller's hover texts, drags and menus attach to it.
    ImGui::SetCursorScreenPos(ImVec2(pos.x + std::max(size.x, 1.0F), pos.y));
    ImGui::GetCurrentContext()->LastItemData.ID = item;
    ImGui::GetCurrentContext()->LastItemData.Rect = ImRect(pos, ImVec2(pos.x + size.x, pos.y + height));
    ImGui::GetCurrentContext()->LastItemData.StatusFlags |= r.hovered ? ImGuiItemStatusFlags_HoveredRect : 0;
    // Geometry is optional. When given, it receives the centre of each drawn label under its row
    // id, and for cut labels the right edge as well.
    if (ctx.geometry != nullptr) {
        ctx.geometry->labels[ctx.row_id] = ImVec2(pos.x + size.x / 2.0F, pos.y + height / 2.0F);
        if (cut) {
            ctx.geometry->cut_labels[ctx.row_id] = pos.x + size.x;
        }
    }
    if (cut && hover_when_cut) {
        widgets::hover_text(text);
    }
    return r;
}

// Takes the state the row shows now and asks for the opposite. Going by the shown state and not by
// a stored flag makes defaults work: a folder that is open without any flag gets an explicit false
// on its first click.
void toggle(const RowContext& ctx, std::uint64_t id, bool open) {
    ctx.actions->push_back(action::SetNodeFlag{id, !open});
}

// Allowed drops light up; a release there appends the move.
void folder_drop_target(widgets::Ui& ui, const RowContext& ctx, const ImRect& rect, const std::string& target) {
    // Tests the bare rectangle and not an item's hover state, because ImGui holds back hover on
    // other items while the dragged label is the active one. This also lets the whole row width
    // take the drop.
    const ExplorerDragPayload* payload = held_payload(ui);
    if (payload == nullptr || !ImGui::IsMouseHoveringRect(rect.Min, rect.Max)) {
        return;
    }
    bool allowed = true;
    if (payload->kind == ExplorerDragPayload::Kind::Folder) {
        // A folder can go neither below itself nor to the parent it already has. Dragging A/B, the
        // targets A/B/D and A are refused, while Z is allowed.
        allowed = !cfg::is_in_folder(target, payload->value) && target != cfg::parent_folder(payload->value);
    } else {
        allowed = target != folder_path_of_connection(ctx.app->config.connections, payload->value);
    }
    if (!allowed) {
        ui.set_cursor(widgets::Cursor::NotAllowed);
        return;
    }
    const ImU32 sel = ui.style().extra.selection_fill;
    const auto scale = [&](int shift) {
        // Takes one colour channel out, scales it to 30 percent and puts it back in its place: 200
        // becomes 60. Alpha is scaled like the others.
        return static_cast<ImU32>(std::lround(static_cast<float>((sel >> shift) & 0xFF) * 0.3F)) << shift;
    };
    const ImU32 fill = scale(IM_COL32_R_SHIFT) | scale(IM_COL32_G_SHIFT) | scale(IM_COL32_B_SHIFT) | scale(IM_COL32_A_SHIFT);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(rect.Min, rect.Max, fill, 3.0F);
    // The line is 1.5 thick and centred on its path, so moving the path out by half of that keeps
    // the stroke outside the fill.
    dl->AddRect(ImVec2(rect.Min.x - 0.75F, rect.Min.y - 0.75F), ImVec2(rect.Max.x + 0.75F, rect.Max.y + 0.75F),
                ui.style().extra.selection_stroke, 3.0F, 0, 1.5F);
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
        // Copied first, because the payload pointer leads into the state that the next line
        // empties.
        ExplorerDragPayload taken = *payload;
        // Ends the drag on the panel's side. A drop target drawn later in the same frame then
        // finds no payload, so one release cannot move the item twice.
        ui.memory().get<widgets::DragState>(kDragId, ui.pass()).set(std::any{}, "");
        ctx.actions->push_back(action::DropIntoFolder{target, std::move(taken)});
    }
}

// Draws the entries into the popup or submenu that the caller has opened. A chosen entry appends a
// copy of its action, and an entry without an action does nothing. The connection name is needed
// just for the move submenu, which calls this function again with the folder choices.
void draw_menu(const RowContext& ctx, const std::vector<MenuEntry>& entries, const std::string& connection = {}) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MenuEntry& e = entries[i];
        // Entries may share the same text; the position keeps their ImGui ids apart.
        ImGui::PushID(static_cast<int>(i));
        switch (e.kind) {
            case MenuEntry::Kind::Separator:
                widgets::separator(6.0F);
                break;
            case MenuEntry::Kind::Check: {
                // ImGui flips this local copy. The real setting changes only through the action,
                // and the next frame reads it back.
                bool ticked = e.checked;
                if (ImGui::Checkbox(e.text.c_str(), &ticked) && e.action) {
                    ctx.actions->push_back(*e.action);
                    // A checkbox leaves its popup open, unlike a menu item, which closes it by
                    // itself.
                    ImGui::CloseCurrentPopup();
                }
                break;
            }
            case MenuEntry::Kind::MoveSubmenu:
                if (ImGui::BeginMenu(e.text.c_str())) {
                    const std::string current = folder_path_of_connection(ctx.app->config.connections, connection);
                    // Reads the row model through the context, so a menu with this entry needs a
                    // context whose rows are set. The full folder list is used here, not the list
                    // behind the drawn rows.
                    draw_menu(ctx, folder_picker(connection, current, ctx.rows->all_folder_paths));
                    ImGui::EndMenu();
                }
                break;
            case MenuEntry::Kind::Item:
                if (e.red) {
                    ImGui::PushStyleColor(ImGuiCol_Text, widgets::kErrorText);
                }
                if (ImGui::MenuItem(e.text.c_str(), nullptr, false, e.enabled) && e.action) {
                    ctx.actions->push_back(*e.action);
                }
                if (e.red) {
                    ImGui::PopStyleColor();
                }
                if (!e.hover.empty()) {
                    widgets::hover_text(e.hover);
                }
                break;
        }
        ImGui::PopID();
    }
}

}  // namespace

// For "\n\r\nERROR: x \r\nDETAIL" the first two lines are blank and skipped, the third loses its
// trailing space and carriage return, and the result is "ERROR: x …". Leading spaces of the chosen
// line are kept.
std::string error_headline(std::string_view text) {
    // Server texts can start with or hold blank lines: the line shown is the first that
    // says something, with " …" when more follows.
    std::string_view rest = text;
    std::string_view line;
    while (!rest.empty()) {
        const auto cut = rest.find('\n');
        line = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) break;
        // Without this reset, a text made of blank lines would return its last blank line instead
        // of nothing.
        line = {};
    }
    std::string first(line);
    while (!first.empty() && (first.back() == '\r' || first.back() == ' ' || first.back() == '\t')) first.pop_back();
    // Blank lines at the end do not count as more text, so a message that just ends in a newline
    // gets no ellipsis.
    if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) first += " …";
    return first;
}

namespace {

// A red first line of a failure text, the whole text on hover.
void error_text_label(widgets::Ui& ui, const std::string& text) {
    const std::string first = error_headline(text);
    widgets::label(ui, first,
                   LabelStyle{.font = widgets::TextStyle::Small,
                              .colour = widgets::kErrorText,
                              .max_width = std::max(ImGui::GetContentRegionAvail().x, 1.0F)});
    widgets::hover_text(text);
}

// Uses the same small font that small_label_width measures. If one changes, the other has to
// follow, or the room reserved beside the names will be wrong.
const LabelStyle kWeakSmall{.font = widgets::TextStyle::Small, .weak = true};

// What a table-like row resolves to; empty when it no longer matches the application.
struct TableRef {
    // These pointers lead into the application's own maps and vectors. They hold for the drawing
    // of one row, which works because actions are applied after all rows are drawn.
    const ConnectionConfig* config = nullptr;
    const app::OpenConnection* open = nullptr;
    const std::string* schema = nullptr;
    // Stays null when the row was resolved without asking for a table.
    const std::string* table = nullptr;
};

// Checks each index of the row before using it, going from the configured connection by name to
// the open one, then to the schema and, if asked, to the table. The result is empty as soon as one
// step fails, for instance when the connection is no longer open.
std::optional<TableRef> resolve_table_row(const RowContext& ctx, const ExplorerRow& row, bool need_table) {
    const auto& connections = ctx.app->config.connections;
    if (row.connection >= connections.size()) {
        return std::nullopt;
    }
    TableRef ref;
    ref.config = &connections[row.connection];
    auto it = ctx.app->connections.find(ref.config->name);
    if (it == ctx.app->connections.end() || row.schema >= it->second.tables.size()) {
        return std::nullopt;
    }
    ref.open = &it->second;
    ref.schema = &it->second.tables[row.schema].name;
    if (need_table) {
        if (row.table >= it->second.tables[row.schema].tables.size()) {
            return std::nullopt;
        }
        ref.table = &it->second.tables[row.schema].tables[row.table];
    }
    return ref;
}

// Needs a reference that was resolved with its table. Null covers both details that are not there
// yet and a load that failed; the error row looks up the failure itself.
const engine::db::TableStructure* loaded_details(const TableRef& ref) {
    auto it = ref.open->table_details.find(qualified_table_name(*ref.open, *ref.schema, *ref.table));
    if (it == ref.open->table_details.end() || !it->second) {
        return nullptr;
    }
    return &*it->second;
}

char32_t redis_type_icon(const redis::RedisType& type) {
    using K = redis::RedisType::Kind;
    switch (type.kind) {
        case K::String:
            return 0xE48A;
        case K::List:
            return 0xE2F6;
        case K::Set:
            return 0xE192;
        case K::ZSet:
            return 0xED62;
        case K::Hash:
            return 0xE2A2;
        case K::Stream:
            return 0xE6DE;
        // Leaves the switch for the general icon at the end, which a kind without a case of its
        // own would get as well.
        case K::Other:
            break;
    }
    return 0xE596;
}

void same_line() {
    ImGui::SameLine();
}

}  // namespace

// Draws one row, one frame high, at the cursor. The caller has already pushed the row's id, which
// is why each row can use the same item names "name" and "menu". A row whose indexes no longer fit
// the application returns early and shows no content beyond its indent lines.
void show_explorer_rows(widgets::Ui& ui, const RowContext& ctx, const ExplorerRow& row) {
    const float indent = ImGui::GetStyle().IndentSpacing;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetFrameHeight();
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0F);
    // Covers the full width of the row, indent included, and serves as the drop area for folders
    // and connections.
    const ImRect area(start, ImVec2(start.x + width, start.y + height));
    if (row.depth > 0) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImU32 stroke = ImGui::GetColorU32(ImGuiCol_Border);
        for (int i = 0; i < row.depth; ++i) {
            // One guide line for each level, in the middle of its indent step. Rounding down and
            // adding one half puts the line on a pixel centre, so it stays sharp.
            const float x = std::floor(start.x + (static_cast<float>(i) + 0.5F) * indent) + 0.5F;
            // Runs on through the gap below the row, so that the lines of neighbouring rows join
            // into one.
            dl->AddLine(ImVec2(x, start.y), ImVec2(x, start.y + height + ImGui::GetStyle().ItemSpacing.y), stroke);
        }
        // Reserves the indent, rounded to 1/32 of a pixel: a depth of 2 with steps of 16.67 gives
        // 33.34, which becomes 33.34375.
        ImGui::Dummy(ImVec2(std::round(static_cast<float>(row.depth) * indent * 32.0F) / 32.0F, height));
        same_line();
    }
    app::App& app = *ctx.app;
    const auto& connections = app.config.connections;
    switch (row.kind) {
        case RowKind::Folder: {
            if (row.index >= ctx.rows->folder_paths.size()) {
                return;
            }
            const std::string& path = ctx.rows->folder_paths[row.index];
            const bool arrow = explorer_section_toggle(ui, row.open);
            same_line();
            // Made before the name is drawn, because the name has to leave room for it.
            const std::string count = fmt::format("{}", row.count.value_or(0));
            const auto label = sensing_label(
                ui, ctx, "name",
                with_icon(row.open ? widgets::icons::kFolderOpen : widgets::icons::kFolderClosed,
                          cfg::folder_leaf_name(path)),
                {}, small_label_width(ui, count), false);
            // This row has a hover text of its own, so the label was told not to show one when it
            // is cut. Hover text, drag source and context menu attach to ImGui's last item and
            // have to come before the count is drawn.
            widgets::hover_text(folder_hover_text(path));
            widgets::drag_source(ui, ExplorerDragPayload{ExplorerDragPayload::Kind::Folder, path}, "");
            if (ImGui::BeginPopupContextItem("menu")) {
                draw_menu(ctx, folder_menu(path));
                ImGui::EndPopup();
            }
            same_line();
            widgets::label(ui, count, kWeakSmall);
            if (arrow || label.clicked) {
                toggle(ctx, folder_node_id(path), row.open);
            }
            folder_drop_target(ui, ctx, area, path);
            break;
        }
        case RowKind::Connection: {
            if (row.connection >= connections.size()) {
                return;
            }
            const ConnectionConfig& c = connections[row.connection];
            const auto open_it = app.connections.find(c.name);
            const app::OpenConnection* open = open_it == app.connections.end() ? nullptr : &open_it->second;
            const bool connecting = app.connecting.contains(c.name);
            const bool arrow = explorer_section_toggle(ui, row.open);
            same_line();
            widgets::colour_dot(c.color ? widgets::rgb((*c.color)[0], (*c.color)[1], (*c.color)[2])
                                        : widgets::kNoColourGrey);
            same_line();
            const std::string_view engine = engine::db::engine_label(c);
            // The spinner's room is one text line plus the spacing before it, reserved so that a
            // long name does not push it out of the panel.
            const float spinner = connecting ? ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.x : 0.0F;
            const auto label = sensing_label(ui, ctx, "name", c.name, LabelStyle{.strong = true},
                                             small_label_width(ui, engine) + spinner);
            widgets::drag_source(ui, ExplorerDragPayload{ExplorerDragPayload::Kind::Connection, c.name}, "");
            if (ImGui::BeginPopupContextItem("menu")) {
                draw_menu(ctx, connection_menu(c, open != nullptr, connecting, ctx.show_hidden(c.name)), c.name);
                ImGui::EndPopup();
            }
            same_line();
            widgets::label(ui, engine, kWeakSmall);
            if (connecting) {
                same_line();
                widgets::spinner(ui);
            }
            if (arrow || label.clicked) {
                toggle(ctx, connection_node_id(c.name), row.open);
                // Opening a connection that is not there yet also starts it. The flag goes first,
                // so the row can open as soon as connecting begins. After a failure the row shows
                // as closed even with its flag set, so another click asks for a new attempt.
                if (!row.open && open == nullptr && !connecting) {
                    ctx.actions->push_back(action::Connect{c.name});
                }
            }
            // A connection inside a folder takes drops on behalf of that folder. One at the root
            // takes none; the zone over the header serves the root.
            if (const auto folder = folder_path_of_connection(connections, c.name); !folder.empty()) {
                folder_drop_target(ui, ctx, area, folder);
            }
            break;
        }
        case RowKind::Placeholder:
            widgets::label(ui, row.text, LabelStyle{.weak = true});
            break;
        case RowKind::ConnectionError: {
            if (row.connection >= connections.size()) {
                return;
            }
            // The error may have gone since the rows were built, so it is looked up again and the
            // row stays blank without it.
            if (auto it = app.connection_errors.find(connections[row.connection].name);
                it != app.connection_errors.end()) {
                error_text_label(ui, it->second);
            }
            break;
        }
        case RowKind::Schema: {
            const auto ref = resolve_table_row(ctx, row, false);
            if (!ref) {
                return;
            }
            const std::string& n = ref->config->name;
            const std::string& s = *ref->schema;
            // The code below treats group 1 as MongoDB and group 2 as Redis.
            const int group = engine_group(ref->config->db_type);
            const bool arrow = explorer_section_toggle(ui, row.open);
            same_line();
            LabelStyle style;
            if (row.hidden) {
                style.weak = true;
                style.font = widgets::TextStyle::Italic;
            }
            // For Redis the label comes from the key totals or the loaded keys and can be empty or
            // start with "+". Other engines show the row's own number of tables.
            const std::string count =
                group == 2 ? redis_count_label(*ref->open, s) : fmt::format("{}", row.count.value_or(0));
            // Room for the button that shows the schema again: its text, the padding on both sides
            // and the spacing before it. Hidden schemas alone have that button.
            const float unhide = row.hidden ? ImGui::CalcTextSize("Réafficher").x +
                                                  ImGui::GetStyle().FramePadding.x * 2.0F +
                                                  ImGui::GetStyle().ItemSpacing.x
                                            : 0.0F;
            const auto label = sensing_label(ui, ctx, "name", with_icon(0xE1DE, s), style,
                                             small_label_width(ui, count) + unhide);
            if (ImGui::BeginPopupContextItem("menu")) {
                draw_menu(ctx, database_menu(n, s, group, row.hidden));
                ImGui::EndPopup();
            }
            same_line();
            widgets::label(ui, count, kWeakSmall);
            if (row.hidden) {
                same_line();
                if (ImGui::SmallButton("Réafficher")) {
                    ctx.actions->push_back(action::SetSchemaHidden{n, s, false});
                }
                widgets::hover_text("Ce schéma est masqué");
            }
            if (arrow || label.clicked) {
                toggle(ctx, schema_node_id(n, s), row.open);
            }
            break;
        }
        case RowKind::Table: {
            const auto ref = resolve_table_row(ctx, row, true);
            if (!ref) {
                return;
            }
            const std::string& n = ref->config->name;
            const bool mongo = engine_group(ref->config->db_type) == 1;
            // Here only the arrow opens the row. A single click on the name does nothing, since a
            // double click opens the table and its clicks would otherwise toggle the row along the
            // way.
            if (explorer_section_toggle(ui, row.open)) {
                toggle(ctx, table_node_id(n, *ref->schema, *ref->table), row.open);
            }
            same_line();
            const auto label = sensing_label(ui, ctx, "name", with_icon(mongo ? 0xE710 : 0xE476, *ref->table));
            // The name in the form used as key for the table's details; the plain table name is
            // handed on beside it.
            const std::string q = qualified_table_name(*ref->open, *ref->schema, *ref->table);
            if (label.double_clicked) {
                if (mongo) {
                    ctx.actions->push_back(action::OpenDocuments{n, *ref->schema, *ref->table, false});
                } else {
                    ctx.actions->push_back(action::OpenTable{n, q, *ref->table});
                }
            }
            if (ImGui::BeginPopupContextItem("menu")) {
                if (mongo) {
                    draw_menu(ctx, collection_menu(n, *ref->schema, *ref->table));
                } else {
                    draw_menu(ctx, table_menu(n, *ref->schema, *ref->table, q));
                }
                ImGui::EndPopup();
            }
            break;
        }
        case RowKind::Loading:
            widgets::spinner(ui);
            same_line();
            widgets::label(ui, "Chargement…", LabelStyle{.weak = true});
            break;
        case RowKind::TableDetailsError: {
            const auto ref = resolve_table_row(ctx, row, true);
            if (!ref) {
                return;
            }
            auto it = ref->open->table_details.find(qualified_table_name(*ref->open, *ref->schema, *ref->table));
            // A load that failed keeps its entry, holding an error in place of the details. If a
            // later load has replaced it, nothing is drawn.
            if (it != ref->open->table_details.end() && !it->second) {
                error_text_label(ui, it->second.error());
            }
            break;
        }
        case RowKind::Section: {
            const auto ref = resolve_table_row(ctx, row, true);
            if (!ref) {
                return;
            }
            const bool mongo = engine_group(ref->config->db_type) == 1;
            const char* title = row.section == ExplorerSection::Columns ? (mongo ? "Champs (échantillon)" : "Colonnes")
                                : row.section == ExplorerSection::Keys ? "Clés"
                                                                       : "Index";
            const char32_t icon = row.section == ExplorerSection::Columns ? 0xE546
                                  : row.section == ExplorerSection::Keys  ? 0xE2D6
                                                                          : 0xE2F2;
            const bool arrow = explorer_section_toggle(ui, row.open);
            same_line();
            const auto label = sensing_label(
                ui, ctx, "name", fmt::format("{} {} ({})", widgets::icons::utf8(icon), title, row.count.value_or(0)));
            if (arrow || label.clicked) {
                toggle(ctx, section_node_id(ref->config->name, *ref->schema, *ref->table, row.section), row.open);
            }
            break;
        }
        case RowKind::SectionItem: {
            const auto ref = resolve_table_row(ctx, row, true);
            if (!ref) {
                return;
            }
            // The row holds just a section and an index; the column, key or index itself is read
            // from the loaded details at drawing time.
            if (const auto* details = loaded_details(*ref)) {
                show_explorer_structure_row(ui, *details, row.section, row.index,
                                            engine_group(ref->config->db_type) == 1);
            }
            break;
        }
        case RowKind::SectionUnavailable: {
            const auto ref = resolve_table_row(ctx, row, true);
            if (!ref) {
                return;
            }
            const auto* details = loaded_details(*ref);
            if (details == nullptr) {
                return;
            }
            // Columns have no failure reason of their own here: a failed column load makes the
            // whole table show its error row instead.
            const auto& reason = row.section == ExplorerSection::Keys ? details->foreign_keys_error
                                 : row.section == ExplorerSection::Indexes ? details->indexes_error
                                                                           : std::optional<std::string>{};
            if (reason) {
                widgets::label(ui, "Non disponible sur ce serveur", kWeakSmall);
                widgets::hover_text(*reason);
            }
            break;
        }
        case RowKind::KeyGroup:
        case RowKind::Key:
        case RowKind::KeysError:
        case RowKind::KeysTruncated: {
            // These kinds share the way down to the key tree: resolve the schema, read the
            // database number from its name, find the tree. A miss at any step leaves the row
            // without content.
            const auto ref = resolve_table_row(ctx, row, false);
            if (!ref) {
                return;
            }
            const std::string& n = ref->config->name;
            const auto db = redis::parse_db_index(*ref->schema);
            if (!db) {
                return;
            }
            const auto tree = ref->open->key_trees.find(*db);
            if (tree == ref->open->key_trees.end()) {
                return;
            }
            // Handled before the check below, because this row needs a tree that holds an error,
            // while the other kinds need one that holds keys.
            if (row.kind == RowKind::KeysError) {
                if (!tree->second) {
                    error_text_label(ui, tree->second.error());
                }
                return;
            }
            if (!tree->second) {
                return;
            }
            if (row.kind == RowKind::KeysTruncated) {
                const auto label = sensing_label(ui, ctx, "name",
                                                 fmt::format("… {} premières clés : utiliser l'onglet Clés", 5000),
                                                 kWeakSmall, 0.0F, false);
                widgets::hover_text("Parcourir toutes les clés (SCAN, motif, type)");
                if (label.clicked) {
                    // No key is given, so the keys tab opens for the database as a whole; a double
                    // click on a key row further down passes its key.
                    ctx.actions->push_back(action::OpenKeys{n, *db, std::nullopt});
                }
                return;
            }
            if (row.index >= ctx.rows->key_nodes.size()) {
                return;
            }
            // The node comes from the row model and carries the name part, the prefix and the
            // count. For a key it also holds the index of the full entry in the loaded tree, which
            // is checked before use.
            const KeyNode& node = ctx.rows->key_nodes[row.index];
            if (row.kind == RowKind::KeyGroup) {
                const bool arrow = explorer_section_toggle(ui, row.open);
                same_line();
                const std::string count = fmt::format("{}", node.key_count);
                const auto label = sensing_label(
                    ui, ctx, "name",
                    with_icon(row.open ? widgets::icons::kFolderOpen : widgets::icons::kFolderClosed, node.name), {},
                    small_label_width(ui, count), false);
                widgets::hover_text(node.prefix);
                same_line();
                widgets::label(ui, count, kWeakSmall);
                if (arrow || label.clicked) {
                    // Uses the full prefix and not the shown name, since groups with the same name
                    // can exist under different parents.
                    toggle(ctx, key_group_node_id(n, *ref->schema, node.prefix), row.open);
                }
                return;
            }
            const auto& keys = tree->second->keys;
            if (node.key_index >= keys.size()) {
                return;
            }
            const auto& key = keys[node.key_index];
            // A key without an expiry gets an empty text, and neither room nor a label for it.
            const std::string ttl =
                key.ttl ? fmt::format("{} {} s", widgets::icons::utf8(0xE492), *key.ttl) : std::string();
            const auto label = sensing_label(ui, ctx, "name", with_icon(redis_type_icon(key.key_type), node.name), {},
                                             key.ttl ? small_label_width(ui, ttl) : 0.0F, false);
            // Key names are raw bytes and need a readable form for the screen. The actions take
            // the original bytes, because the readable form need not lead back to the same key.
            const std::string display = redis::display_bytes(key.key);
            widgets::hover_text(fmt::format("{} · {}", display, redis::redis_type_name(key.key_type)));
            if (label.double_clicked) {
                ctx.actions->push_back(action::OpenKeys{n, *db, key.key});
            }
            if (ImGui::BeginPopupContextItem("menu")) {
                draw_menu(ctx, key_menu(n, *db, key.key, display, key.ttl));
                ImGui::EndPopup();
            }
            if (key.ttl) {
                same_line();
                widgets::label(ui, ttl, kWeakSmall);
            }
            break;
        }
    }
}

// Draws the panel from top to bottom and applies the collected actions last. The cached rows are
// updated after the filter field has been drawn, so text typed in this frame already shapes the
// rows below it.
void show_explorer_panel(widgets::Ui& ui, app::App& app, ExplorerState& state, const ExplorerEnv& env,
                         PanelGeometry* geometry) {
    drain_forgotten_sign_ins(app, state);
    // Each part of the panel fills its own list. Applying an action at once could change the
    // connections that the row model and the references in the drawing code still point to.
    ExplorerActions header_actions;
    ExplorerActions zone_actions;
    ExplorerActions load_actions;
    ExplorerActions row_actions;
    // Gives the centre of ImGui's last item, so it has to be called right after the item it
    // measures.
    const auto centre = [] {
        const ImVec2 lo = ImGui::GetItemRectMin();
        const ImVec2 hi = ImGui::GetItemRectMax();
        return ImVec2((lo.x + hi.x) / 2.0F, (lo.y + hi.y) / 2.0F);
    };
    // Cleared on each frame, so a row that has scrolled out of view leaves no stale position
    // behind.
    if (geometry != nullptr) {
        geometry->labels.clear();
        geometry->cut_labels.clear();
        geometry->root_zone_shown = false;
    }

    // 1. Header.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float panel_width = ImGui::GetContentRegionAvail().x;
    widgets::label(ui, "Explorateur", LabelStyle{.strong = true});
    {
        const float button = ImGui::GetFrameHeight() + ImGui::GetStyle().FramePadding.x;
        const float right = ImGui::GetWindowContentRegionMax().x;
        // The buttons are placed from the right edge leftwards. With the edge at 300, a button
        // width of 30 and a spacing of 8, they start at 270, 232 and 194.
        ImGui::SameLine(right - button);
        if (widgets::icon_button(0xE3D4, "Nouvelle connexion")) {
            header_actions.push_back(action::NewConnection{""});
        }
        if (geometry != nullptr) {
            geometry->new_connection = centre();
        }
        ImGui::SameLine(right - button * 2.0F - ImGui::GetStyle().ItemSpacing.x);
        if (widgets::icon_button(0xE258, "Nouveau dossier")) {
            header_actions.push_back(action::NewFolder{""});
        }
        if (geometry != nullptr) {
            geometry->new_folder = centre();
        }
        ImGui::SameLine(right - button * 3.0F - ImGui::GetStyle().ItemSpacing.x * 2.0F);
        ImGui::BeginDisabled(app.connections.empty());
        if (widgets::icon_button(0xE036, "Rafraîchir les connexions ouvertes")) {
            header_actions.push_back(action::RefreshOpenConnections{});
        }
        ImGui::EndDisabled();
        if (geometry != nullptr) {
            geometry->refresh = centre();
        }
    }

    // 2. Filter.
    const std::string hint = with_icon(0xE30C, "Filtrer les tables");
    // Through the window's focus, so a console editor that had the keys gives them up.
    (void)widgets::text_field(ui, widgets::WidgetId::of("explorer_filter"), state.filter,
                              widgets::TextFieldOptions{.hint = hint.c_str(), .width = -1.0F});
    if (geometry != nullptr) {
        geometry->filter = centre();
    }
    // Taken while the filter field is still the last item. The root drop zone reaches from the top
    // of the panel down to this edge.
    const ImVec2 header_bottom(top.x + panel_width, ImGui::GetItemRectMax().y);

    // 3. Drag label and 4. root drop zone.
    RowContext zone_ctx{&app, state.cache.rows ? &*state.cache.rows : nullptr, &zone_actions};
    // The rows in the zone's context are those of the previous update, or null before the first
    // one, in which case no zone is shown. The label follows the pointer with an offset, so that
    // it does not lie under it.
    if (const ExplorerDragPayload* payload = held_payload(ui)) {
        ui.set_cursor(widgets::Cursor::Grab);
        const bool folder = payload->kind == ExplorerDragPayload::Kind::Folder;
        const std::string text = folder ? with_icon(widgets::icons::kFolderClosed, cfg::folder_leaf_name(payload->value))
                                        : with_icon(0xE1DE, payload->value);
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        widgets::floating(widgets::WidgetId::of("explorer_drag_label"), ImVec2(mouse.x + 12.0F, mouse.y + 12.0F),
                          [&] { widgets::label(ui, text); });
        // An item already at the root has nowhere to go there, so the header stays visible and no
        // zone covers it.
        const bool at_root = folder ? cfg::parent_folder(payload->value).empty()
                                    : folder_path_of_connection(app.config.connections, payload->value).empty();
        if (!at_root && zone_ctx.rows != nullptr) {
            const ImRect zone(top, header_bottom);
            ImDrawList* dl = ImGui::GetWindowDrawList();
            // Opaque first, so the header and the filter do not show through.
            ImVec4 base = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
            base.w = 1.0F;
            dl->AddRectFilled(zone.Min, zone.Max, ImGui::ColorConvertFloat4ToU32(base), 4.0F);
            dl->AddRectFilled(zone.Min, zone.Max, ImGui::GetColorU32(ImGuiCol_FrameBgHovered), 4.0F);
            dl->AddRect(zone.Min, zone.Max, ImGui::GetColorU32(ImGuiCol_Border), 4.0F);
            const std::string zone_text = with_icon(0xE066, "Déposer ici pour ranger à la racine");
            const ImVec2 size = ImGui::CalcTextSize(zone_text.c_str());
            dl->AddText(ImVec2((zone.Min.x + zone.Max.x - size.x) / 2.0F, (zone.Min.y + zone.Max.y - size.y) / 2.0F),
                        ImGui::GetColorU32(ImGuiCol_Text), zone_text.c_str());
            // The empty path stands for the root.
            folder_drop_target(ui, zone_ctx, zone, "");
            if (geometry != nullptr) {
                geometry->root_zone_shown = true;
                geometry->root_zone = ImVec2((zone.Min.x + zone.Max.x) / 2.0F, (zone.Min.y + zone.Max.y) / 2.0F);
            }
        }
    }

    // 5. Separator; 6. empty state.
    widgets::separator(6.0F);
    if (app.config.connections.empty()) {
        // Wrapped: the panel is narrower than the line at its default width.
        ImGui::PushStyleColor(ImGuiCol_Text, ui.style().extra.weak_text);
        ImGui::TextWrapped("%s", "Aucune connexion. Cliquez sur + pour en ajouter une.");
        ImGui::PopStyleColor();
    }

    // 7. Rows and their load requests.
    const ExplorerRows& rows = state.cache.update(explorer_inputs(app, state));
    // The rows may come from the cache and be older than the application, so each request is
    // checked again for an open connection and for a load that is done or running. A failed load
    // keeps its entry too, so it is not requested again on every frame.
    for (const auto& [index, qualified] : rows.detail_requests) {
        if (index >= app.config.connections.size()) {
            continue;
        }
        const auto& name = app.config.connections[index].name;
        auto it = app.connections.find(name);
        if (it != app.connections.end() && !it->second.table_details.contains(qualified) &&
            !it->second.details_loading.contains(qualified)) {
            load_actions.push_back(action::LoadTableDetails{name, qualified});
        }
    }
    for (const auto& [index, db] : rows.key_tree_requests) {
        if (index >= app.config.connections.size()) {
            continue;
        }
        const auto& name = app.config.connections[index].name;
        auto it = app.connections.find(name);
        // The same rule as for table details: a tree that failed to load counts as present and is
        // not fetched again from here.
        if (it != app.connections.end() && !it->second.key_trees.contains(db) && !it->second.keys_loading.contains(db)) {
            load_actions.push_back(action::LoadKeys{name, db});
        }
    }

    // 8. Virtual scroll.
    RowContext ctx{&app, &rows, &row_actions};
    ctx.geometry = geometry;
    ctx.flags = &state.flags;
    ImGui::BeginChild("explorer_rows", ImVec2(0, 0), false);
    const float row_height = ImGui::GetFrameHeight();
    // The distance from one row's top to the next. The visible range, the row positions and the
    // content height all rest on it, so the rows have to keep one common height.
    const float pitch = row_height + ImGui::GetStyle().ItemSpacing.y;
    const int count = static_cast<int>(rows.rows.size());
    // The last row has no gap below it: 10 rows of 20 with a spacing of 4 take 240 - 4 = 236. The
    // lower bound covers an empty list, which would otherwise come out negative.
    const float content = std::max(0.0F, pitch * static_cast<float>(count) - ImGui::GetStyle().ItemSpacing.y);
    const float scroll = ImGui::GetScrollY();
    const float view = ImGui::GetWindowHeight();
    const auto range = explorer_row_range(scroll, scroll + view, pitch, count);
    const ImVec2 origin = ImGui::GetCursorPos();
    for (int i = range.first; i < range.end; ++i) {
        const ExplorerRow& row = rows.rows[static_cast<std::size_t>(i)];
        // Each row is placed by its number and not after the one before, so rows out of view need
        // no layout at all.
        ImGui::SetCursorPos(ImVec2(origin.x, origin.y + pitch * static_cast<float>(i)));
        ctx.row_id = explorer_row_id(row);
        // Replaces the id stack instead of adding to it. ImGui ids have 32 bits, so the upper half
        // of the row id is dropped here, while the geometry maps use the full value.
        ImGui::PushOverrideID(static_cast<ImGuiID>(ctx.row_id));
        ImGui::BeginGroup();
        show_explorer_rows(ui, ctx, row);
        ImGui::EndGroup();
        ImGui::PopID();
    }
    // Moves to the end of the whole list and places an item of no height there. ImGui takes the
    // scroll range from it, although most rows of a long list were not drawn.
    ImGui::SetCursorPos(ImVec2(origin.x, origin.y + content));
    ImGui::Dummy(ImVec2(1.0F, 0.0F));

    // 10. Drag scrolling near the edges, also without pointer movement.
    if (held_payload(ui) != nullptr) {
        const ImGuiWindow* window = ImGui::GetCurrentWindowRead();
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        if (window->InnerRect.Contains(mouse)) {
            float direction = 0.0F;
            // The scrolling edges are one row high at the top and the bottom of the view.
            if (mouse.y < window->InnerRect.Min.y + row_height) {
                direction = -1.0F;
            } else if (mouse.y > window->InnerRect.Max.y - row_height) {
                direction = 1.0F;
            }
            if (direction != 0.0F) {
                // A long pause between frames would make the list jump. The cap of 0.1 s limits
                // one step to 60 pixels at a speed of 600 per second; a frame of 0.016 s moves it
                // by 9.6.
                const float dt = std::min(ImGui::GetIO().DeltaTime, 0.1F);
                ImGui::SetScrollY(std::clamp(scroll + direction * 600.0F * dt, 0.0F, ImGui::GetScrollMaxY()));
                // Asks for another frame, since a pointer that is held still brings no events to
                // keep the scrolling going.
                ui.repaint();
            }
        }
    }
    if (geometry != nullptr) {
        geometry->scroll = ImGui::GetScrollY();
    }
    ImGui::EndChild();

    // A menu opened by this frame's click draws in the next one; so do the changes below.
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Right) || !header_actions.empty() || !zone_actions.empty() ||
        !row_actions.empty()) {
        ui.repaint();
    }

    // 11. Apply, in order.
    for (auto* list : {&header_actions, &zone_actions, &load_actions, &row_actions}) {
        // Within a list the order of appending is kept, so a node's flag is set before its
        // connection is started. From the first applied action on, the row model and any reference
        // taken from it may be out of date, so nothing after this point should read them.
        for (auto& a : *list) {
            apply_explorer_action(app, state, env, std::move(a));
        }
    }
}

}  // namespace ql::gui::explorer
