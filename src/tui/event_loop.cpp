#include "tui/event_loop.hpp"

#include <algorithm>
#include <random>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "lib/term/grapheme.hpp"
#include "engine/services/text_fold.hpp"
#include "tui/actions/completion.hpp"
#include "tui/actions/config_secrets.hpp"
#include "tui/actions/connect.hpp"
#include "tui/state/text_edit.hpp"
#include "tui/actions/nosql.hpp"
#include "tui/actions/nosql_dialogs.hpp"
#include "tui/actions/nosql_transfer.hpp"
#include "tui/actions/nosql_edit.hpp"
#include "tui/key_handlers/panels.hpp"
#include "tui/key_handlers/paste.hpp"
#include "tui/state/result_rows.hpp"
#include "tui/actions/folders.hpp"
#include "tui/actions/row_edit.hpp"
#include "tui/actions/structure.hpp"
#include "tui/actions/transfer.hpp"
#include "tui/state/tree.hpp"
#include "tui/ui/frame.hpp"

namespace ql::tui {

using term::Key;
using term::KeyEvent;
using term::KeyKind;
using term::MouseEvent;
using term::MouseKind;

namespace {

constexpr auto kDoubleClick = std::chrono::milliseconds(500);

bool ctrl_only(const KeyEvent& k) { return (k.mods & term::kCtrl) != 0 && (k.mods & term::kAlt) == 0; }

char32_t lower_ascii(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

void focus_next(AppState& state) {
    switch (state.focus) {
        case Focus::Connections: state.focus = Focus::Tables; break;
        case Focus::Tables: state.focus = Focus::Editor; break;
        case Focus::Editor: state.focus = results_shown(state) ? Focus::Results : Focus::Connections; break;
        case Focus::Results: state.focus = Focus::Connections; break;
    }
}

void focus_previous(AppState& state) {
    switch (state.focus) {
        case Focus::Connections: state.focus = results_shown(state) ? Focus::Results : Focus::Editor; break;
        case Focus::Tables: state.focus = Focus::Connections; break;
        case Focus::Editor: state.focus = Focus::Tables; break;
        case Focus::Results: state.focus = Focus::Editor; break;
    }
}

void move_in_panel(AppState& state, int direction) {
    switch (state.focus) {
        case Focus::Connections: move_tree_selection(state, direction); break;
        case Focus::Tables: cycle_table_selection(state, direction); break;
        case Focus::Results: move_result_selection(state, direction); break;
        case Focus::Editor: break;
    }
}

void handle_key(AppState& state, const KeyEvent& key) {
    if (state.modal == TuiModal::EditRow || state.modal == TuiModal::AddRow || state.modal == TuiModal::DeleteRow) {
        const TuiModal modal = state.modal;
        if (handle_row_modal_key(state, key)) {
            if (modal != TuiModal::DeleteRow && is_nosql(current_engine(state))) {
                save_nosql_row(state, modal == TuiModal::AddRow);
            } else if (modal == TuiModal::EditRow) {
                save_edited_row(state);
            } else if (modal == TuiModal::AddRow) {
                insert_new_row(state);
            } else {
                delete_selected_row(state);
            }
        }
        return;
    }
    if (state.modal == TuiModal::FolderPrompt) {
        handle_folder_prompt_key(state, key);
        return;
    }
    if (state.modal == TuiModal::SchemaDialog) {
        if (handle_schema_key(state, key)) {
            apply_schema_dialog(state);
        }
        return;
    }
    if (state.modal == TuiModal::NewConnection || state.modal == TuiModal::EditConnection) {
        handle_connection_form_key(state, key);
        return;
    }
    if (state.modal == TuiModal::NoSqlConfirm || state.modal == TuiModal::ValueViewer) {
        handle_nosql_modal_key(state, key);
        return;
    }
    if (state.modal == TuiModal::NoSqlTransfer) {
        handle_nosql_transfer_key(state, key);
        return;
    }
    if (state.modal == TuiModal::IndexList) {
        handle_index_list_key(state, key);
        return;
    }
    if (state.modal == TuiModal::NoSqlForm) {
        handle_nosql_form_key(state, key);
        return;
    }
    if (is_transfer_modal(state.modal)) {
        handle_transfer_key(state, key);
        return;
    }
    if (state.modal != TuiModal::None) {
        // The other dialogs' keys come with them; Esc always closes one.
        if (key.code == Key::Esc) {
            close_modal(state);
        }
        return;
    }
    if (answer_connection_delete(state, key)) {
        return;
    }
    if (state.table_filter_active) {
        edit_table_filter(state, key);
        return;
    }
    if (state.result_filter_active) {
        edit_result_filter(state, key);
        return;
    }
    const KeyEvent k = normalize_key(key, state.focus);
    bool used = false;
    switch (state.focus) {
        case Focus::Connections: used = handle_connections_key(state, k); break;
        case Focus::Tables: used = handle_tables_key(state, k); break;
        case Focus::Editor: used = handle_editor_key(state, k); break;
        case Focus::Results: used = handle_results_key(state, k); break;
    }
    if (used) {
        return;
    }
    if (k.code == Key::Esc && cancel_connect(state)) {
        return;
    }
    handle_global_key(state, k);
}

void click(AppState& state, LoopState& loop, const MouseEvent& m, Clock::time_point now) {
    const auto target = hit_test(*loop.hit_areas, m.col, m.row);
    bool double_click = false;
    if (loop.last_click && loop.last_click->col == m.col && loop.last_click->row == m.row &&
        now - loop.last_click->at < kDoubleClick) {
        double_click = true;
        loop.last_click.reset();  // a third click starts over
    } else {
        loop.last_click = Click{now, m.col, m.row};
    }
    if (!target) {
        return;
    }
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, hit::Connection>) {
                state.focus = Focus::Connections;
                if (t.index < state.config.connections.size()) {
                    state.selected_folder.reset();
                    state.selected_connection = t.index;
                    if (double_click) {
                        start_connect(state);
                    }
                }
            } else if constexpr (std::is_same_v<T, hit::Folder>) {
                state.focus = Focus::Connections;
                state.selected_folder = t.path;
                if (double_click) {
                    // Folding a folder on a double click.
                    if (!state.collapsed_folders.erase(t.path)) {
                        state.collapsed_folders.insert(t.path);
                    }
                }
            } else if constexpr (std::is_same_v<T, hit::Schema>) {
                state.focus = Focus::Tables;
                state.selected_table = {t.schema, 0};
                if (double_click && !is_nosql(current_engine(state)) && t.schema < state.schemas.size()) {
                    state.schemas[t.schema].expanded = !state.schemas[t.schema].expanded;
                }
            } else if constexpr (std::is_same_v<T, hit::Table>) {
                state.focus = Focus::Tables;
                state.selected_table = {t.schema, t.table + 1};
                if (double_click && !is_nosql(current_engine(state))) {
                    open_selected_table_query(state);
                }
            } else if constexpr (std::is_same_v<T, hit::EditorText>) {
                state.focus = Focus::Editor;
                if (const auto area = editor_text_area(*loop.hit_areas)) {
                    auto& tab = state.query_tabs[state.active_tab];
                    const std::size_t row = m.row > area->y ? m.row - area->y : 0;
                    const std::size_t col = m.col > area->x ? m.col - area->x : 0;
                    tab.cursor_position = offset_at_visual_position(tab.query, row, col, area->width);
                }
            } else if constexpr (std::is_same_v<T, hit::Tab>) {
                state.focus = Focus::Editor;
                if (t.index < state.query_tabs.size()) {
                    if (t.index != state.active_tab) {
                        state.editor_selection = {};
                    }
                    state.active_tab = t.index;
                }
            } else if constexpr (std::is_same_v<T, hit::ResultRow>) {
                state.focus = Focus::Results;
                if (state.result && t.row < state.result->rows.size()) {
                    state.result_selected = t.row;
                    if (double_click && !is_nosql(current_engine(state))) {
                        open_edit_row(state);
                    }
                }
            } else if constexpr (std::is_same_v<T, hit::Panel>) {
                if (t.focus != Focus::Results || results_shown(state)) {
                    state.focus = t.focus;
                }
            }
        },
        *target);
}

