#include "tui/tui.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/config/config.hpp"
#include "lib/term/screen.hpp"
#include "lib/term/terminal.hpp"
#include "tui/state/app_state.hpp"
#include "tui/actions/config_secrets.hpp"
#include "tui/actions/connect.hpp"
#include "tui/event_loop.hpp"
#include "tui/ui/splash.hpp"

namespace ql::tui {

namespace {

void print_error(std::string_view text) {
    // Server texts end up here: their control characters are shown, not obeyed.
    const std::string line = fmt::format("Error: {}\n", base::escape_controls(text, true));
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
}

// The terminal's events, after one key already read (the one that skipped the title).
class FirstKeyThen final : public term::EventSource {
public:
    FirstKeyThen(term::EventSource& events, std::optional<term::KeyEvent> first) : events_(events), first_(first) {}
    std::expected<std::optional<term::Event>, std::string> poll_event(std::chrono::milliseconds timeout) override {
        if (first_) {
            const term::Event event{*first_};
            first_.reset();
            return std::optional<term::Event>(event);
        }
        return events_.poll_event(timeout);
    }
    bool take_redraw_request() override { return events_.take_redraw_request(); }
    int stop_signal() override { return events_.stop_signal(); }

private:
    term::EventSource& events_;
    std::optional<term::KeyEvent> first_;
};

}  // namespace

std::vector<std::string> tear_down(AppState& state, const std::function<std::expected<void, std::string>()>& restore) {
    // Every step is attempted and every failure kept, so one failure never costs the
    // saves after it.
    std::vector<std::string> failures;
    if (state.connect_attempt) {
        cancel_connect(state);
    }
    if (auto restored = restore(); !restored) {
        failures.push_back(restored.error());
    }
    // Saved before the connection closes, so a server slow to say goodbye (or a kill
    // that runs out of patience) cannot cost them.
    if (auto saved = save_state_config(state); !saved) {
        failures.push_back(saved.error());
    }
    if (auto saved = save_state_tabs(state); !saved) {
        failures.push_back(saved.error());
    }
    if (state.connection) {
        engine::db::close_connection(std::move(*state.connection));
        state.connection.reset();
    }
    return failures;
}

std::expected<void, std::string> run_tui(bool debug, bool no_animations, const ExitReleaseCheck& release_check) {
    engine::config::AppConfig config;
    std::optional<std::string> config_error;
    // The keyring may take a while: its secrets are read once the screen is up.
    if (auto loaded = engine::config::load_config_file()) {
        config = std::move(*loaded);
    } else {
        config_error = loaded.error();
    }
    term::TerminalOptions options;
    options.graceful_stop = true;  // a kill or a hang-up still saves and closes
    auto terminal = term::Terminal::open(options);
    if (!terminal) {
        return std::unexpected(terminal.error());
    }
    term::Screen screen(**terminal);
    AppState state = new_app_state(std::move(config), debug, no_animations);
    // Connecting and console runs happen here, so the screen never waits on a server.
    base::Runtime runtime(0, 64);
    state.runtime = &runtime;
    state.config_load_error = config_error;
    install_sign_in_notifier(state);
    // Work that cannot be stopped (a MongoDB command) is never waited for at the end: the
    // work is saved, the terminal given back, and the process ends with its connections.
    state.quit_now = [&] {
        (void)save_state_tabs(state);
        (void)save_state_config(state);
        (void)(*terminal)->restore();
        screen.note_cursor_shown();
        if (const int stop_signal = (*terminal)->stop_signal(); stop_signal != 0) {
            std::signal(stop_signal, SIG_DFL);
            std::raise(stop_signal);
        }
        std::fflush(nullptr);
        std::_Exit(0);
    };
    if (!config_error) {
        start_config_secrets(state);
    }
    if (state.tabs_load_error) {
        set_status_message(state, fmt::format("queries.toml could not be read ({}); it will not be saved over",
                                              *state.tabs_load_error));
    }
    if (state.config_load_error) {
        set_status_message(state, fmt::format("config.toml could not be read ({}); it will not be saved over",
                                              *state.config_load_error));
    }
    if (debug) {
        set_status_message(state, "Debug mode enabled - queries will be shown in editor");
    }
    // The title screen plays unless animations are off; the key that skips it still acts.
    std::expected<void, std::string> loop_outcome;
    std::optional<term::KeyEvent> skipped_with;
    if (!no_animations) {
        auto splash = show_splash(screen, **terminal, std::chrono::steady_clock::now, std::random_device{}());
        if (splash) {
            skipped_with = *splash;
        } else {
            loop_outcome = std::unexpected(splash.error());
        }
    }
    if (loop_outcome) {
        FirstKeyThen events(**terminal, skipped_with);
        loop_outcome = tui_event_loop(screen, events, state);
    }

    if ((*terminal)->stop_signal() != 0) {
        // Asked to end from outside: the work is written before anything else happens.
        (void)save_state_tabs(state);
        (void)save_state_config(state);
    }
    auto failures = tear_down(state, [&] { return (*terminal)->restore(); });
    screen.note_cursor_shown();
    // Also a signal that came during the teardown: it waited for the saves.
    if (const int stop_signal = (*terminal)->stop_signal(); stop_signal != 0) {
        // Everything is saved and closed: end the way the signal asked, for whoever waits.
        std::signal(stop_signal, SIG_DFL);
        std::raise(stop_signal);
    }
    if (!loop_outcome) {
        print_error(loop_outcome.error());
    }
    if (failures.empty()) {
        // Printed on the normal screen, after the full-screen interface is gone.
        if (release_check) {
            if (auto notice = release_check(state.config.skipped_version)) {
                std::fputs((*notice + "\n").c_str(), stdout);
                std::fflush(stdout);
            }
        }
        return {};
    }
    for (std::size_t i = 0; i + 1 < failures.size(); ++i) {
        print_error(failures[i]);
    }
    return std::unexpected(failures.back());
}

}  // namespace ql::tui
