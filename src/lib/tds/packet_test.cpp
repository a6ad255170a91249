/*
 * Checks packet framing in both directions. Written packets are compared with exact header bytes,
 * or read back through PacketReader and joined to give the payload again. The reader is also fed
 * one byte at a time and given bad headers, to fix when it waits and when it refuses.
 */
#include "lib/tds/packet.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace ql::tds {
namespace {

// Multiples of 7 modulo 256 repeat only after 256 bytes. The chunk sizes used here, 4088 and 504,
// are not multiples of 256, so swapped chunks would not compare equal.
std::vector<std::uint8_t> iota_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(i * 7);
    }
    return v;
}

TEST(WritePackets, EmptyPayloadIsOneHeaderOnlyPacket) {
    const auto bytes = write_packets(PacketType::SqlBatch, {});
    // Type, end-of-message status, length 8 in two bytes, two zero SPID bytes, packet id 1 and the
    // window byte.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00}));
}

TEST(WritePackets, CutsAtPacketSizeAndFlagsOnlyTheLastPacket) {
    // One byte more than two full chunks, which forces a third packet: 4096 + 4096 + 9 bytes.
    const auto payload = iota_bytes(4088 * 2 + 1);
    const auto bytes = write_packets(PacketType::Rpc, payload, 4096);
    ASSERT_EQ(bytes.size(), payload.size() + 3 * 8);
    PacketReader reader;
    reader.feed(bytes);
    std::vector<std::uint8_t> joined;
    std::vector<std::uint8_t> statuses;
    while (true) {
        auto packet = reader.next(PacketType::Rpc);
        ASSERT_TRUE(packet.has_value()) << packet.error().message;
        // An empty optional means the reader has used up its bytes; it is not a failure, which the
        // assertion above catches.
        if (!*packet) {
            break;
        }
        statuses.push_back((*packet)->status);
        joined.insert(joined.end(), (*packet)->payload.begin(), (*packet)->payload.end());
    }
    // Only the third packet may carry the end flag, or a receiver would take the message as
    // finished too early.
    EXPECT_EQ(statuses, (std::vector<std::uint8_t>{0, 0, 1}));
    EXPECT_EQ(joined, payload);
    // Header of the second packet: full length, packet id 2.
    EXPECT_EQ(bytes[4096 + 2], 0x10);
    EXPECT_EQ(bytes[4096 + 3], 0x00);
    EXPECT_EQ(bytes[4096 + 6], 2);
    // Last packet: 1 byte of payload.
    EXPECT_EQ(bytes[8192 + 3], 9);
}

TEST(WritePackets, PacketIdWrapsAfter255) {
    // A 512-byte packet holds 504 bytes of payload, so this makes 257 full packets, enough to see
    // the id pass 255, 0 and 1.
    const auto bytes = write_packets(PacketType::SqlBatch, iota_bytes(504 * 257), 512);
    ASSERT_EQ(bytes.size(), 512u * 257);
    EXPECT_EQ(bytes[254 * 512 + 6], 255);
    EXPECT_EQ(bytes[255 * 512 + 6], 0);
    EXPECT_EQ(bytes[256 * 512 + 6], 1);
}

TEST(PacketReader, WaitsForWholePacketFedByteByByte) {
    const auto bytes = write_packets(PacketType::TabularResult, iota_bytes(20));
    PacketReader reader;
    // Holds back the last of the 28 bytes. Up to 7 bytes the reader lacks a full header; from 8 to
    // 27 it knows the length and waits for the rest.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        reader.feed(std::span(&bytes[i], 1));
        auto packet = reader.next(PacketType::TabularResult);
        ASSERT_TRUE(packet.has_value());
        ASSERT_FALSE(packet->has_value()) << "packet complete after " << i + 1 << " bytes";
    }
    reader.feed(std::span(&bytes.back(), 1));
    auto packet = reader.next(PacketType::TabularResult);
    ASSERT_TRUE(packet.has_value() && packet->has_value());
    EXPECT_TRUE((*packet)->end_of_message());
    EXPECT_EQ((*packet)->payload, iota_bytes(20));
    // Zero pending bytes shows that the packet was consumed in full, header included.
    EXPECT_EQ(reader.pending(), 0u);
}

TEST(PacketReader, RefusesAnotherTypeAsSoonAsOneByteIsThere) {
    PacketReader reader;
    // The first letter of an HTTP answer, 0x48. One byte is less than a header, so the type has to
    // be checked before the header size.
    const std::uint8_t http = 'H';
    reader.feed(std::span(&http, 1));
    auto packet = reader.next(PacketType::TabularResult);
    ASSERT_FALSE(packet.has_value());
    EXPECT_EQ(packet.error().kind, TdsError::Kind::Protocol);
    EXPECT_EQ(
        packet.error().message,
        "Réponse inattendue du serveur (paquet TDS de type 0x48 au lieu de 0x04) : est-ce bien SQL Server ?");
}

TEST(PacketReader, RefusesALengthShorterThanTheHeader) {
    PacketReader reader;
    // All eight header bytes are present and the type is right, so only the length of 7 can cause
    // the refusal.
    const std::vector<std::uint8_t> bytes{0x04, 0x01, 0x00, 0x07, 0x00, 0x00, 0x01, 0x00};
    reader.feed(bytes);
    auto packet = reader.next(PacketType::TabularResult);
    ASSERT_FALSE(packet.has_value());
    EXPECT_EQ(packet.error().message, "Réponse du serveur illisible (paquet TDS de 7 octets)");
}

}  // namespace
}  // namespace ql::tds