void handle_mouse(AppState& state, LoopState& loop, const MouseEvent& m, Clock::time_point now) {
    if (state.modal != TuiModal::None) {
        return;
    }
    switch (m.kind) {
        case MouseKind::ScrollUp:
            handle_mouse_scroll(state, m.col, m.row, *loop.hit_areas, -1);
            break;
        case MouseKind::ScrollDown:
            handle_mouse_scroll(state, m.col, m.row, *loop.hit_areas, 1);
            break;
        case MouseKind::Down:
            if (m.button == 0) {
                click(state, loop, m, now);
            }
            break;
        default:
            break;
    }
}

std::size_t line_start(std::string_view text, std::size_t p) {
    const auto nl = text.substr(0, p).rfind('\n');
    return nl == std::string_view::npos ? 0 : nl + 1;
}

// The byte offset after `chars` characters of the line starting at `start`, at most its end.
std::size_t advance_in_line(std::string_view text, std::size_t start, std::size_t chars) {
    std::size_t pos = start;
    for (std::size_t n = 0; n < chars && pos < text.size() && text[pos] != '\n'; ++n) {
        pos = next_boundary(text, pos);
    }
    return pos;
}

// F6 and F7: export and import of the current result or one table; with Shift, of many
// tables at once.
void open_transfer_dialog(AppState& state, bool export_dialog, bool batch) {
    if (is_nosql(current_engine(state))) {
        if (export_dialog && !batch) {
            export_nosql_result(state);
        } else {
            open_nosql_transfer(state, export_dialog ? TransferMode::Export : TransferMode::Import);
        }
        return;
    }
    if (batch) {
        if (!state.connection || state.schemas.empty()) {
            set_status_message(state, "Not connected or no tables. Connect to a database first.");
        } else if (export_dialog) {
            open_batch_export(state);
        } else {
            open_batch_import(state);
        }
        return;
    }
    if (export_dialog) {
        if (!state.result) {
            set_status_message(state, "No results to export. Execute a query first.");
        } else {
            open_export_modal(state);
        }
    } else if (!state.connection) {
        set_status_message(state, "Not connected. Connect to a database first.");
    } else {
        open_import_modal(state);
    }
}

}  // namespace

