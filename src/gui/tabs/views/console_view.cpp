/*
 * Draws a console tab for one frame and carries out the request that comes out of it.
 * show_console_tab goes from top to bottom: pending cursor, shortcuts, toolbar, editor, splitter,
 * result tabs, then the log or the selected block. Each part may set the one ConsoleAction of the
 * frame, and a later part overwrites an earlier one. Changes to the console's own state, such as
 * formatting, pinning or the database choice, are made on the spot; what concerns the rest of the
 * App waits for apply_console_action, which finds the tab again by its id.
 */
#include "gui/editor/completion.hpp"
#include "gui/editor/console_editor.hpp"
#include "gui/tabs/views/central_view.hpp"
#include "gui/app/table_data.hpp"
#include "engine/sql/classify.hpp"
#include "engine/console/format.hpp"
#include "base/text.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "engine/ops/rows.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/row.hpp"
#include "gui/widgets/text_editor.hpp"
#include "gui/widgets/focus.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/input.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <charconv>
#include <chrono>
#include <cmath>

namespace ql::gui::tabs {

namespace {

using widgets::Key;
using widgets::Shortcut;

constexpr float SPLITTER_HEIGHT = 6.0F;
// Counted in bytes, since it is compared with the text's size(): a script of 204,800 bytes shows
// no notice yet, one of 204,801 does.
constexpr std::size_t LARGE_SCRIPT = 204'800;

// These two feed the hints and tooltips. show_console_tab spells out the keys it listens to by
// itself, so a changed shortcut has to be changed in both places.
const Shortcut kRun{widgets::kCtrl, Key::Enter};
const Shortcut kRunAll[] = {{widgets::kNoMods, Key::F5}, {widgets::kCtrlShift, Key::Enter}};

std::string icon_label(char32_t icon, std::string_view text) {
    return fmt::format("{} {}", widgets::icons::utf8(icon), text);
}

// What show_console_tab has worked out about the tab, so that shortcuts and toolbar decide on the
// same values within a frame. The engine is empty when the connection is closed.
struct ToolbarInput {
    bool connected = false;
    bool running = false;
    std::optional<engine::config::DbType> engine;
};

constexpr widgets::Modifiers kCtrlAlt{.alt = true, .ctrl = true, .command = true};

// Formats the selection, or the whole text, at once; the rewrite is one step of the
// editor's undo history.
void format_console(widgets::Ui& ui, widgets::WidgetId editor, ConsoleState& console,
                    std::optional<engine::config::DbType> engine) {
    // The formatter works on a copy, so the old text is still there to compare with and to replace
    // piece by piece.
    engine::console::ConsoleText text{console.text, std::nullopt, console.cursor, false};
    if (console.selection) {
        text.selection =
            engine::console::ConsoleSelection{console.selection->first, console.selection->second};
    }
    // Only SQL consoles go without an engine: a Redis console must stay as typed, since the
    // SQL printer would join its commands into one line.
    const bool non_relational =
        engine == engine::config::DbType::MongoDB || engine == engine::config::DbType::Redis;
    const auto outcome = engine::console::format_console_text(text, non_relational ? engine : std::nullopt);
    // An unchanged text leaves neither a step in the history nor a modified mark.
    if (text.text == console.text) {
        return;
    }
    // Only the part that differs goes into the history.
    const std::string_view before = console.text;
    const std::string_view after = text.text;
    std::size_t head = 0;
    // Finds the common start and then the common end. For "select 1" becoming "SELECT 1" the head
    // is 0 and the tail is 2, so bytes 0 to 6 are replaced by "SELECT".
    while (head < before.size() && head < after.size() && before[head] == after[head]) {
        ++head;
    }
    std::size_t tail = 0;
    // The tail may use only what the head left over. For "aa" becoming "aaa" the head is 2 and the
    // tail stays 0, which inserts one "a"; without the limit both would claim the same bytes and
    // the subtractions would wrap around.
    while (tail < before.size() - head && tail < after.size() - head &&
           before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
        ++tail;
    }
    // Two different characters can share their first byte, as é and è do in UTF-8, so the byte
    // comparison may stop inside one. Moving the head back keeps the replaced range on whole
    // characters.
    head = widgets::editor::floor_boundary(before, head);
    // Characters can also share their last byte, so the tail shrinks until it starts on a
    // character in both texts.
    while (tail > 0 && !(widgets::editor::is_utf8_boundary(before, before.size() - tail) &&
                         widgets::editor::is_utf8_boundary(after, after.size() - tail))) {
        --tail;
    }
    const std::string_view middle = after.substr(head, after.size() - tail - head);
    if (widgets::editor::sanitize_utf8(middle) == middle) {
        widgets::editor::editor_replace(ui, editor, console.text, head, before.size() - tail, middle);
    } else {
        // Bytes that are not UTF-8 stay as they were, even at the cost of the history.
        console.text = std::move(text.text);
    }
    if (outcome.replaced) {
        console.cursor = outcome.cursor;
        console.selection.reset();
        console.cursor_pending = true;
    }
    console.modified = true;
}

// Ctrl+Alt shortcuts yield to AltGr typing, which arrives as Ctrl+Alt with a character.
bool take_ctrl_alt_shortcut(widgets::Keys& keys, Key key) {
    // Tested before consume, so that a press that belongs to typing stays available to the editor.
    if (!keys.typed_text().empty()) {
        return false;
    }
    return keys.consume(kCtrlAlt, key) > 0;
}

// Draws the toolbar and returns the request of the button used, if any. Formatting and the choice
// of a database act directly on the console and return nothing.
std::optional<ConsoleAction> show_toolbar(widgets::Ui& ui, app::App& app, Tab& tab, ConsoleState& console,
                                          const ToolbarInput& in) {
    std::optional<ConsoleAction> action;
    const bool enabled = in.connected && !in.running;
    if (widgets::button(icon_label(0xE3D0, "Exécuter"), widgets::ButtonKind::Primary, enabled)) {
        // No request comes back when there is nothing to run, and the click then has no effect.
        if (auto request = selection_run_request(console.text, console.selection, console.cursor)) {
            action = console_action::Run{std::move(*request)};
        }
    }
    widgets::hover_text(fmt::format("Sélection ou instruction au curseur ({})", widgets::format_shortcut(kRun)));
    ImGui::SameLine();
    if (widgets::button(icon_label(0xE6A6, "Tout"), widgets::ButtonKind::Normal, enabled)) {
        if (auto request = text_run_request(console.text)) {
            action = console_action::Run{std::move(*request)};
        }
    }
    widgets::hover_text(fmt::format("Tout le script ({})", widgets::format_shortcuts(kRunAll)));
    if (in.running) {
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, widgets::kErrorText);
        const bool cancel = widgets::button(icon_label(0xE46C, "Annuler"));
        ImGui::PopStyleColor();
        widgets::hover_text("Annuler l'exécution (Échap)");
        if (cancel) {
            action = console_action::Cancel{};
        }
        if (console.run_started) {
            ImGui::SameLine();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - *console.run_started).count();
            widgets::label(ui, fmt::format("{:.1f} s", seconds));
            // Asks for a new frame every tenth of a second, the step of the one decimal shown;
            // otherwise the time would stand still while no input arrives.
            ui.repaint_after(0.1);
        }
    }
    // A narrow console continues its toolbar on more lines, each group whole, rather than
    // pushing its end out of view.
    {
        const widgets::ToolbarGroup group("##console_tools", 0.0F, 6.0F + ImGui::GetStyle().ItemSpacing.x);
        // A closed connection has no engine, so it counts as not Redis here and the button is
        // shown.
        if (in.engine != engine::config::DbType::Redis) {
            if (widgets::button(icon_label(0xE6B6, "Formater"))) {
                format_console(ui, widgets::WidgetId::of("console", tab.id), console, in.engine);
            }
            widgets::hover_text(fmt::format("Formater la sélection ou tout ({})",
                                            widgets::format_shortcut({kCtrlAlt, Key::L})));
            ImGui::SameLine();
        }
        if (widgets::button(icon_label(0xE1A0, "Historique"))) {
            action = console_action::OpenHistory{};
        }
        widgets::hover_text(fmt::format("Requêtes exécutées ({})",
                                        widgets::format_shortcut({kCtrlAlt, Key::E})));
    }
    {
        const widgets::ToolbarGroup connection_group("##console_connection_group", 0.0F, 6.0F + ImGui::GetStyle().ItemSpacing.x);
        // A closed connection gets the grey dot even when a colour is saved for it.
        widgets::colour_dot(app.connections.contains(tab.connection) ? connection_colour_by_name(app.config, tab.connection)
                                                                     : widgets::kNoColourGrey);
        ImGui::SameLine();
        // The box is made as wide as the longest open connection's name plus the arrow, the
        // padding and some room, with 360 as the limit. A long name therefore cannot take over the
        // toolbar.
        float widest = 0.0F;
        for (const auto& [name, open] : app.connections) {
            widest = std::max(widest, ImGui::CalcTextSize(name.c_str()).x);
        }
        ImGui::SetNextItemWidth(std::min(360.0F, widest + ImGui::GetFrameHeight() + ImGui::GetStyle().FramePadding.x * 2.0F +
                                                     10.0F + ImGui::GetStyle().ItemSpacing.x));
        if (ImGui::BeginCombo("##console_connection", tab.connection.c_str())) {
            for (const auto& [name, open] : app.connections) {
                widgets::colour_dot(connection_colour_by_name(app.config, name));
                ImGui::SameLine();
                // Picking the connection already in use is not a request, so it does not trigger a
                // switch.
                if (ImGui::Selectable(name.c_str(), name == tab.connection) && name != tab.connection) {
                    action = console_action::SwitchConnection{name};
                }
            }
            ImGui::EndCombo();
        }
        widgets::hover_text("Connexion de la console");
    }
    // The database choice and the transaction toggle both need an open connection, so the toolbar
    // ends here without one.
    const auto open = app.connections.find(tab.connection);
    if (open == app.connections.end()) {
        return action;
    }
    const auto type = open->second.config.db_type;
    const widgets::ToolbarGroup scope_group("##console_scope_group");
    // MongoDB and Redis consoles get a choice of database in the place where the others get the
    // transaction toggle.
    if (type == engine::config::DbType::MongoDB || type == engine::config::DbType::Redis) {
        widgets::label(ui, "Base :");
        ImGui::SameLine();
        const auto choices = console_scope_choices(type, open->second.tables);
        // The dash is measured too, as it is what the box shows while no database is chosen.
        float widest_choice = ImGui::CalcTextSize("—").x;
        for (const auto& choice : choices) {
            widest_choice = std::max(widest_choice, ImGui::CalcTextSize(choice.c_str()).x);
        }
        ImGui::SetNextItemWidth(std::min(360.0F, widest_choice + ImGui::GetFrameHeight() +
                                                     ImGui::GetStyle().FramePadding.x * 2.0F + 10.0F +
                                                     ImGui::GetStyle().ItemSpacing.x));
        const std::string shown = console.nosql_scope.value_or("—");
        if (ImGui::BeginCombo("##console_scope", shown.c_str())) {
            for (const auto& choice : choices) {
                // The choice is written straight into the console and marks it modified; no action
                // is returned, since nothing outside the tab changes.
                if (ImGui::Selectable(choice.c_str(), console.nosql_scope == choice) && console.nosql_scope != choice) {
                    console.nosql_scope = choice;
                    console.modified = true;
                }
            }
            ImGui::EndCombo();
        }
        widgets::hover_text("Base courante (aussi changée par use / SELECT)");
    } else if (auto code = show_tx_mode_toggle(
                   ui, tab.id, tx_view_of(app::open_connection_state(app.connections, tab.connection)))) {
        action = console_action::Transaction{*code};
    }
    return action;
}

