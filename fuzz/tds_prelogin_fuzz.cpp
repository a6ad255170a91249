// A server's first answer: the packets that carry it are framed the same whether the bytes
// come whole or in slices, and the PRELOGIN reply inside them is read without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lib/tds/packet.hpp"
#include "lib/tds/prelogin.hpp"

namespace tds = ql::tds;

namespace {

// The payloads of the whole packets, then an empty one when the reader refused the bytes.
std::vector<std::vector<std::uint8_t>> frame(std::span<const std::uint8_t> bytes, std::size_t slice) {
    tds::PacketReader reader;
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        reader.feed(bytes.subspan(at, std::min(slice, bytes.size() - at)));
        for (;;) {
            auto next = reader.next(tds::PacketType::TabularResult);
            if (!next) {
                packets.emplace_back();
                return packets;
            }
            if (!*next) {
                break;
            }
            packets.push_back(std::move((*next)->payload));
        }
    }
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t slice = 1 + data[0] % 9;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const auto whole = frame(bytes, bytes.size() + 1);
    if (frame(bytes, slice) != whole) {
        std::abort();
    }
    for (const auto& payload : whole) {
        (void)tds::parse_prelogin(payload);
    }
    // The reply on its own, as it is read once its packets are joined.
    (void)tds::parse_prelogin(bytes);
    return 0;
}