std::chrono::milliseconds loop_wait(const AppState& state, bool startup_effects_running) {
    if (state.no_animations) {
        return std::chrono::milliseconds(250);
    }
    return std::chrono::milliseconds(startup_effects_running ? 16 : 33);
}

KeyEvent normalize_key(const KeyEvent& key, Focus focus) {
    KeyEvent k = key;
    const bool plain = (key.mods & (term::kCtrl | term::kAlt)) == 0;
    if (key.code == Key::Char && ctrl_only(key)) {
        switch (lower_ascii(key.ch)) {
            case U'g': return KeyEvent{Key::F, 0, 5, 0, key.kind};
            case U'o': return KeyEvent{Key::F, 0, 6, 0, key.kind};
            case U'l': return KeyEvent{Key::F, 0, 7, 0, key.kind};
            case U'e':
                if (focus == Focus::Editor) {
                    return KeyEvent{Key::Enter, 0, 0, term::kCtrl, key.kind};
                }
                break;
            case U'k':
                if (focus == Focus::Editor) {
                    return KeyEvent{Key::Char, U' ', 0, term::kCtrl, key.kind};
                }
                break;
            default:
                break;
        }
        return k;
    }
    if (key.code == Key::Char && plain) {
        if ((key.ch == U'+' || key.ch == U'-' || key.ch == U'=') && focus != Focus::Editor) {
            k.mods |= term::kAlt;
        } else if (key.ch == U'E' && focus == Focus::Tables) {
            return KeyEvent{Key::F, 0, 6, term::kShift, key.kind};
        } else if (key.ch == U'I' && focus == Focus::Tables) {
            return KeyEvent{Key::F, 0, 7, term::kShift, key.kind};
        }
    }
    return k;
}