// Draws one title per result and the output title after them. A close click is handed back through
// `close`, because removing the block here would shift the list under the loop.
void show_result_tabs(widgets::Ui& ui, app::App& app, const Tab& tab, ConsoleState& console,
                      std::optional<std::size_t>& close) {
    // Every title on the text line of the pin and close buttons, the first one too.
    ImGui::AlignTextToFramePadding();
    for (std::size_t i = 0; i < console.results.size(); ++i) {
        auto& block = console.results[i];
        ImGui::PushID(static_cast<int>(block.id));
        {
            widgets::StyleScope spacing;
            spacing.spacing({2.0F, ImGui::GetStyle().ItemSpacing.y});
            // The dot appears when the result came from another connection than the console's
            // present one, which happens after a switch.
            if (block.connection != tab.connection) {
                widgets::colour_dot(connection_colour_by_name(app.config, block.connection));
                widgets::hover_text("Connexion de ce résultat");
                ImGui::SameLine();
            }
            const std::string label = icon_label(0xE476, block.title);
            if (ImGui::Selectable(label.c_str(), console.selected_result == i, 0,
                                  ImVec2(ImGui::CalcTextSize(label.c_str()).x, 0))) {
                console.selected_result = i;
            }
            widgets::hover_text(block.sql);
            ImGui::SameLine();
            ImGui::PushStyleColor(ImGuiCol_Text, block.pinned ? widgets::kAccent
                                                              : ImGui::GetColorU32(ImGuiCol_TextDisabled));
            const bool pin = widgets::icon_button(0xE3E2, block.pinned ? "Désépingler"
                                                                        : "Épingler (gardé à la prochaine exécution)");
            ImGui::PopStyleColor();
            if (pin) {
                block.pinned = !block.pinned;
            }
            ImGui::SameLine();
            if (widgets::icon_button(0xE4F6, "Fermer")) {
                close = i;
            }
        }
        // The narrow spacing ended with the scope above: the parts of one title stand 2 apart, and
        // neighbouring titles 6.
        ImGui::SameLine(0.0F, 6.0F);
        ImGui::PopID();
    }
    // The output title turns red when the latest log entry failed; earlier failures no longer
    // count.
    const bool failed = !console.log.empty() && !console.log.back().ok;
    if (failed) {
        ImGui::PushStyleColor(ImGuiCol_Text, widgets::kErrorText);
    }
    const std::string output = icon_label(0xE2F2, "Sortie");
    // Any index at or past the end of the results stands for the output, so an empty list selects
    // it without a special case.
    if (ImGui::Selectable(output.c_str(), console.selected_result >= console.results.size(), 0,
                          ImVec2(ImGui::CalcTextSize(output.c_str()).x, 0))) {
        console.selected_result = console.results.size();
    }
    if (failed) {
        ImGui::PopStyleColor();
    }
    (void)ui;
}

