/*
 * Draws the middle of the window for one frame and then carries out what the user asked for in it.
 * show_central_panel draws the strip, applies the strip's request, and only then picks the active
 * tab, so the body drawn below already belongs to the tab just chosen. The body depends on the
 * tab's kind: a table tab handles its own requests, while console, keys and documents tabs hand
 * back a request that is applied once drawing is over. Between the two, load_requested_columns
 * empties the lists that the completion of the tab's editors filled. Tabs are followed by id
 * across these calls, since the calls work on the same App that owns the tabs.
 */
#include "gui/tabs/views/central_view.hpp"
#include "gui/tabs/views/connection_colours.hpp"
#include "gui/app/table_data.hpp"
#include "gui/tabs/views/nosql_view.hpp"
#include "gui/tabs/views/table_data_view.hpp"

#include "gui/app/explorer_data.hpp"
#include "gui/editor/completion.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/input.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <array>
#include <imgui.h>
#include <imgui_internal.h>

namespace ql::gui::tabs {

namespace {

// The variant's index picks the icon, so the array must follow the order of TabKind's
// alternatives. Its size comes from the variant: an icon too many does not compile, but a kind
// added without one gets 0.
char32_t kind_icon(const Tab& tab) {
    // terminal-window, files, database, table: one per kind of tab, in the kinds' order
    constexpr std::array<char32_t, std::variant_size_v<TabKind>> icons = {0xEAE8, 0xE710, 0xE1DE, 0xE476};
    return icons[tab.kind.index()];
}

namespace strip {
// The index is a position in app.tabs during the frame that drew the strip, so the request has to
// be applied before the tabs change.
struct Select {
    std::size_t index;
};
struct Close {
    std::size_t index;
};
struct NewConsole {};
}  // namespace strip
using StripRequest = std::variant<strip::Select, strip::Close, strip::NewConsole>;

// Reports a click instead of acting on it, because the loop holds references into app.tabs that
// closing or opening a tab could break. Each click overwrites the request, so one frame yields one
// request at most.
std::optional<StripRequest> show_tab_bar(widgets::Ui& ui, app::App& app) {
    std::optional<StripRequest> request;
    // When the tabs are wider than the panel the strip grows by the scroll bar's height, so
    // that the bar lies under the labels, not over them.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // Both keys live in the storage of the window around the strip, as they are made before
    // BeginChild. That is what carries the overflow flag and the last followed tab from one frame
    // to the next.
    const ImGuiID overflow_key = ImGui::GetID("##tab_strip_overflows");
    const ImGuiID followed_key = ImGui::GetID("##tab_strip_followed");
    const bool overflows = storage->GetBool(overflow_key, false);
    ImGui::BeginChild("##tab_strip",
                      ImVec2(0, ImGui::GetFrameHeightWithSpacing() + 6.0F + (overflows ? ImGui::GetStyle().ScrollbarSize : 0.0F)),
                      false, ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    const auto active_id = app.active < app.tabs.size() ? app.tabs[app.active].id : 0;
    // The strip scrolls to a tab once when it becomes the active one (opened, or chosen by
    // key), and leaves the user's own scrolling alone after.
    const bool follow = static_cast<std::uint64_t>(storage->GetInt(followed_key, 0)) != (active_id & 0x7FFFFFFF);
    const std::string close_hover =
        fmt::format("Fermer ({})", widgets::format_shortcut({widgets::kCtrl, widgets::Key::W}));
    // Every title on the text line of the close buttons, the first one too.
    ImGui::AlignTextToFramePadding();
    for (std::size_t i = 0; i < app.tabs.size(); ++i) {
        const auto& tab = app.tabs[i];
        // The tab's id separates the widgets of two tabs with the same title, which would
        // otherwise share one ImGui identity.
        ImGui::PushID(static_cast<int>(tab.id));
        widgets::StyleScope spacing;
        spacing.spacing({2.0F, ImGui::GetStyle().ItemSpacing.y});
        const float tab_left = ImGui::GetCursorScreenPos().x;
        widgets::colour_dot(connection_colour_by_name(app.config, tab.connection));
        widgets::hover_text(tab.connection);
        ImGui::SameLine();
        // A console also names its connection: two consoles on connections of the same colour
        // are told apart without hovering.
        const std::string label =
            std::holds_alternative<ConsoleState>(tab.kind)
                ? fmt::format("{} {} · {}", widgets::icons::utf8(kind_icon(tab)), tab.title, tab.connection)
                : fmt::format("{} {}", widgets::icons::utf8(kind_icon(tab)), tab.title);
        widgets::note_missing_glyphs(label);
        const ImVec2 size = ImGui::CalcTextSize(label.c_str());
        // The text's width is given because a Selectable of width 0 takes all the remaining room
        // and would push the close button away.
        if (ImGui::Selectable(label.c_str(), i == app.active, 0, ImVec2(size.x, 0))) {
            request = strip::Select{i};
        }
        // A Selectable answers to the left button by default, so the middle click that closes a
        // tab is tested separately.
        if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Middle)) {
            request = strip::Close{i};
        }
        widgets::hover_text(tab.connection);
        ImGui::SameLine();
        if (widgets::icon_button(0xE4F6, close_hover)) {
            request = strip::Close{i};
        }
        if (follow && i == app.active) {
            // Explicit flags: by default the strip would scroll sideways only once it already
            // shows its scroll bar, which a first tab too many does not.
            ImGui::ScrollToRect(ImGui::GetCurrentWindow(),
                                ImRect(ImVec2(tab_left, ImGui::GetItemRectMin().y), ImGui::GetItemRectMax()),
                                ImGuiScrollFlags_KeepVisibleEdgeX | ImGuiScrollFlags_KeepVisibleEdgeY);
            // The storage holds ints, so this write and the comparison above both keep the low 31
            // bits of the id. They must use the same mask, or a larger id would never match and
            // the strip would scroll back on every frame.
            storage->SetInt(followed_key, static_cast<int>(active_id & 0x7FFFFFFF));
        }
        ImGui::SameLine();
        widgets::vseparator();
        ImGui::SameLine();
        ImGui::PopID();
    }
    if (widgets::icon_button(0xE3D4, fmt::format("Nouvelle console ({})",
                                                 widgets::format_shortcut({widgets::kCtrl, widgets::Key::T})))) {
        request = strip::NewConsole{};
    }
    // Read before EndChild, while the strip is still the current window; afterwards it would be
    // the scroll range of the surrounding one.
    const bool overflows_now = ImGui::GetScrollMaxX() > 0.0F;
    ImGui::EndChild();
    if (overflows_now != overflows) {
        storage->SetBool(overflow_key, overflows_now);
        // The strip's height was fixed before its tabs were laid out, so a change of overflow
        // shows in the next frame, which is asked for here.
        ui.repaint();
    }
    (void)ui;
    return request;
}

// Takes the tables (collections) whose columns the completion of the drawn tab's editors
// asked for, and starts loading those the connection has neither loaded nor loading.
void load_requested_columns(app::App& app, TabId id) {
    Tab* drawn = app.find_tab(id);
    if (drawn == nullptr) {
        return;
    }
    std::vector<engine::sql::TableRef> requested;
    const auto take = [&](engine::console::CompletionState& completion) {
        // The exchange leaves the completion's list empty, so a table is asked for once and not
        // again in each frame. The requests are gone even when the connection turns out to be
        // closed.
        for (auto& ref : std::exchange(completion.requested, {})) {
            // Several editors may want the same table: the requests a, b, a become a, b.
            if (std::ranges::find(requested, ref) == requested.end()) {
                requested.push_back(std::move(ref));
            }
        }
    };
    if (auto* console = drawn->console()) {
        take(*console->completion);
    } else if (auto* docs = drawn->documents()) {
        for (auto& completion : docs->find_completion) {
            take(completion);
        }
        take(docs->pipeline_completion);
    }
    const std::string name = drawn->connection;
    for (const auto& ref : requested) {
        // Looked up again for each table, because load_table_structure receives the whole App and
        // the entry found before need not survive it.
        const auto open = app.connections.find(name);
        if (open == app.connections.end()) {
            return;
        }
        const auto& connection = open->second;
        const auto quotes = engine::sql::identifier_quotes(connection.config.db_type);
        auto key = editor::resolve_table_ref(connection.tables, ref, quotes);
        // A reference that matches no known table is dropped, which is common while a name is
        // still being typed.
        if (key && !connection.table_details.contains(*key) && !connection.details_loading.contains(*key)) {
            app::load_table_structure(app, name, *key);
        }
    }
}

}  // namespace