void handle_global_key(AppState& state, const KeyEvent& k) {
    const bool ctrl = (k.mods & term::kCtrl) != 0;
    const bool alt = (k.mods & term::kAlt) != 0;
    const auto adjust = [](std::uint16_t value, int delta, int lo, int hi) {
        return static_cast<std::uint16_t>(std::clamp(static_cast<int>(value) + delta, lo, hi));
    };
    switch (k.code) {
        case Key::Tab:
            if (state.focus != Focus::Editor) {
                if (!ctrl) {
                    focus_next(state);
                }
            } else if (ctrl && (k.mods & term::kShift) != 0) {
                state.active_tab = (state.active_tab == 0 ? state.query_tabs.size() : state.active_tab) - 1;
                state.editor_selection = {};
            } else if (ctrl) {
                state.active_tab = (state.active_tab + 1) % state.query_tabs.size();
                state.editor_selection = {};
            } else {
                focus_next(state);
            }
            return;
        case Key::BackTab:
            focus_previous(state);
            return;
        case Key::Up:
        case Key::Down:
            move_in_panel(state, k.code == Key::Down ? 1 : -1);
            return;
        case Key::F:
            if (k.fn == 5) {
                state.pending_run = RunRequest::All;
            } else if (k.fn == 6 || k.fn == 7) {
                open_transfer_dialog(state, k.fn == 6, (k.mods & term::kShift) != 0);
            }
            return;
        case Key::Char:
            break;
        default:
            return;
    }
    if (ctrl && (lower_ascii(k.ch) == U'q')) {
        state.quit = true;
        return;
    }
    if (ctrl && lower_ascii(k.ch) == U's') {
        if (auto saved = save_state_tabs(state); !saved) {
            set_status_message(state, "Queries not saved: " + saved.error());
            return;
        }
        // Every tab was written, so none is modified any more.
        for (auto& tab : state.query_tabs) {
            tab.is_modified = false;
        }
        set_status_message(state, "Queries saved");
        return;
    }
    if (ctrl && lower_ascii(k.ch) == U'n') {
        open_new_connection(state);
        return;
    }
    if (ctrl && lower_ascii(k.ch) == U'r') {
        refresh_tables(state);
        return;
    }
    if (ctrl && lower_ascii(k.ch) == U't') {
        state.query_tabs.push_back(engine::config::QueryTab{fmt::format("Query {}", state.query_tabs.size() + 1), "",
                                                            0, false, std::nullopt, std::nullopt});
        state.active_tab = state.query_tabs.size() - 1;
        state.editor_selection = {};
        state.focus = Focus::Editor;
        return;
    }
    if (ctrl && k.ch >= U'1' && k.ch <= U'9') {
        const std::size_t index = k.ch - U'1';
        if (index < state.query_tabs.size()) {
            if (index != state.active_tab) {
                state.editor_selection = {};
            }
            state.active_tab = index;
            state.focus = Focus::Editor;
        }
        return;
    }
    if (ctrl) {
        return;
    }
    if (alt && (k.ch == U'+' || k.ch == U'=' || k.ch == U'-')) {
        const int sign = k.ch == U'-' ? -1 : 1;
        if (state.focus == Focus::Connections || state.focus == Focus::Tables) {
            state.left_width = adjust(state.left_width, 5 * sign, 15, 50);
        } else if (state.focus == Focus::Results) {
            state.editor_height = adjust(state.editor_height, -5 * sign, 20, 80);
        }
        return;
    }
    if (alt) {
        return;
    }
    if (state.focus != Focus::Editor && (k.ch == U'j' || k.ch == U'k')) {
        move_in_panel(state, k.ch == U'j' ? 1 : -1);
        return;
    }
    if (k.ch == U'q' && state.focus != Focus::Editor) {
        state.quit = true;
        return;
    }
    if (k.ch == U'?') {
        const auto engine = current_engine(state);
        if (engine == engine::config::DbType::MongoDB) {
            set_status_message(state,
                               "Aide MongoDB : Entrée=documents d'une collection, s=index, t=vider la collection, "
                               "F5=tout exécuter, Ctrl+Entrée=commande au curseur, v=document JSON, "
                               "Entrée/a/d=modifier/ajouter/supprimer, E/I=export/import JSON, JSON Lines, CSV,"
                               "              q=quitter");
        } else if (engine == engine::config::DbType::Redis) {
            set_status_message(state,
                               "Aide Redis : Entrée=lire la clé / déplier, /=motif SCAN, n=nouvelle clé, t=FLUSHDB, "
                               "F5=tout exécuter, Ctrl+Entrée=ligne au curseur, v=valeur JSON, "
                               "Entrée/a/d=modifier/ajouter/supprimer, E/I=export/import JSON/CSV, q=quitter");
        } else {
            set_status_message(state,
                               "Help: Tab=switch panels, Enter=connect/select/fold, F5/Ctrl+G=execute, "
                               "Ctrl+Enter/Ctrl+E=run current, n=new, d=delete, m=move, f=folder, h=hide schema, "
                               "q=quit");
        }
    }
}