// Draws the visible rows of the log and replaces the others by empty space of the same height, so
// a long log costs no more than a short one. This depends on each entry being exactly one row
// high, which is why the summary and the link are shortened instead of wrapped.
void show_log(widgets::Ui& ui, ConsoleState& console, std::optional<ConsoleAction>& action) {
    if (console.log.empty()) {
        widgets::label(ui,
                       fmt::format("Exécutez une requête ({}) ou le script ({}).", widgets::format_shortcut(kRun),
                                   widgets::format_shortcuts(kRunAll)),
                       widgets::LabelStyle{.weak = true});
        return;
    }
    ImGui::BeginChild("##log", ImVec2(0, 0), false);
    const float row = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y;
    // Taken before anything is drawn, to know whether the user was at the end; one pixel of
    // tolerance absorbs rounding.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0F;
    const float top = ImGui::GetScrollY();
    const float height = ImGui::GetWindowHeight();
    const std::size_t count = console.log.size();
    // With rows of 24, a scroll of 240 and a height of 100, first is 10 and last is 15 + 1 = 16,
    // so entries 10 to 15 are drawn. The extra row covers the partly visible one, and min keeps
    // both within the log.
    const auto first = std::min(count, static_cast<std::size_t>(top / row));
    const auto last = std::min(count, static_cast<std::size_t>(std::ceil((top + height) / row)) + 1);
    if (first > 0) {
        // ImGui adds the item spacing after the filler, so it is left out here. With 10 skipped
        // rows of 24, entry 10 then starts at exactly 240.
        ImGui::Dummy(ImVec2(0, static_cast<float>(first) * row - ImGui::GetStyle().ItemSpacing.y));
    }
    for (std::size_t i = first; i < last; ++i) {
        const auto& entry = console.log[i];
        ImGui::PushID(static_cast<int>(i));
        widgets::label(ui, entry.time, widgets::LabelStyle{.weak = true});
        ImGui::SameLine();
        // The summary and the link share the row: the link takes at most 40 % of it.
        const float link_room = ImGui::GetContentRegionAvail().x * 0.4F;
        // An entry without a statement has no link, and its summary gets the whole row.
        const float preview = entry.sql.empty() ? 0.0F
                                                : std::min(widgets::text_width(entry.preview), link_room) +
                                                      ImGui::GetStyle().ItemSpacing.x;
        widgets::label(ui, entry.summary,
                       widgets::LabelStyle{.colour = entry.ok ? 0U : widgets::kErrorText,
                                           .max_width = std::max(1.0F, ImGui::GetContentRegionAvail().x - preview),
                                           .elide = true});
        if (!entry.sql.empty()) {
            ImGui::SameLine();
            if (widgets::link(ui, widgets::elide(entry.preview, link_room))) {
                // The history is searched for the whole statement, not for the shortened text on
                // the link.
                action = console_action::OpenHistory{entry.sql};
            }
            widgets::hover_text("Chercher dans l'historique");
        }
        ImGui::PopID();
    }
    if (last < count) {
        // Stands in for the rows below, so the scroll bar keeps the size and range of the full
        // log.
        ImGui::Dummy(ImVec2(0, static_cast<float>(count - last) * row - ImGui::GetStyle().ItemSpacing.y));
    }
    // Follows new entries if the log was already at its end; a user who scrolled up to read stays
    // there.
    if (at_bottom) {
        ImGui::SetScrollHereY(1.0F);
    }
    ImGui::EndChild();
}

