// Whatever the shell parser accepts prints to a text that parses back to the same value
// or command and prints the same again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"

namespace mongo = ql::engine::nosql::mongo;

namespace {

// Checks that printing is stable: text is parsed, printed, parsed again and printed again, and the
// two prints must match. Input the parser refuses is skipped, but once something has been printed,
// any failure goes to fail, which shows both texts and aborts.
[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "%s\n--- first:\n%s\n--- second:\n%s\n", what, a.c_str(), b.c_str());
    std::abort();
}

void check_value(std::string_view text, mongo::ShellPrintMode mode) {
    const auto value = mongo::parse_shell_value(text);
    if (!value) {
        return;
    }
    const std::string printed = mongo::format_shell_value(value->get(), mode);
    const auto again = mongo::parse_shell_value(printed);
    if (!again) {
        // The call never returns, which is what makes it valid to use the parsed value below
        // without another check.
        fail("printed value does not parse", printed, again.error().message);
    }
    const std::string reprinted = mongo::format_shell_value(again->get(), mode);
    // The texts are compared, not the values, so only a change that shows in the print is caught.
    if (reprinted != printed) {
        fail("value print is not a fixed point", printed, reprinted);
    }
}

void check_command(std::string_view text) {
    // The 0 is the offset at which the text starts, as it stands alone here and is not cut from a
    // longer script.
    const auto command = mongo::parse_shell_command(text, 0);
    if (!command) {
        return;
    }
    const std::string printed = mongo::format_shell_command(*command);
    const auto again = mongo::parse_shell_command(printed, 0);
    if (!again) {
        fail("printed command does not parse", printed, again.error().message);
    }
    const std::string reprinted = mongo::format_shell_command(*again);
    if (reprinted != printed) {
        fail("command print is not a fixed point", printed, reprinted);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The same input goes through both layouts, since each print has to parse back on its own.
    check_value(text, mongo::ShellPrintMode::Compact);
    check_value(text, mongo::ShellPrintMode::Indented);
    check_command(text);
    return 0;
}