void handle_mouse_scroll(AppState& state, std::uint16_t col, std::uint16_t row, const HitAreaList& hits,
                         int direction) {
    const auto target = hit_test(hits, col, row);
    if (!target) {
        return;
    }
    const auto panel = std::get_if<hit::Panel>(&*target);
    const auto is = [&](Focus f) { return panel != nullptr && panel->focus == f; };
    const auto step = [&](std::size_t value, std::size_t count) -> std::size_t {
        if (direction < 0) {
            return value > 0 ? value - 1 : 0;
        }
        return count > 0 && value + 1 < count ? value + 1 : value;
    };
    if (std::holds_alternative<hit::Connection>(*target) || std::holds_alternative<hit::Folder>(*target) ||
        is(Focus::Connections)) {
        const auto rows = connection_tree_rows(state);
        state.connections_scroll = step(state.connections_scroll, rows.size());
        if (find_tree_row(state, rows) < state.connections_scroll && state.connections_scroll < rows.size()) {
            select_tree_row(state, rows[state.connections_scroll]);
        }
    } else if (std::holds_alternative<hit::Schema>(*target) || std::holds_alternative<hit::Table>(*target) ||
               is(Focus::Tables)) {
        std::size_t count = 0;
        for (const auto& vs : visible_schemas(state)) {
            count += 1 + (state.schemas[vs.index].expanded ? vs.tables.size() : 0);
        }
        state.tables_scroll = step(state.tables_scroll, count);
    } else if (std::holds_alternative<hit::EditorText>(*target) || std::holds_alternative<hit::Tab>(*target) ||
               is(Focus::Editor)) {
        if (direction < 0) {
            cursor_line_up(state);
        } else {
            cursor_line_down(state);
        }
    } else if ((std::holds_alternative<hit::ResultRow>(*target) || is(Focus::Results)) && state.result) {
        // The offset counts matching rows; the selection is a row of the result. Compare
        // them in one index space, and select by row, never by offset.
        const auto& matching = matching_result_rows(state);
        state.result_offset = step(state.result_offset, matching.size());
        if (state.result_offset < matching.size()) {
            const auto selected_at = std::lower_bound(matching.begin(), matching.end(), state.result_selected);
            const auto position = static_cast<std::size_t>(selected_at - matching.begin());
            if (position < state.result_offset) {
                state.result_selected = matching[state.result_offset];
            }
        }
    }
}

