// The terminal input parser on arbitrary bytes: no crash, and the same events whether the
// bytes arrive at once or one by one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/term/input.hpp"

namespace {

std::vector<ql::term::Event> drain(ql::term::InputParser& p) {
    std::vector<ql::term::Event> out;
    while (auto e = p.next()) {
        out.push_back(std::move(*e));
    }
    while (p.next_reply()) {
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ql::term::ParserOptions options;
    options.paste_cap = 256;  // small, so the cap is reached
    ql::term::InputParser whole(options);
    whole.feed(bytes);
    whole.on_timeout();
    const auto a = drain(whole);

    ql::term::InputParser single(options);
    std::vector<ql::term::Event> b;
    for (const char c : bytes) {
        single.feed(std::string_view(&c, 1));
        for (auto& e : drain(single)) {
            b.push_back(std::move(e));
        }
    }
    single.on_timeout();
    for (auto& e : drain(single)) {
        b.push_back(std::move(e));
    }
    if (a != b) {
        std::abort();
    }
    return 0;
}
