/*
 * Turns one message into TDS packets and takes packets back out of received bytes. Writing is a
 * single pass over the payload that puts a header before each chunk. Reading keeps state between
 * calls: feed() appends to a buffer, and next() moves a start index past each packet it returns,
 * so consumed bytes stay until a later call drops them. A caller alternates the two, calling
 * feed() again when next() gives nullopt.
 */
#include "lib/tds/packet.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ql::tds {

std::vector<std::uint8_t> write_packets(PacketType type, std::span<const std::uint8_t> payload,
                                        std::size_t packet_size) {
    // The clamp keeps the chunk size above zero for the division below and the packet length
    // within its 16-bit header field.
    packet_size = std::clamp(packet_size, MIN_PACKET_SIZE, MAX_PACKET_SIZE);
    const std::size_t chunk = packet_size - PACKET_HEADER_SIZE;
    // Rounds up: 4089 bytes in chunks of 4088 give (4089 + 4087) / 4088 = 2. An empty payload
    // would give 0, yet the message needs a packet to carry its end flag.
    const std::size_t count = payload.empty() ? 1 : (payload.size() + chunk - 1) / chunk;
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + count * PACKET_HEADER_SIZE);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * chunk;
        const std::size_t len = std::min(chunk, payload.size() - begin);
        const std::size_t total = len + PACKET_HEADER_SIZE;
        out.push_back(static_cast<std::uint8_t>(type));
        out.push_back(i + 1 == count ? STATUS_END_OF_MESSAGE : 0x00);
        // The length is big-endian and counts the header too: 4096 is sent as 10 00.
        out.push_back(static_cast<std::uint8_t>(total >> 8));
        out.push_back(static_cast<std::uint8_t>(total & 0xFF));
        out.push_back(0x00);  // SPID: the client sends 0
        out.push_back(0x00);
        out.push_back(static_cast<std::uint8_t>((i + 1) & 0xFF));
        out.push_back(0x00);  // window, unused
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(begin),
                   payload.begin() + static_cast<std::ptrdiff_t>(begin + len));
    }
    return out;
}

void PacketReader::feed(std::span<const std::uint8_t> bytes) {
    // Drop consumed bytes before growing, so a long response does not pile up.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        // Erasing moves the remaining bytes to the front. Waiting until about half the buffer is
        // consumed keeps that cost in proportion to what is freed.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Neither nullopt nor an error moves start_, so the same bytes are examined again on the next
// call.
std::expected<std::optional<Packet>, TdsError> PacketReader::next(PacketType expected_type) {
    const std::size_t avail = pending();
    if (avail == 0) {
        return std::nullopt;
    }
    const std::uint8_t* p = buffer_.data() + start_;
    const auto want = static_cast<std::uint8_t>(expected_type);
    if (p[0] != want) {
        return std::unexpected(error_of(
            TdsError::Kind::Protocol,
            fmt::format("Réponse inattendue du serveur (paquet TDS de type 0x{:02X} au lieu de 0x{:02X}) : "
                        "est-ce bien SQL Server ?",
                        p[0], want)));
    }
    if (avail < PACKET_HEADER_SIZE) {
        return std::nullopt;
    }
    const std::size_t length = (static_cast<std::size_t>(p[2]) << 8) | p[3];
    // A smaller length would put the end of the payload before its beginning, and 0 would never
    // advance the reader.
    if (length < PACKET_HEADER_SIZE) {
        return std::unexpected(
            error_of(TdsError::Kind::Protocol,
                     fmt::format("Réponse du serveur illisible (paquet TDS de {} octets)", length)));
    }
    if (avail < length) {
        return std::nullopt;
    }
    // The payload is copied out here, before the buffer that p points into may be cleared.
    Packet packet{.type = p[0], .status = p[1], .payload = {p + PACKET_HEADER_SIZE, p + length}};
    start_ += length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return packet;
}

}  // namespace ql::tds
