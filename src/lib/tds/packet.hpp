// TDS packet framing: the 8-byte header, cutting a message into packets and taking
// packets back out of a byte stream. No I/O here: callers move the bytes.
#pragma once

#include "lib/tds/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ql::tds {

// A TdsError of this kind and message, the server fields left empty.
[[nodiscard]] inline TdsError error_of(TdsError::Kind kind, std::string message) {
    TdsError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

enum class PacketType : std::uint8_t {
    SqlBatch = 0x01,
    Rpc = 0x03,
    TabularResult = 0x04,
    Attention = 0x06,
    Login7 = 0x10,
    PreLogin = 0x12,
};

inline constexpr std::size_t PACKET_HEADER_SIZE = 8;
// What LOGIN7 announces; the server may change it with an ENVCHANGE.
inline constexpr std::size_t DEFAULT_PACKET_SIZE = 4096;
// Bounds the protocol allows for a negotiated packet size.
inline constexpr std::size_t MIN_PACKET_SIZE = 512;
inline constexpr std::size_t MAX_PACKET_SIZE = 32767;

inline constexpr std::uint8_t STATUS_END_OF_MESSAGE = 0x01;
inline constexpr std::uint8_t STATUS_IGNORE = 0x02;

// The bytes of the packets that carry `payload` as one message: chunks of at most
// packet_size - 8 bytes, the last one flagged end-of-message, packet ids 1, 2, …
// (modulo 256). An empty payload gives one empty packet. packet_size is clamped to
// [MIN_PACKET_SIZE, MAX_PACKET_SIZE].
[[nodiscard]] std::vector<std::uint8_t> write_packets(PacketType type, std::span<const std::uint8_t> payload,
                                                      std::size_t packet_size = DEFAULT_PACKET_SIZE);

struct Packet {
    std::uint8_t type = 0;
    std::uint8_t status = 0;
    std::vector<std::uint8_t> payload;

    [[nodiscard]] bool end_of_message() const noexcept { return (status & STATUS_END_OF_MESSAGE) != 0; }
};

// Takes whole packets out of the bytes received so far.
class PacketReader {
public:
    void feed(std::span<const std::uint8_t> bytes);

    // The next whole packet, nullopt while more bytes are needed, or an error when the
    // first pending byte is not `expected_type` or the header's length is below 8.
    // The type is checked as soon as one byte is there, so a peer that is not a TDS
    // server is recognised at once.
    [[nodiscard]] std::expected<std::optional<Packet>, TdsError> next(PacketType expected_type);

    // Bytes received but not yet taken as packets.
    [[nodiscard]] std::size_t pending() const noexcept { return buffer_.size() - start_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
};

}  // namespace ql::tds
