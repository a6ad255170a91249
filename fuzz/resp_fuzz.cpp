// The RESP reply parser must survive any bytes: never crash, never read out of bounds, and
// reach the same replies whether the bytes arrive whole or in slices of any size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/resp/reply.hpp"

namespace {

void describe(const ql::resp::Reply& r, std::string& out) {
    out += std::to_string(static_cast<int>(r.kind));
    out += ':';
    out += std::to_string(r.integer);
    out += ':';
    out += r.text;
    out += '[';
    for (const auto& e : r.elements) {
        describe(e, out);
        out += ',';
    }
    out += ']';
}

std::vector<std::string> parse(std::string_view bytes, std::size_t slice) {
    ql::resp::ReplyParser parser;
    std::vector<std::string> seen;
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        parser.feed(bytes.substr(at, slice));
        while (true) {
            auto next = parser.next();
            if (!next) {
                seen.emplace_back("error");
                return seen;
            }
            if (!*next) {
                break;
            }
            std::string text;
            describe(**next, text);
            seen.push_back(std::move(text));
        }
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t slice = 1 + data[0] % 7;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (parse(bytes, bytes.size() + 1) != parse(bytes, slice)) {
        std::abort();
    }
    return 0;
}
