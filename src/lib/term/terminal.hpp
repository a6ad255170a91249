// The terminal itself: raw mode and the screen modes we use, each pushed with its undo,
// and the undo replayed on every way out (restore, destructor, exit, std::terminate,
// fatal signals, suspend); reading events with a time limit.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/term/input.hpp"
#include "lib/term/screen.hpp"

namespace ql::term {

struct TerminalOptions {
    bool mouse = true;
    bool bracketed_paste = true;
    bool extended_keys = true;  // modifyOtherKeys, and the kitty protocol when answered
    bool drop_motion = true;
    std::chrono::milliseconds escape_timeout{50};
    // SIGTERM, SIGHUP and SIGINT only ask the program to end (see `stop_signal`), so it
    // can save its work and close what it opened; a second one, or ten seconds without
    // the program ending, restores the terminal and ends it at once.
    bool graceful_stop = false;
};

// Where events come from: the terminal, or a script in tests.
class EventSource {
public:
    virtual ~EventSource() = default;
    [[nodiscard]] virtual std::expected<std::optional<Event>, std::string> poll_event(
        std::chrono::milliseconds timeout) = 0;
    // True once after the screen's content was lost (a suspend): repaint everything.
    [[nodiscard]] virtual bool take_redraw_request() = 0;
    // The signal that asked the program to end, or 0. Waits for input end at once then.
    [[nodiscard]] virtual int stop_signal() { return 0; }
};

class Terminal final : public Backend, public EventSource {
public:
    // Refuses when either descriptor is not a terminal, or another Terminal is open.
    static std::expected<std::unique_ptr<Terminal>, std::string> open(TerminalOptions options, int in = 0,
                                                                       int out = 1);
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Undoes every mode change, newest first, then the raw mode; later calls do nothing.
    std::expected<void, std::string> restore();
    std::expected<Size, std::string> size() override;
    std::expected<void, std::string> write(std::string_view bytes) override;
    // Waits up to `timeout` for one event; none when the time passed.
    std::expected<std::optional<Event>, std::string> poll_event(std::chrono::milliseconds timeout) override;
    bool take_redraw_request() override;
    int stop_signal() override;
    // The kitty keyboard protocol was answered and switched on.
    [[nodiscard]] bool kitty_keys() const { return kitty_; }

private:
    Terminal(TerminalOptions options, int in, int out);
    void handle_replies();

    TerminalOptions options_;
    int in_;
    int out_;
    InputParser parser_;
    bool kitty_ = false;
    bool awaiting_kitty_ = false;
    std::chrono::steady_clock::time_point last_byte_{};
};

}  // namespace ql::term
