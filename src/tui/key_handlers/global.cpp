/*
 * Works in two stages: normalize_key rewrites alias keys according to the focused panel, and
 * handle_global_key acts on the keys that no panel used. Between them they cover focus, query
 * tabs, runs, transfers, saving, panel sizes, help and quitting. Runs are only recorded in
 * pending_run, and quitting only sets a flag. Switching to a different query tab clears
 * editor_selection, because its offsets belong to the text of the tab being left.
 */
#include "tui/key_handlers/global.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tui/actions/connect.hpp"
#include "tui/actions/connection_form.hpp"
#include "tui/actions/nosql_transfer.hpp"
#include "tui/actions/transfer.hpp"
#include "tui/key_handlers/panels.hpp"
#include "tui/state/result_rows.hpp"
#include "tui/state/tree.hpp"

namespace ql::tui {

using term::Key;
using term::KeyEvent;

namespace {

// Shift is allowed, but Ctrl+Alt is not, so such a chord is not turned into an alias.
bool ctrl_only(const KeyEvent& k) { return (k.mods & term::kCtrl) != 0 && (k.mods & term::kAlt) == 0; }

// Lets Ctrl+G match whether the terminal reports g or G; characters outside A to Z come back
// unchanged.
char32_t lower_ascii(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

// Goes round Connections, Tables, Editor and Results. Results is skipped while results_shown is
// false, so the focus does not land on a panel that is not there; focus_previous makes the same
// test in the other direction.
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

// F6 and F7: export and import of the current result or one table; with Shift, of many
// tables at once.
void open_transfer_dialog(AppState& state, bool export_dialog, bool batch) {
    if (is_nosql(current_engine(state))) {
        // For these engines only F6 without Shift exports the current result directly. Shift+F6
        // and both forms of F7 open the common transfer dialog, so Shift makes no difference to an
        // import.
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
        // Exporting needs a result, not a connection; importing needs the connection.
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

// Aliases replace the modifiers outright and keep only the event kind. Ctrl+O thus becomes F6
// without Ctrl or Shift, which asks for a single export, while E in the Tables panel becomes
// Shift+F6, the one for many tables.
KeyEvent normalize_key(const KeyEvent& key, Focus focus) {
    KeyEvent k = key;
    // Shift is left out of this test because capital E and I, and + on many keyboards, are typed
    // with it.
    const bool plain = (key.mods & (term::kCtrl | term::kAlt)) == 0;
    if (key.code == Key::Char && ctrl_only(key)) {
        switch (lower_ascii(key.ch)) {
            case U'g': return KeyEvent{Key::F, 0, 5, 0, key.kind};
            case U'o': return KeyEvent{Key::F, 0, 6, 0, key.kind};
            case U'l': return KeyEvent{Key::F, 0, 7, 0, key.kind};
            case U'e':
                // Only the editor has a use for these two: Ctrl+E becomes Ctrl+Enter, which runs
                // at the cursor, and Ctrl+K becomes Ctrl+Space, which asks for completions.
                // Elsewhere they pass through unchanged.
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
        // Outside the editor the bare signs gain Alt, so the resize code below has one form to
        // test; in the editor they stay text.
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
    // The sum is made in int, so a negative delta cannot wrap the unsigned value: a width of 15
    // with -5 gives 10, which is clamped back to 15.
    const auto adjust = [](std::uint16_t value, int delta, int lo, int hi) {
        return static_cast<std::uint16_t>(std::clamp(static_cast<int>(value) + delta, lo, hi));
    };
    switch (k.code) {
        case Key::Tab:
            // Ctrl+Tab switches query tabs only while the editor has the focus; in other panels it
            // does nothing.
            if (state.focus != Focus::Editor) {
                if (!ctrl) {
                    focus_next(state);
                }
            } else if (ctrl && (k.mods & term::kShift) != 0) {
                // At index 0 the count stands in for the index, so with three tabs the step back
                // gives 3 - 1 = 2 instead of underflowing.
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
        // On failure the function returns before the loop, so the tabs keep their modified marks.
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
        // The name uses the count before the push: with two tabs open, the new one is called
        // "Query 3".
        state.query_tabs.push_back(engine::config::QueryTab{fmt::format("Query {}", state.query_tabs.size() + 1), "",
                                                            0, false, std::nullopt, std::nullopt});
        state.active_tab = state.query_tabs.size() - 1;
        state.editor_selection = {};
        state.focus = Focus::Editor;
        return;
    }
    if (ctrl && k.ch >= U'1' && k.ch <= U'9') {
        // Key 1 means index 0. A digit past the last tab is ignored, and the digit of the current
        // tab keeps the selection while moving the focus to the editor.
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
    // Stops the remaining Ctrl chords here; otherwise Ctrl+J would act as j and move the
    // selection.
    if (ctrl) {
        return;
    }
    if (alt && (k.ch == U'+' || k.ch == U'=' || k.ch == U'-')) {
        const int sign = k.ch == U'-' ? -1 : 1;
        if (state.focus == Focus::Connections || state.focus == Focus::Tables) {
            // The left column moves in steps of 5 and stays between 15 and 50.
            state.left_width = adjust(state.left_width, 5 * sign, 15, 50);
        } else if (state.focus == Focus::Results) {
            // The sign is reversed because the stored size is the editor's: + on Results takes the
            // height from 50 to 45, leaving more for the results.
            state.editor_height = adjust(state.editor_height, -5 * sign, 20, 80);
        }
        return;
    }
    // The same barrier for Alt, so Alt+Q does not quit and Alt+J does not move.
    if (alt) {
        return;
    }
    // In the editor these letters are text, so j, k and q act as commands only when another panel
    // has the focus.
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

}  // namespace ql::tui
