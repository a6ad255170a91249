// queries.toml is read from any text; saved consoles that are accepted are written, read
// back and written again to the same text (the writer keeps the active tab and the carets in
// range, so the first save may settle them).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/config/persisted.hpp"
#include "engine/services/query_tabs.hpp"

namespace config = ql::engine::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = config::query_tabs_from_toml(text);
    if (!read) {
        return 0;
    }
    const std::string written = ql::engine::services::query_tabs_to_toml(*read);
    const auto again = config::query_tabs_from_toml(written);
    if (!again) {
        std::fprintf(stderr, "written consoles do not read back: %s\n%s\n", again.error().c_str(), written.c_str());
        std::abort();
    }
    const std::string rewritten = ql::engine::services::query_tabs_to_toml(*again);
    if (rewritten != written) {
        std::fprintf(stderr, "consoles changed through a second save:\n%s\n---\n%s\n", written.c_str(),
                     rewritten.c_str());
        std::abort();
    }
    return 0;
}