// Draws the selected result: its messages first, then the grid. The caller must have checked that
// selected_result is within the results, since it is used as an index at once.
void show_block(widgets::Ui& ui, widgets::WidgetId editor_id, ConsoleState& console, bool running,
                std::optional<ConsoleAction>& action) {
    const std::size_t index = console.selected_result;
    auto& block = console.results[index];
    const std::optional<std::string> busy = row_busy_label(console, block, running);
    if (block.submit_error) {
        // A block with an edit target is a MongoDB or Redis one, whose submit is reported as
        // interrupted. Without a target it is SQL, and the message says the transaction was rolled
        // back.
        const auto text = block.edit_target
                              ? fmt::format("{} Submit interrompu : {}", widgets::icons::utf8(0xE4E0), *block.submit_error)
                              : fmt::format("{} Submit annulé (transaction annulée) : {}", widgets::icons::utf8(0xE4E0),
                                            *block.submit_error);
        widgets::label(ui, text, widgets::LabelStyle{.colour = widgets::kErrorText, .elide = true});
    }
    if (block.error) {
        widgets::label(ui, fmt::format("{} {}", widgets::icons::utf8(0xE4E0), *block.error),
                       widgets::LabelStyle{.colour = widgets::kErrorText, .elide = true});
    }
    // The inner check matters because get_if needs the address of a held value, and most SQL
    // blocks have no target at all.
    if (const auto* redis = block.edit_target ? std::get_if<engine::nosql::RedisKeyTarget>(&*block.edit_target) : nullptr) {
        if (engine::nosql::redis::parse_redis_type(redis->key_type).kind == engine::nosql::redis::RedisType::Kind::Other) {
            widgets::label(ui, icon_label(0xE2FA, fmt::format("Type {} en lecture seule", redis->key_type)),
                           widgets::LabelStyle{.weak = true});
        }
        if (widgets::button(icon_label(0xE2D6, "Ouvrir dans l'onglet Clés"))) {
            if (auto request = block_keys_tab_request(block, console.nosql_scope)) {
                action = std::move(*request);
                // Leaves before the grid is drawn, so the grid cannot replace this request with
                // one of its own in the same frame.
                return;
            }
        }
        widgets::hover_text("TTL, renommage et pagination de la valeur");
    }
    if (block.note) {
        widgets::label(ui, icon_label(0xE2FA, *block.note), widgets::LabelStyle{.weak = true});
    }
    // Explains a read-only grid where the user might expect to edit: a SELECT on a single table
    // whose result has no primary key and no other editable source. Joins and other statements get
    // no such note.
    if (!block.edit_target && engine::sql::single_table_select(block.sql) && block.result.primary_key.empty() &&
        !has_editable_source(block.sql, block.result)) {
        widgets::label(ui, icon_label(0xE2FA, "Lecture seule : pas de clé primaire"), widgets::LabelStyle{.weak = true});
    }
    // The reason is shown for blocks that could otherwise be edited; for the rest, being busy
    // changes nothing.
    if (busy && block.editable) {
        widgets::label(ui, icon_label(0xE2B2, *busy), widgets::LabelStyle{.weak = true});
    }
    // The block's id is mixed into the grid's, so that each result has a grid identity of its own.
    // Editing is off while the block is busy.
    const auto grid_action = show_result_grid(ui, editor_id.with(block.id), block, block.editable && !busy);
    if (std::holds_alternative<grid::action::Submit>(grid_action)) {
        // Nothing comes back when the edits have no table to go to, and an action set earlier in
        // the frame then stays.
        if (auto submit = console_submit_action(block, index)) {
            action = std::move(submit);
        }
    } else if (std::holds_alternative<grid::action::Export>(grid_action)) {
        action = block_export_request(block);
    }
}

}  // namespace

