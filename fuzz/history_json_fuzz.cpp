// history.json is read from any text; the history built from it is saved and read back to
// the same entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/config/persisted.hpp"
#include "engine/services/history.hpp"

namespace services = ql::engine::services;

// Parses the input as a saved history, feeds the entries one by one into a History, then
// serialises that and parses it again. Input the parser rejects ends the run quietly, while a
// failure on the second parse aborts with the text that caused it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entries = ql::engine::config::history_from_json(text);
    if (!entries) {
        return 0;
    }
    services::History history;
    for (auto& entry : *entries) {
        services::add_history_entry(history, std::move(entry));
    }
    const std::string written = services::history_to_json(history);
    const auto again = ql::engine::config::history_from_json(written);
    if (!again) {
        std::fprintf(stderr, "saved history does not read back: %s\n%s\n", again.error().c_str(), written.c_str());
        std::abort();
    }
    // Compared with history.entries because the parsed entries were moved from above. Passing both
    // end iterators makes a difference in length count as a mismatch too.
    if (!std::equal(again->begin(), again->end(), history.entries.begin(), history.entries.end())) {
        std::fprintf(stderr, "history changed through a save:\n%s\n", written.c_str());
        std::abort();
    }
    return 0;
}