void cursor_line_up(AppState& state) {
    auto& tab = state.query_tabs[state.active_tab];
    const std::string_view text = tab.query;
    const std::size_t p = static_cast<std::size_t>(std::min<std::uint64_t>(tab.cursor_position, text.size()));
    const std::size_t start = line_start(text, p);
    if (start == 0) {
        tab.cursor_position = 0;
        return;
    }
    const std::size_t col = base::char_count(text.substr(start, p - start));
    const std::size_t prev_start = line_start(text, start - 1);
    tab.cursor_position = advance_in_line(text, prev_start, col);
}

void cursor_line_down(AppState& state) {
    auto& tab = state.query_tabs[state.active_tab];
    const std::string_view text = tab.query;
    const std::size_t p = static_cast<std::size_t>(std::min<std::uint64_t>(tab.cursor_position, text.size()));
    const std::size_t nl = text.find('\n', p);
    if (nl == std::string_view::npos) {
        tab.cursor_position = text.size();
        return;
    }
    const std::size_t start = line_start(text, p);
    const std::size_t col = base::char_count(text.substr(start, p - start));
    tab.cursor_position = advance_in_line(text, nl + 1, col);
}

std::size_t offset_at_visual_position(std::string_view text, std::size_t row, std::size_t col, std::size_t wrap) {
    // The editor's rows: clusters by the columns they take, a wide one that does not fit
    // starting the next row.
    std::size_t r = 0, c = 0, pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\n') {
            if (r == row) {
                return pos;
            }
            ++r;
            c = 0;
            ++pos;
            continue;
        }
        const std::size_t end = term::cluster_end(text, pos);
        const std::size_t width = term::cluster_width(text.substr(pos, end - pos));
        if (c > 0 && c + width > wrap) {
            if (r == row) {
                return pos;  // right of a row's end: that end
            }
            ++r;
            c = 0;
        }
        if (r == row && col < c + std::max<std::size_t>(width, 1)) {
            return pos;
        }
        c += width;
        pos = end;
        if (c >= wrap) {
            if (r == row) {
                return pos;
            }
            ++r;
            c = 0;
        }
    }
    return text.size();
}

void route_event(AppState& state, LoopState& loop, const term::Event& event, Clock::time_point now) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) {
        if (key->kind == KeyKind::Press) {
            handle_key(state, *key);
        }
    } else if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
        handle_mouse(state, loop, *mouse, now);
    } else if (const auto* paste = std::get_if<term::PasteEvent>(&event)) {
        handle_paste(state, *paste);
    }
    // Focus changes are dropped; a resize shows at the next draw, which reads the size.
}

std::expected<void, std::string> draw_frame(term::Screen& screen, AppState& state, HitAreaList& hits) {
    return screen.draw([&](term::Frame& frame) { draw_tui(frame, frame.area(), state, hits); });
}

std::expected<void, std::string> tui_event_loop(term::Screen& screen, term::EventSource& events, AppState& state) {
    LoopState loop;
    if (!state.no_animations) {
        loop.animations = start_animations(std::random_device{}());
    }
    // Blocking engine work started by a key runs on the runtime while frames keep coming.
    std::optional<std::string> terminal_failure;
    if (state.runtime != nullptr) {
        state.work_runner = [&](std::function<void(std::stop_token)> job, bool cancellable) {
            auto cancelled = run_cancellable(screen, events, state, *loop.hit_areas, *state.runtime, std::move(job),
                                             cancellable);
            if (!cancelled) {
                terminal_failure = cancelled.error();
                return false;
            }
            return *cancelled;
        };
    }
    struct RunnerReset {
        AppState& state;
        ~RunnerReset() { state.work_runner = nullptr; }
    } runner_reset{state};
    while (true) {
        if (events.take_redraw_request()) {
            screen.invalidate();
        }
        loop.last_modal = state.modal;
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loop.started_at);
        // The effects go over the finished content of the frame.
        auto drawn = screen.draw([&](term::Frame& frame) {
            draw_tui(frame, frame.area(), state, *loop.hit_areas);
            apply_animations(frame.buffer, frame.area(), state, loop.animations, age);
        });
        if (!drawn) {
            return drawn;
        }
        auto event = events.poll_event(loop_wait(state, startup_effects_running(loop.animations)));
        if (!event) {
            return std::unexpected(event.error());
        }
        if (events.stop_signal() != 0) {
            // Asked to end from outside (the terminal closed, a kill): the teardown saves.
            state.quit = true;
            return {};
        }
        apply_config_secrets(state);
        if (*event) {
            route_event(state, loop, **event, Clock::now());
            if (std::holds_alternative<KeyEvent>(**event) || std::holds_alternative<term::PasteEvent>(**event)) {
                state.last_input_at = Clock::now();
            }
        }
        (void)autosave_tabs(state, Clock::now());
        if (terminal_failure) {
            return std::unexpected(*terminal_failure);
        }
        if (state.quit) {
            return {};
        }
        if (auto done = after_event(screen, events, state, *loop.hit_areas); !done) {
            return done;
        }
        if (terminal_failure) {
            return std::unexpected(*terminal_failure);
        }
        if (state.quit) {
            return {};
        }
    }
}

