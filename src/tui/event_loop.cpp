/*
 * Drives the terminal interface from one thread: tui_event_loop draws, polls and passes the event
 * to route_event, whose handlers leave requests in AppState such as pending_action, pending_run,
 * clipboard_osc52 and quit. after_event then carries those out before the next frame. Blocking
 * work goes through run_cancellable, which takes over drawing and polling until the job ends and
 * sifts input through route_busy_event. Handlers reach that same function through
 * state.work_runner, which is installed only while the loop runs. The hit areas filled by a draw
 * are what the next mouse event is matched against.
 */
#include "tui/event_loop.hpp"

#include <algorithm>
#include <random>
#include <variant>

#include "tui/actions/completion.hpp"
#include "tui/actions/config_secrets.hpp"
#include "tui/actions/connect.hpp"
#include "tui/actions/console.hpp"
#include "tui/actions/folders.hpp"
#include "tui/actions/nosql.hpp"
#include "tui/actions/nosql_dialogs.hpp"
#include "tui/actions/nosql_edit.hpp"
#include "tui/actions/nosql_transfer.hpp"
#include "tui/actions/row_edit.hpp"
#include "tui/actions/structure.hpp"
#include "tui/actions/transfer.hpp"
#include "tui/key_handlers/dialogs.hpp"
#include "tui/key_handlers/global.hpp"
#include "tui/key_handlers/mouse.hpp"
#include "tui/key_handlers/panels.hpp"
#include "tui/key_handlers/paste.hpp"
#include "tui/ui/frame.hpp"

