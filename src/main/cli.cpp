/*
 * Turns the command line into one command and builds the texts for the version and for an unknown
 * argument. Arguments are read left to right and the first version, help or refused argument ends
 * the parse; otherwise the flags gathered on the way pick the mode.
 */
#include "main/cli.hpp"

#include "base/text.hpp"
#include "updater/updater.hpp"

#include <fmt/format.h>

namespace ql::main {

// Each element is matched as an argument, so the program name must not be among them.
Command parse_args(std::span<const std::string> args) {
    bool tui = false;
    bool debug = false;
    bool no_animations = false;
    bool update = false;
    bool option_seen = false;
    for (const std::string& raw : args) {
        const std::string arg = base::utf8_lossy(raw);
        if (arg == "-v" || arg == "--version") {
            return command::ShowVersion{};
        }
        if (arg == "-h" || arg == "--help") {
            return command::ShowHelp{};
        }
        if (arg == "update") {
            // Only before any option: "tui update" and "-d update" make no sense.
            if (option_seen) {
                return command::Unrecognised{arg};
            }
            update = true;
            continue;
        }
        bool* flag = nullptr;
        if (arg == "tui") {
            flag = &tui;
        } else if (arg == "-d" || arg == "--debug") {
            flag = &debug;
        } else if (arg == "-na" || arg == "--no-animations") {
            flag = &no_animations;
        }
        // Terminal options mean nothing to the update, so they are refused after it.
        if (flag == nullptr || update) {
            // Version and help were matched earlier, so they still work after "update".
            return command::Unrecognised{arg};
        }
        *flag = true;
        option_seen = true;
    }
    if (update) {
        return command::Run{Mode::Update, false, false};
    }
    // Either option alone also selects the terminal; the window opens only with no arguments.
    if (tui || debug || no_animations) {
        return command::Run{Mode::Terminal, debug, no_animations};
    }
    return command::Run{Mode::Window, false, false};
}

std::string version_text() {
    return fmt::format("quietLighthouse {}\n", updater::VERSION);
}

std::string unrecognised_text(std::string_view argument) {
    return fmt::format("Unknown argument: {}\n\n{}\n", argument, USAGE);
}

}  // namespace ql::main