// The tab must be a console, as its state is dereferenced without a check. The returned action is
// not carried out here, because the references to the tab and its blocks are in use until the
// drawing ends.
std::optional<ConsoleAction> show_console_tab(widgets::Ui& ui, app::App& app, Tab& tab) {
    auto& console = *tab.console();
    const auto editor_id = widgets::WidgetId::of("console", tab.id);
    const bool connected = app.connections.contains(tab.connection);
    // An occupied Run slot is what counts as running: it turns the run buttons off and the cancel
    // button on.
    const bool running = tab.slots[worker::Slot::Run].has_value();
    std::optional<ConsoleAction> action;

    // The flag is cleared as it is read, so the cursor is set once and the user can move it
    // afterwards. The offset is moved back to a character's start in case it lies within one.
    if (std::exchange(console.cursor_pending, false)) {
        widgets::editor::set_editor_cursor(ui, editor_id, floor_char_boundary(console.text, console.cursor));
        ui.focus().request(editor_id);
    }
    const auto open = app.connections.find(tab.connection);
    const app::OpenConnection* connection = open != app.connections.end() ? &open->second : nullptr;
    std::optional<engine::config::DbType> engine_kind;
    if (connection != nullptr) {
        engine_kind = connection->config.db_type;
    }
    // An open dialog has the keyboard, so none of the console's shortcuts are read behind it.
    if (!app.modal) {
        auto& keys = ui.keys();
        // The shortcuts that are also plain editing keys count when the editor has the focus or
        // nothing has it; another text field keeps them for itself.
        const bool focus_free = !ui.focus().any() || ui.focus().has(editor_id);
        if (take_ctrl_alt_shortcut(keys, Key::E)) {
            action = console_action::OpenHistory{};
        }
        if (focus_free && take_ctrl_alt_shortcut(keys, Key::L)) {
            format_console(ui, editor_id, console, engine_kind);
        }
        // While the completion list is open Escape is left for it. The conditions come before
        // consume, so the press is not used up when they fail.
        if (running && focus_free && !console.completion->open &&
            keys.consume(widgets::kNoMods, Key::Escape) > 0) {
            action = console_action::Cancel{};
        }
        // These presses are taken before the editor is drawn and even when no run can start, so
        // that the editor does not receive them as line breaks.
        const bool shift_enter = focus_free && keys.consume(widgets::kCtrlShift, Key::Enter) > 0;
        const bool enter = focus_free && keys.consume(widgets::kCtrl, Key::Enter) > 0;
        const bool f5 = keys.consume(widgets::kNoMods, Key::F5) > 0;
        if (!running && connected) {
            if (enter) {
                if (auto request = selection_run_request(console.text, console.selection, console.cursor)) {
                    action = console_action::Run{std::move(*request)};
                }
            }
            // Comes after the single statement, so the whole script wins should both arrive in one
            // frame.
            if (f5 || shift_enter) {
                if (auto request = text_run_request(console.text)) {
                    action = console_action::Run{std::move(*request)};
                }
            }
        }
    }
    // A toolbar click replaces what a shortcut asked for in the same frame.
    if (auto toolbar = show_toolbar(ui, app, tab, console, ToolbarInput{connected, running, engine_kind})) {
        action = std::move(toolbar);
    }
    ImGui::Separator();
    if (console.text.size() > LARGE_SCRIPT) {
        widgets::label(ui, "Coloration désactivée (gros script)",
                       widgets::LabelStyle{.font = widgets::TextStyle::Small, .weak = true});
    }
    // Repeated in each frame, because the window may have shrunk and the splitter below moves the
    // height without limits. A drag from 300 to 350 with 440 available is brought back to 320 in
    // the next frame.
    console.editor_height = clamp_editor_height(console.editor_height, ImGui::GetContentRegionAvail().y);
    // Receives a null pointer when the connection is closed, so the editor is still drawn and can
    // be typed in.
    editor::ConnectionSchema provider(connection);
    std::optional<engine::config::DbType> nosql;
    if (connection != nullptr && (connection->config.db_type == engine::config::DbType::MongoDB ||
                                  connection->config.db_type == engine::config::DbType::Redis)) {
        nosql = connection->config.db_type;
    }
    // Declared outside the condition because the editor is given a pointer to it, which has to
    // stay valid during the call below.
    std::optional<engine::console::NosqlConsole> nosql_mode;
    // Only an editor with the keyboard completes: the names are copied for it alone.
    if (nosql && ui.focus().has(editor_id)) {
        nosql_mode = editor::nosql_console_mode(*nosql, connection, console.nosql_scope.value_or(""));
    }
    ImGui::BeginChild(static_cast<ImGuiID>(editor_id.with("scroll").value()),
                      ImVec2(0, console.editor_height), false);
    const auto out = editor::console_editor(
        ui, editor::ConsoleEditorInput{console.text, console.editor_height, console.column_names, *console.completion,
                                       editor_id, provider, nosql, nosql_mode ? &*nosql_mode : nullptr,
                                       ui.theme().dark_in_use()});
    ImGui::EndChild();
    // Cursor and selection are copied back, as the run shortcuts and buttons of the next frame
    // read them from the console.
    console.cursor = out.cursor;
    console.selection = out.selection;
    // Combined with the old value, so a frame without typing does not clear a mark set earlier,
    // for instance by formatting.
    console.modified = console.modified || out.changed;

    // Splitter between the editor and the results.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // ImGui rejects an invisible button of width 0 and reads a negative width as a distance from
    // the right edge, hence the minimum of 1.
    ImGui::InvisibleButton("##console_splitter", ImVec2(std::max(1.0F, width), SPLITTER_HEIGHT));
    // The active test keeps the highlight and the resize cursor during a drag, when the mouse may
    // run ahead of the thin strip.
    const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
    if (hot) {
        ui.set_cursor(widgets::Cursor::ResizeVertical);
    }
    if (ImGui::IsItemActive()) {
        console.editor_height += ImGui::GetIO().MouseDelta.y;
    }
    const float mid = at.y + SPLITTER_HEIGHT * 0.5F;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, mid), ImVec2(at.x + width, mid),
                                        hot ? widgets::kAccent : ImGui::GetColorU32(ImGuiCol_Separator),
                                        hot ? 2.0F : 1.0F);

    std::optional<std::size_t> close;
    show_result_tabs(ui, app, tab, console, close);
    // The block is removed once the titles are drawn, and before the selected index is compared
    // with the new number of results.
    if (close) {
        close_result_block(console, *close);
    }
    ImGui::Separator();
    if (console.selected_result >= console.results.size()) {
        show_log(ui, console, action);
    } else {
        show_block(ui, editor_id, console, running, action);
    }
    return action;
}

