// Console words: any line tokenizes or fails cleanly, and the typed form of every word it
// gives (and of the raw input as one word) tokenizes back to exactly that word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/nosql/redis/cli.hpp"

namespace redis = ql::engine::nosql::redis;

namespace {

void round_trip(const std::string& word) {
    const auto again = redis::tokenize_cli_line(redis::quote_cli_arg(word));
    if (!again || again->size() != 1 || (*again)[0] != word) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(std::string(text));
    if (auto words = redis::tokenize_cli_line(text)) {
        for (const auto& word : *words) {
            round_trip(word);
        }
        (void)redis::redis_command_warning(*words);
    }
    return 0;
}
