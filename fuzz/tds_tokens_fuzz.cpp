// The TDS token reader must survive any bytes: never crash, never read out of bounds,
// give rows whose cells fit their buffer, and reach the same outcome whether the bytes
// arrive whole or in slices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/tds/tokens.hpp"

namespace {

// Token kinds and row texts, then "error" when the reader refused the input.
std::vector<std::string> read(std::span<const std::uint8_t> stream, std::size_t slice, bool skip_rows) {
    ql::tds::TokenReader reader;
    reader.set_skip_rows(skip_rows);
    std::vector<std::string> seen;
    const auto drain = [&]() {
        for (;;) {
            auto t = reader.next();
            if (!t) {
                seen.emplace_back("error");
                return false;
            }
            if (!*t)
                return true;
            if (const auto* row = std::get_if<ql::tds::Row>(&**t)) {
                if (!skip_rows && row->size() != reader.columns().size())
                    std::abort();
                std::uint32_t previous = 0;
                for (const std::uint32_t end : row->ends) {
                    if (end < previous || end > row->text.size())
                        std::abort();
                    previous = end;
                }
                seen.push_back(row->text);
            } else {
                seen.push_back(std::to_string((*t)->index()));
            }
        }
    };
    for (std::size_t at = 0; at < stream.size(); at += slice) {
        reader.feed(stream.subspan(at, std::min(slice, stream.size() - at)));
        if (!drain())
            return seen;
    }
    reader.finish();
    drain();
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the mode: skip rows or not, and the size of the slices fed.
    const bool skip_rows = (data[0] & 1) != 0;
    const std::size_t slice = 1 + (data[0] >> 1);
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const auto whole = read(stream, stream.empty() ? 1 : stream.size(), skip_rows);
    const auto slices = read(stream, slice, skip_rows);
    if (whole != slices)
        std::abort();
    return 0;
}
