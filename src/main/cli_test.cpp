/*
 * Checks the command-line parser and the fixed texts. Each row of a table pairs a list of
 * arguments with a short expected string; describe turns the Command that parse_args returns into
 * such a string, and one loop compares the two. The texts are compared byte for byte, line feeds
 * included.
 */
#include "main/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ql::main {
namespace {

using Args = std::vector<std::string>;

// Flattens the variant into one string, so that a row needs a single comparison. The flags are
// written only for the terminal mode: {"-na", "tui", "--debug"} gives "tui debug no-anim", with
// debug first whatever the order of the arguments.
std::string describe(const Command& command) {
    if (std::holds_alternative<command::ShowVersion>(command)) {
        return "version";
    }
    if (std::holds_alternative<command::ShowHelp>(command)) {
        return "help";
    }
    if (const auto* bad = std::get_if<command::Unrecognised>(&command)) {
        return "unknown:" + bad->argument;
    }
    // The three other alternatives have returned by now, so Run is the one left; std::get would
    // throw on any other.
    const auto& run = std::get<command::Run>(command);
    switch (run.mode) {
        case Mode::Window:
            return "window";
        case Mode::Update:
            return "update";
        case Mode::Terminal:
            return std::string("tui") + (run.debug ? " debug" : "") + (run.no_animations ? " no-anim" : "");
    }
    // Reached only if mode holds a value outside the three enumerators; no row expects "?", so the
    // test would fail.
    return "?";
}

struct Case {
    Args args;
    std::string expected;
};

TEST(ParseArgs, ChoosesModeFlagsOrTheFirstDecidingArgument) {
    const std::vector<Case> cases = {
        {{}, "window"},
        {{"tui"}, "tui"},
        {{"-d"}, "tui debug"},
        {{"--debug"}, "tui debug"},
        {{"-na"}, "tui no-anim"},
        {{"--no-animations"}, "tui no-anim"},
        {{"tui", "-d", "-na"}, "tui debug no-anim"},
        {{"-na", "tui", "--debug"}, "tui debug no-anim"},
        {{"tui", "tui"}, "tui"},
        {{"-d", "-d"}, "tui debug"},
        {{"update"}, "update"},
        {{"update", "update"}, "update"},
        // "update" only before any terminal option, and no option after it.
        {{"update", "-d"}, "unknown:-d"},
        {{"update", "tui"}, "unknown:tui"},
        {{"update", "--no-animations"}, "unknown:--no-animations"},
        {{"tui", "update"}, "unknown:update"},
        {{"-na", "update"}, "unknown:update"},
        // Version and help win over whatever follows, and over an earlier mode word.
        {{"-v"}, "version"},
        {{"--version"}, "version"},
        {{"-h"}, "help"},
        {{"--help"}, "help"},
        {{"-v", "-h"}, "version"},
        {{"-h", "-v"}, "help"},
        {{"-v", "bogus"}, "version"},
        {{"update", "-v"}, "version"},
        {{"update", "--help"}, "help"},
        {{"tui", "-d", "--version"}, "version"},
        // Matching is exact: case, attached values, abbreviations, grouping, empty.
        {{"-V"}, "unknown:-V"},
        {{"TUI"}, "unknown:TUI"},
        {{"--debug=1"}, "unknown:--debug=1"},
        {{"--no-animation"}, "unknown:--no-animation"},
        {{"-dna"}, "unknown:-dna"},
        {{"--d"}, "unknown:--d"},
        {{"tui "}, "unknown:tui "},
        {{""}, "unknown:"},
        {{"bogus", "-v"}, "unknown:bogus"},
        {{"tui", "x", "-h"}, "unknown:x"},
        // Invalid UTF-8 is shown with U+FFFD, one per maximal invalid sequence.
        {{"a\xff"
          "b"},
         "unknown:a\xEF\xBF\xBD"
         "b"},
        {{"\xE2\x82"}, "unknown:\xEF\xBF\xBD"},
        {{"-\xC3"}, "unknown:-\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) {
            // The brackets keep empty arguments and trailing spaces visible in a failure: {"tui "}
            // is shown as [tui ] and {""} as [].
            shown += "[" + a + "]";
        }
        EXPECT_EQ(describe(parse_args(c.args)), c.expected) << "arguments " << shown;
    }
}

TEST(CommandLineTexts, AreExact) {
    EXPECT_EQ(version_text(), "quietLighthouse 0.23.0\n");
    // USAGE already ends with a line feed and one more follows it, so the text closes with an
    // empty line.
    EXPECT_EQ(unrecognised_text("-V"), "Unknown argument: -V\n\n" + std::string(USAGE) + "\n");
}

}  // namespace
}  // namespace ql::main