namespace ql::tui {

using term::Key;
using term::KeyEvent;
using term::KeyKind;
using term::MouseEvent;
using term::MouseKind;

namespace {

// The comparison is strict: a second click after 499 ms still pairs up, one after 500 ms does not.
constexpr auto kDoubleClick = std::chrono::milliseconds(500);

// Shift is not looked at, so Ctrl+Shift+Q passes as well; Ctrl+Alt does not.
bool ctrl_only(const KeyEvent& k) { return (k.mods & term::kCtrl) != 0 && (k.mods & term::kAlt) == 0; }

// Folds A to Z only and returns other code points as they are, so accented capitals stay distinct.
char32_t lower_ascii(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

// The first stage that claims the key ends the search: open dialog, connection delete question,
// filter being typed, focused panel, then global keys. Moving a stage changes which keys leak
// through, for instance letters of a filter acting as shortcuts.
void handle_key(AppState& state, const KeyEvent& key) {
    if (state.modal == TuiModal::EditRow || state.modal == TuiModal::AddRow || state.modal == TuiModal::DeleteRow) {
        // Copied before the handler runs, so the choice of save, insert or delete rests on the
        // dialog that received the key, whatever the handler does to state.modal.
        const TuiModal modal = state.modal;
        if (handle_row_modal_key(state, key)) {
            // Only editing and adding have a separate path for NoSQL engines; deleting goes to
            // delete_selected_row whatever the engine.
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
    if (state.modal == TuiModal::NoSqlConfirm) {
        handle_nosql_confirm_key(state, key);
        return;
    }
    if (state.modal == TuiModal::ValueViewer) {
        handle_value_viewer_key(state, key);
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
    // Any dialog without a branch above swallows its keys here, so no panel or global shortcut
    // acts underneath it. New dialogs need their branch before this point.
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
    // Filters take the raw key, before normalize_key, so a typed '+' stays text instead of
    // becoming a shortcut. If both filter flags were set, the table filter would win.
    if (state.table_filter_active) {
        edit_table_filter(state, key);
        return;
    }
    if (state.result_filter_active) {
        edit_result_filter(state, key);
        return;
    }
    // Aliases depend on the focus: Ctrl+E becomes Ctrl+Enter in the editor but stays Ctrl+E in the
    // connections panel.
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
    // Esc reaches a running connection attempt only when the focused panel had no use for it; if
    // there is nothing to cancel it goes on to the global keys.
    if (k.code == Key::Esc && cancel_connect(state)) {
        return;
    }
    handle_global_key(state, k);
}

// Remembers the click even when it hits nothing, so timing depends on position alone. With presses
// on one cell at 0, 499 and 600 ms, the second is a double click and the third a single one,
// because the pair cleared last_click.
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
    handle_click(state, *target, *loop.hit_areas, m.col, m.row, double_click);
}

// Both clicks and the wheel are dropped while a dialog is open, so nothing can change in the
// panels behind it.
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

}  // namespace

// The caller supplies `now`, which is used only for double-click timing, so that timing can be
// driven with chosen instants.
void route_event(AppState& state, LoopState& loop, const term::Event& event, Clock::time_point now) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) {
        // Terminals that report releases and repeats send several events for one key; acting on
        // the press alone keeps it from running more than once.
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

// Returns normally on quit or a stop signal, and with an error text when drawing or reading the
// terminal fails, including a failure that happened inside work_runner.
std::expected<void, std::string> tui_event_loop(term::Screen& screen, term::EventSource& events, AppState& state) {
    LoopState loop;
    if (!state.no_animations) {
        loop.animations = start_animations(std::random_device{}());
    }
    // Blocking engine work started by a key runs on the runtime while frames keep coming.
    std::optional<std::string> terminal_failure;
    if (state.runtime != nullptr) {
        // The runner can only answer with a bool, so a terminal error is parked in
        // terminal_failure, which the loop checks after routing and again after after_event. The
        // lambda refers to locals of this function.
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
    // Clears the runner on every way out of the loop, since it holds references to `loop` and
    // `terminal_failure`. Being declared after both, this guard is destroyed before them.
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
        // The timeout bounds how long finished background work waits to be collected: a poll that
        // yields no event still goes through the steps below.
        auto event = events.poll_event(loop_wait(state, startup_effects_running(loop.animations)));
        if (!event) {
            return std::unexpected(event.error());
        }
        // Checked before routing, so an event that arrived together with the signal is not acted
        // on.
        if (events.stop_signal() != 0) {
            // Asked to end from outside (the terminal closed, a kill): the teardown saves.
            state.quit = true;
            return {};
        }
        apply_config_secrets(state);
        if (*event) {
            route_event(state, loop, **event, Clock::now());
            // Mouse and resize events do not count as input here. The time is read after routing,
            // so long work started by a key is not counted as idle time.
            if (std::holds_alternative<KeyEvent>(**event) || std::holds_alternative<term::PasteEvent>(**event)) {
                state.last_input_at = Clock::now();
            }
        }
        (void)autosave_tabs(state, Clock::now());
        // Comes after the autosave, so a lost terminal does not skip it, and before the quit
        // check, so the error is reported even when both happen in one pass.
        if (terminal_failure) {
            return std::unexpected(*terminal_failure);
        }
        // Leaving here skips after_event, so a run or transfer requested in the same pass is not
        // started.
        if (state.quit) {
            return {};
        }
        if (auto done = after_event(screen, events, state, *loop.hit_areas); !done) {
            return done;
        }
        // Checked a second time because a pending action may itself have used the work runner.
        if (terminal_failure) {
            return std::unexpected(*terminal_failure);
        }
        if (state.quit) {
            return {};
        }
    }
}

// Requests are served in a fixed order: clipboard, pending action, console run, then sign-in
// prompts, connection and column loads. A failing run_cancellable is the only source of an error
// here.
std::expected<void, std::string> after_event(term::Screen& screen, term::EventSource& events, AppState& state,
                                             HitAreaList& hits) {
    if (state.clipboard_osc52) {
        // The terminal may not allow clipboard writes; the copy is kept in the state anyway.
        (void)screen.write_control(*state.clipboard_osc52);
        // Cleared even when the write failed, so the copy is not sent again on each pass.
        state.clipboard_osc52.reset();
    }
    if (state.pending_action) {
        // Keys typed while the action works were aimed at its progress, not at what comes
        // after: they are dropped, except Ctrl+Q, which quits once it is done.
        const auto drop_typed = [&] {
            // Stops at the first poll that brings nothing within 1 ms; the cap of 4096 keeps a
            // steady stream of input from holding the loop. A read error also just ends the
            // draining.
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
        // reads_keys was settled beforehand, so the callback does not depend on pending_action
        // still being set while the action works.
        run_pending_transfer(state, [&] {
            (void)draw_frame(screen, state, hits);
            if (!reads_keys) {
                drop_typed();
            }
        });
        // Catches what was typed after the last progress frame, for the truncating actions too.
        drop_typed();
        if (state.quit) {
            return {};
        }
    }
    if (state.pending_run && is_nosql(current_engine(state))) {
        // MongoDB and Redis consoles run through their own script runner, inline.
        const bool at_cursor = *state.pending_run == RunRequest::AtCursor;
        // Consumes the request, so the general branch below does not run the same text a second
        // time.
        state.pending_run.reset();
        run_nosql_from_editor(state, at_cursor);
    }
    if (state.pending_run) {
        const RunRequest kind = *state.pending_run;
        state.pending_run.reset();
        // The request is already cleared, so when prepare_run yields no job it is simply dropped.
        if (auto job = prepare_run(state, kind)) {
            if (state.runtime == nullptr) {
                // Without a runtime the query blocks the loop, and the empty stop token can never
                // ask it to stop.
                apply_run(state, execute_run(*job, {}));
            } else {
                RunOutcome outcome;
                // Capturing `outcome` and `job` by reference relies on run_cancellable returning
                // only once the task has ended.
                auto cancelled = run_cancellable(screen, events, state, hits, *state.runtime,
                                                 [&](std::stop_token stop) { outcome = execute_run(*job, stop); });
                if (!cancelled) {
                    return std::unexpected(cancelled.error());
                }
                // A cancelled run's outcome is discarded, even if the query managed to finish
                // before the stop reached it.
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
    // Not tied to the dialog check above: column loads are collected while a dialog is open too.
    poll_column_loads(state);
    return {};
}

// Only decides and edits text; aborting the job and setting `quit` are left to run_cancellable.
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
    // Tested before dialogs and filters, so Esc stops the work rather than closing what is on
    // screen.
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
            // With Ctrl alone only A, C and X get through: Ctrl+W is dropped, while Ctrl+Alt
            // combinations count as typed characters.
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

// The job's result is not passed back: it must write to something it captured, which the caller
// reads after the return. A job already finished at the first check draws no frame.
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
        // A failed draw is turned into a poll error, so one branch below stops the job for both
        // cases.
        auto event = drawn ? events.poll_event(std::chrono::milliseconds(33))
                           : std::expected<std::optional<term::Event>, std::string>(std::unexpected(drawn.error()));
        if (!event) {
            task.abort();
            // Abort only asks the job to stop; waiting keeps it from outliving what it captured by
            // reference.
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
                // If quit_now returns or is not set, the wait below still lets the job run to its
                // end.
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
            // Only the first Esc or Ctrl+Q aborts; later ones during the same job change nothing
            // more, apart from Ctrl+Q setting `quit`.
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
    // True means a stop was asked for, not that the job ended early.
    return cancelled;
}

}  // namespace ql::tui
