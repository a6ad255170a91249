// config.toml is read by the strict rules from any text; what is accepted is written, read
// back and written again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/config/config.hpp"

namespace config = ql::engine::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = config::config_from_toml(text);
    if (!read) {
        return 0;
    }
    const auto written = config::config_to_toml(*read, true);
    if (!written) {
        return 0;  // a configuration the writer refuses (e.g. a NUL in a path) is reported, not lost
    }
    const auto again = config::config_from_toml(*written);
    if (!again) {
        std::fprintf(stderr, "written configuration does not read back: %s\n%s\n", again.error().c_str(),
                     written->c_str());
        std::abort();
    }
    const auto rewritten = config::config_to_toml(*again, true);
    if (!rewritten || *rewritten != *written) {
        std::fprintf(stderr, "configuration changed through a second save:\n%s\n", written->c_str());
        std::abort();
    }
    return 0;
}