std::expected<void, std::string> after_event(term::Screen& screen, term::EventSource& events, AppState& state,
                                             HitAreaList& hits) {
    if (state.clipboard_osc52) {
        // The terminal may not allow clipboard writes; the copy is kept in the state anyway.
        (void)screen.write_control(*state.clipboard_osc52);
        state.clipboard_osc52.reset();
    }
    if (state.pending_action) {
        // Keys typed while the action works were aimed at its progress, not at what comes
        // after: they are dropped, except Ctrl+Q, which quits once it is done.
        const auto drop_typed = [&] {
            for (int i = 0; i < 4096; ++i) {
                auto event = events.poll_event(std::chrono::milliseconds(1));
                if (!event || !*event) {
                    return;
                }
                const auto* key = std::get_if<KeyEvent>(&**event);
                if (key != nullptr && key->kind == KeyKind::Press && key->code == Key::Char && ctrl_only(*key) &&
                    lower_ascii(key->ch) == U'q') {
                    state.quit = true;
                }
            }
        };
        // Emptying tables reads the keys itself while each DELETE runs (Esc stops it): its
        // progress frames leave them alone.
        const bool reads_keys = *state.pending_action == TuiModal::Truncate ||
                                *state.pending_action == TuiModal::BatchTruncate;
        run_pending_transfer(state, [&] {
            (void)draw_frame(screen, state, hits);
            if (!reads_keys) {
                drop_typed();
            }
        });
        drop_typed();
        if (state.quit) {
            return {};
        }
    }
    if (state.pending_run && is_nosql(current_engine(state))) {
        // MongoDB and Redis consoles run through their own script runner, inline.
        const bool at_cursor = *state.pending_run == RunRequest::AtCursor;
        state.pending_run.reset();
        run_nosql_from_editor(state, at_cursor);
    }
    if (state.pending_run) {
        const RunRequest kind = *state.pending_run;
        state.pending_run.reset();
        if (auto job = prepare_run(state, kind)) {
            if (state.runtime == nullptr) {
                apply_run(state, execute_run(*job, {}));
            } else {
                RunOutcome outcome;
                auto cancelled = run_cancellable(screen, events, state, hits, *state.runtime,
                                                 [&](std::stop_token stop) { outcome = execute_run(*job, stop); });
                if (!cancelled) {
                    return std::unexpected(cancelled.error());
                }
                if (*cancelled) {
                    state.busy = false;
                    set_status_message(state, "Query cancelled");
                } else {
                    apply_run(state, std::move(outcome));
                }
            }
        }
    }
    drain_sign_in_prompts(state);
    // A finished connection attempt is applied once no dialog is open.
    if (state.modal == TuiModal::None) {
        poll_connect(state);
    }
    poll_column_loads(state);
    return {};
}