// Runs after the drawing and finds the tab by id; if it is gone or is no console, the request is
// dropped. The action is taken by value, so that its rows and texts can be moved on instead of
// copied.
void apply_console_action(app::App& app, TabId id, ConsoleAction action) {
    Tab* tab = app.find_tab(id);
    if (tab == nullptr || tab->console() == nullptr) {
        return;
    }
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, console_action::Run>) {
                auto& console = *tab->console();
                bool unsent = false;
                for (auto& block : console.results) {
                    // A cell still being typed in is committed first, so that its text counts as
                    // an unsent edit. The loop goes through every block without stopping early,
                    // which also commits the cells of pinned ones.
                    grid::commit_cell_edit(block.grid, block.result);
                    unsent = unsent || (!block.pinned && block.grid.has_pending_changes());
                }
                // A new run replaces the unpinned blocks: their unsent edits would go with them.
                if (unsent) {
                    // The request is stored in the dialog with the tab's id, so nothing runs
                    // before the user has answered.
                    app.open_modal(app::DiscardUnpinnedDialog{a.request, id});
                } else {
                    app.run_console_at_cursor(id, a.request);
                }
            } else if constexpr (std::is_same_v<T, console_action::SubmitSql>) {
                app.submit_console_sql(id, a.block, a.table, std::move(a.columns), std::move(a.changes));
            } else if constexpr (std::is_same_v<T, console_action::SubmitNosql>) {
                app.submit_console_nosql(id, a.block, a.changes);
            } else if constexpr (std::is_same_v<T, console_action::Cancel>) {
                app.cancel_console_run(id);
            } else if constexpr (std::is_same_v<T, console_action::SwitchConnection>) {
                app.switch_console_connection(id, a.connection);
            } else if constexpr (std::is_same_v<T, console_action::OpenHistory>) {
                app.open_history(std::move(a.filter));
            } else if constexpr (std::is_same_v<T, console_action::Export>) {
                // Left in the App as a pending request, with the rows moved into it; no file is
                // written at this point.
                app.result_export_request =
                    app::App::ResultExportRequest{std::move(a.connection), std::move(a.result), std::move(a.table)};
            } else if constexpr (std::is_same_v<T, console_action::OpenKeysTab>) {
                (void)app.open_keys_tab(a.connection, a.db, a.key);
            } else {
                // The branch for what remains, which is Transaction. A new kind of action without
                // its own branch ends up here and fails to compile unless it has a `code`.
                app::set_transaction_mode(app, tab->connection, a.code);
            }
        },
        action);
}