ImU32 connection_colour_by_name(const app::AppConfig& config, std::string_view name) {
    return connection_colour_by_name(config.connections, name);
}

// The trimming comes first, so a trailing newline alone adds no ellipsis: "SELECT 1\n" gives
// "SELECT 1". With "\n SELECT 1\r\nFROM t" the text is cut at the newline, the '\r' left before it
// is removed, and the result is "SELECT 1 …". Blank text gives an empty string.
std::string first_line_ellipsis(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    const auto trimmed = text.substr(first, last - first + 1);
    const auto br = trimmed.find('\n');
    if (br == std::string_view::npos) {
        return std::string(trimmed);
    }
    auto line = trimmed.substr(0, br);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return fmt::format("{} …", line);
}

// With 500 available the upper limit is 380, so 450 becomes 380 and 20 becomes 60. With 100
// available the limit would be -20; the inner max lifts it to 60, since std::clamp needs its low
// bound not to exceed the high one.
float clamp_editor_height(float wanted, float available) {
    return std::clamp(wanted, 60.0F, std::max(available - 120.0F, 60.0F));
}

void show_central_panel(widgets::Ui& ui, app::App& app) {
    if (app.tabs.empty()) {
        const char* hint = "Ouvrez une connexion dans l'explorateur";
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        const ImVec2 size = ImGui::CalcTextSize(hint);
        // The max keeps the hint at the left and top edge when the panel is smaller than the text.
        ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + std::max(0.0F, (avail.x - size.x) * 0.5F),
                                   ImGui::GetCursorPosY() + std::max(0.0F, (avail.y - size.y) * 0.5F)));
        widgets::label(ui, hint, widgets::LabelStyle{.weak = true});
        return;
    }
    if (auto request = show_tab_bar(ui, app)) {
        ui.repaint();
        if (const auto* select = std::get_if<strip::Select>(&*request)) {
            app.active = select->index;
        } else if (const auto* close = std::get_if<strip::Close>(&*request)) {
            app.request_close_tab(close->index);
        } else {
            app.new_console_for_active_connection();
        }
    }
    // Checked a second time because the request may have closed the last tab, and size() - 1 below
    // would wrap around on an empty list.
    if (app.tabs.empty()) {
        return;
    }
    ImGui::Separator();
    // Closing a tab can leave the active index past the end.
    app.active = std::min(app.active, app.tabs.size() - 1);
    Tab& tab = app.tabs[app.active];
    // A closed connection adds a banner but does not stop the drawing: the tab's content stays
    // visible below it.
    if (!app.connections.contains(tab.connection)) {
        widgets::label(ui, fmt::format("{} Déconnecté", widgets::icons::utf8(0xEB56)),
                       widgets::LabelStyle{.colour = widgets::kErrorText});
        ImGui::SameLine();
        if (app.connecting.contains(tab.connection)) {
            widgets::spinner(ui);
        } else if (widgets::button("Reconnecter")) {
            app.connect(tab.connection);
        }
        ImGui::Separator();
    }
    // The id is kept because the reference may not outlive the calls below that change the App.
    const TabId id = tab.id;
    std::optional<ConsoleAction> action;
    if (std::holds_alternative<TableTab>(tab.kind)) {
        (void)app::show_data_tab(ui, app, tab);
        return;
    }
    if (tab.console() != nullptr) {
        action = show_console_tab(ui, app, tab);
    } else {
        start_first_nosql_load(app, tab);
        // Found again by id after the load was started, so the earlier reference need not survive
        // that call.
        Tab& shown = *app.find_tab(id);
        const auto context = nosql_tab_context(app, shown);
        auto request = shown.keys() != nullptr ? show_keys_tab(ui, shown, context) : show_documents_tab(ui, shown, context);
        load_requested_columns(app, id);
        if (request) {
            apply_nosql_tab_request(app, id, std::move(*request));
        }
        return;
    }
    // Comes before the action, as the names were typed against the tab's present connection and
    // the action may ask for another one.
    load_requested_columns(app, id);
    if (action) {
        apply_console_action(app, id, std::move(*action));
        // What the request changed (running, cancelled, another connection) shows at once.
        ui.repaint();
    }
}

}  // namespace ql::gui::tabs
