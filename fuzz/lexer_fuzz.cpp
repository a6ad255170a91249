// The lexer must tile any input with non-empty tokens, whatever bytes it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/lexer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first line doubles as a list of known names, so that path is fuzzed too.
    std::vector<std::string> known;
    if (const auto nl = text.find('\n'); nl != std::string_view::npos && nl < 64) {
        known.emplace_back(text.substr(0, nl));
    }
    const auto tokens = ql::engine::sql::sql_tokenize(text, known);
    std::size_t at = 0;
    for (const auto& token : tokens) {
        if (token.start != at || token.end <= token.start) {
            std::abort();
        }
        at = token.end;
    }
    if (at != size) {
        std::abort();
    }
    return 0;
}