std::optional<console_action::OpenKeysTab> block_keys_tab_request(const ResultBlock& block,
                                                                 const std::optional<std::string>& scope) {
    const auto* redis = block.edit_target ? std::get_if<engine::nosql::RedisKeyTarget>(&*block.edit_target) : nullptr;
    if (redis == nullptr) {
        // Blocks without a Redis key as their target have no keys tab to open.
        return std::nullopt;
    }
    const std::string_view db_text = block.scope ? std::string_view(*block.scope) : std::string_view(scope.value_or("0"));
    unsigned db = 0;
    const auto [end, error] = std::from_chars(db_text.data(), db_text.data() + db_text.size(), db);
    // The whole text must be a number that fits the 8 bits of the request. A block scope of "3x"
    // stops the parse early and "300" is over 255, so both give database 0; reading into a wider
    // type is what lets 300 be noticed instead of wrapping to 44.
    if (error != std::errc{} || end != db_text.data() + db_text.size() || db > 255) {
        db = 0;
    }
    console_action::OpenKeysTab request{block.connection, static_cast<std::uint8_t>(db), std::nullopt};
    // A key with other bytes is left out, and the tab then opens on the database without a key.
    if (base::is_valid_utf8(redis->key)) {
        request.key = redis->key;
    }
    return request;
}