BusyInput route_busy_event(AppState& state, const term::Event& event) {
    if (const auto* paste = std::get_if<term::PasteEvent>(&event)) {
        if (state.modal == TuiModal::None && (state.focus == Focus::Editor || state.table_filter_active ||
                                              state.result_filter_active)) {
            handle_paste(state, *paste);
        }
        return BusyInput::Kept;
    }
    const auto* key = std::get_if<KeyEvent>(&event);
    if (key == nullptr || key->kind != KeyKind::Press) {
        return BusyInput::Kept;
    }
    if (key->code == Key::Esc) {
        return BusyInput::Cancel;
    }
    if (key->code == Key::Char && ctrl_only(*key) && lower_ascii(key->ch) == U'q') {
        return BusyInput::CancelAndQuit;
    }
    if (state.modal != TuiModal::None) {
        return BusyInput::Kept;
    }
    const bool ctrl = (key->mods & term::kCtrl) != 0;
    const bool alt = (key->mods & term::kAlt) != 0;
    if (state.table_filter_active || state.result_filter_active) {
        // Enter only ends the typing; the filter's other keys edit its text.
        if (state.table_filter_active) {
            edit_table_filter(state, *key);
        } else {
            edit_result_filter(state, *key);
        }
        return BusyInput::Kept;
    }
    if (state.focus != Focus::Editor) {
        return BusyInput::Kept;
    }
    bool typing = false;
    switch (key->code) {
        case Key::Char: {
            const char32_t c = lower_ascii(key->ch);
            typing = !ctrl || alt || c == U'a' || c == U'c' || c == U'x';
            break;
        }
        case Key::Enter: typing = !ctrl; break;
        case Key::Backspace:
        case Key::Delete:
        case Key::Left:
        case Key::Right:
        case Key::Up:
        case Key::Down:
        case Key::Home:
        case Key::End: typing = true; break;
        default: break;
    }
    if (typing) {
        (void)handle_editor_key(state, *key);
    }
    return BusyInput::Kept;
}

std::expected<bool, std::string> run_cancellable(term::Screen& screen, term::EventSource& events, AppState& state,
                                                 HitAreaList& hits, base::Runtime& runtime,
                                                 std::function<void(std::stop_token)> job, bool cancellable) {
    base::TaskHandle task = runtime.spawn(std::move(job));
    bool cancelled = false;
    state.busy = true;
    state.query_running = true;
    state.query_cancellable = cancellable;
    while (!task.is_finished()) {
        if (events.take_redraw_request()) {
            screen.invalidate();
        }
        auto drawn = draw_frame(screen, state, hits);
        auto event = drawn ? events.poll_event(std::chrono::milliseconds(33))
                           : std::expected<std::optional<term::Event>, std::string>(std::unexpected(drawn.error()));
        if (!event) {
            task.abort();
            task.wait();
            state.busy = false;
            state.query_running = false;
            return std::unexpected(event.error());
        }
        if (events.stop_signal() != 0) {
            // Ending from outside: the query stops on the server before the program goes;
            // work that cannot be stopped is not waited for.
            state.quit = true;
            if (cancellable && !cancelled) {
                cancelled = true;
                task.abort();
            } else if (!cancellable && state.quit_now) {
                state.quit_now();
            }
            task.wait();
            break;
        }
        if (*event) {
            state.last_input_at = Clock::now();
            const BusyInput input = route_busy_event(state, **event);
            if (input == BusyInput::CancelAndQuit) {
                state.quit = true;
                if (!cancellable && state.quit_now) {
                    // The process ends with the work's connection, which is all that
                    // can stop it on the server.
                    state.quit_now();
                }
            }
            if (input != BusyInput::Kept && cancellable && !cancelled) {
                cancelled = true;
                task.abort();
                set_status_message(state, "Cancelling...");
            } else if (input == BusyInput::Cancel && !cancellable) {
                set_status_message(state, kUnstoppableWork);
            }
        }
    }
    state.busy = false;
    state.query_running = false;
    return cancelled;
}

}  // namespace ql::tui
