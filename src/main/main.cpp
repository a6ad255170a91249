// Process entry of quietLighthouse: reads the command line, then runs exactly one mode
// (window, terminal or foreground update) and turns its outcome into the exit status.
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "cli_link/cli_link.hpp"
#include "gui/gui.hpp"
#include "main/cli.hpp"
#include "tui/tui.hpp"
#include "updater/background.hpp"
#include "updater/updater.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view GUI_TARGET = "quietLighthouse::gui";

// Flushes after each write, so a progress line is out before the slow call that follows it, even
// when the stream is a pipe and would otherwise be buffered. The length comes from the view, which
// needs no terminating zero.
void write_all(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

// Errors carry texts from outside (the release manifest, servers): their control characters
// are shown, never obeyed by the terminal.
void write_error(std::string_view error) {
    write_all(stderr, fmt::format("Error: {}\n", ql::base::escape_controls(error, true)));
}

// Succeeds both when there is nothing newer and after an installation; an error is returned as
// text, which run prints and turns into exit status 1.
std::expected<void, std::string> run_update() {
    ql::updater::remove_stale_staging_dirs();
    write_all(stdout, fmt::format("Current version: {}\nChecking for updates…\n", ql::updater::VERSION));
    auto found = ql::updater::check_for_update();
    if (!found) {
        return std::unexpected(fmt::format("update check failed: {}", found.error()));
    }
    // Two layers are told apart here: the outer one says whether the check worked, the inner one
    // whether it found a release. The double dereference below needs both tests first.
    if (!found->has_value()) {
        write_all(stdout, "quietLighthouse is up to date.\n");
        return {};
    }
    // Refers into found, which therefore has to live until the installation is over.
    const ql::updater::ReleaseInfo& release = **found;
    const std::string version = ql::base::escape_controls(ql::updater::semver_text(release.version));
    write_all(stdout, fmt::format("Installing v{}…\n", version));
    auto installed = ql::updater::download_and_install(release);
    if (!installed) {
        return std::unexpected(installed.error());
    }
    write_all(stdout, fmt::format("Updated to v{}. Restart quietLighthouse to use it.\n", version));
    return {};
}

// The interface runs as a task while this thread blocks in wait(), which keeps the locals captured
// by reference alive for as long as the task uses them.
std::expected<void, std::string> run_terminal(bool debug, bool no_animations) {
    ql::base::init_logging();
    try {
        ql::base::Runtime runtime;
        std::expected<void, std::string> outcome;
        runtime
            .spawn([&](const std::stop_token&) {
                // Caught inside the task, on the thread that throws: the outer try block belongs
                // to the calling thread and cannot catch what another thread throws.
                try {
                    outcome = ql::tui::run_tui(debug, no_animations, ql::updater::background::release_notice_at_exit);
                } catch (const std::exception& e) {
                    outcome = std::unexpected(std::string(e.what()));
                }
            })
            .wait();
        runtime.shutdown();
        return outcome;
    } catch (const std::exception& e) {
        // The runtime could not start a thread; e.what() carries the system's text.
        return std::unexpected(std::string(e.what()));
    }
}

ql::gui::NativeOptions main_window_options() {
    ql::gui::NativeOptions options;
    options.title = "quietLighthouse";
    options.app_id = "quietLighthouse";
    options.inner_width = 1280;
    options.inner_height = 800;
    options.min_inner_width = 720;
    options.min_inner_height = 480;
    // An icon that cannot be decoded costs only the icon: the reason is logged and the window
    // opens with the other options.
    auto icon = ql::gui::decode_icon(ql::gui::embedded_icon_png());
    if (icon) {
        options.icon = std::move(*icon);
    } else {
        ql::base::log_warn(GUI_TARGET, "window icon: {}", icon.error());
    }
    return options;
}

// Logging is set up first because the later steps report through it. Only a failure of the window
// itself becomes an error; trouble with the link thread or with a pending update is logged.
std::expected<void, std::string> run_window() {
    ql::base::init_logging();
    try {
        // Detached, so neither opening nor closing the window waits for the link to be installed.
        std::thread(ql::cli_link::install_cli_link).detach();
    } catch (const std::exception& e) {
        // The window does not depend on the link: go on without it.
        ql::base::log_warn("quietLighthouse::cli_link", "could not start the link thread: {}", e.what());
    }
    ql::updater::remove_stale_staging_dirs();
    // Shared between the application and this function, so an update left in it can still be taken
    // after run_native has returned.
    auto pending_update_slot = std::make_shared<ql::updater::PendingUpdateSlot>();
    auto ran = ql::gui::run_native(main_window_options(), ql::gui::create_app(pending_update_slot));
    if (!ran) {
        return std::unexpected(fmt::format("GUI error: {}", ran.error()));
    }
    // Applied only once the window has closed without an error. A failure here is logged and the
    // exit status stays 0.
    if (auto update = pending_update_slot->take()) {
        auto applied = ql::updater::apply_pending_update(*update);
        if (!applied) {
            ql::base::log_error(GUI_TARGET, "Failed to apply the update on exit ({}): {}",
                                ql::updater::pending_update_name(*update), applied.error());
        }
    }
    return {};
}

// Gives the exit status: 0 for success, 1 for a mode that failed, 2 for an argument that was not
// understood.
int run(const ql::main::Command& command) {
    using namespace ql::main;
    if (std::holds_alternative<command::ShowVersion>(command)) {
        write_all(stdout, version_text());
        return 0;
    }
    if (std::holds_alternative<command::ShowHelp>(command)) {
        write_all(stdout, USAGE);
        return 0;
    }
    if (const auto* bad = std::get_if<command::Unrecognised>(&command)) {
        write_all(stderr, unrecognised_text(bad->argument));
        return 2;
    }
    const auto& chosen = std::get<command::Run>(command);
    // Starts as a success, the default of std::expected<void, E>; the chosen mode replaces it.
    std::expected<void, std::string> outcome;
    switch (chosen.mode) {
        case Mode::Update:
            outcome = run_update();
            break;
        case Mode::Terminal:
            outcome = run_terminal(chosen.debug, chosen.no_animations);
            break;
        case Mode::Window:
            outcome = run_window();
            break;
    }
    if (!outcome) {
        write_error(outcome.error());
        return 1;
    }
    return 0;
}

}  // namespace

// Skips the program path in argv[0], so "quietLighthouse tui -d" is parsed as {"tui", "-d"} and a
// bare start as an empty list. A standard exception that gets this far ends as an error line and
// status 1.
int main(int argc, char** argv) {
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            args.emplace_back(argv[i]);
        }
        return run(ql::main::parse_args(args));
    } catch (const std::exception& e) {
        write_error(e.what());
        return 1;
    }
}