// The rows are cloned because the block stays on screen, where it can still be edited or replaced
// by a new run, while the export keeps its own.
console_action::Export block_export_request(const ResultBlock& block) {
    return console_action::Export{engine::ops::clone_query_result(block.result), block.connection,
                                  engine::sql::table_after_from(block.sql).value_or("table")};
}

// Translates each published state into the toggle's own type. Auto and starting carry no details,
// so their other fields keep the defaults.
TxView tx_view_of(const app::ConnectionTxView& view) {
    return std::visit(
        [](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            TxView out;
            if constexpr (std::is_same_v<T, app::tx_view::Auto>) {
                out.kind = TxView::Kind::Auto;
            } else if constexpr (std::is_same_v<T, app::tx_view::ManualStarting>) {
                out.kind = TxView::Kind::Starting;
            } else if constexpr (std::is_same_v<T, app::tx_view::Manual>) {
                // The values are given by position, so they must stay in the order of TxView's
                // fields: the flags could be swapped without a compile error.
                out = TxView{TxView::Kind::Manual, v.busy, v.pending, v.active, v.failed};
            }
            return out;
        },
        view);
}

// Gives one choice per schema, in the order of the list.
std::vector<std::string> console_scope_choices(engine::config::DbType engine,
                                               const std::vector<engine::ops::TableGroup>& schemas) {
    std::vector<std::string> choices;
    choices.reserve(schemas.size());
    for (const auto& schema : schemas) {
        const std::string_view name = schema.name;
        // The prefix is cut for Redis alone: a MongoDB database called "db3" keeps its full name,
        // and so does a Redis entry that does not start with "db".
        choices.emplace_back(engine == engine::config::DbType::Redis && name.starts_with("db") ? name.substr(2) : name);
    }
    return choices;
}

}  // namespace ql::gui::tabs
