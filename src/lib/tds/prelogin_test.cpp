/*
 * Checks the PRELOGIN payload against exact bytes, and the parser against small hand-made replies.
 * The valid replies place their data right after the table, so each offset can be worked out from
 * the number of entries. Most malformed replies are made by changing one field of a valid one,
 * which ties each refusal to a single cause.
 */
#include "lib/tds/prelogin.hpp"

#include "lib/tds/packet.hpp"

#include <gtest/gtest.h>

namespace ql::tds {
namespace {

TEST(EncodePrelogin, TokenLoginRequestMatchesTheWireFixture) {
    PreloginRequest request;
    request.encryption = Encryption::On;
    request.fedauth_required = true;
    // The fixture includes the packet header, whose length 0x35 is 53: 8 for the header, 31 for
    // the table and 14 for the data.
    const auto bytes = write_packets(PacketType::PreLogin, encode_prelogin(request));
    const std::vector<std::uint8_t> expected{
        0x12, 0x01, 0x00, 0x35, 0x00, 0x00, 0x01, 0x00,                                      // header
        0x00, 0x00, 0x1F, 0x00, 0x06, 0x01, 0x00, 0x25, 0x00, 0x01, 0x02, 0x00, 0x26, 0x00,  //
        0x01, 0x03, 0x00, 0x27, 0x00, 0x04, 0x04, 0x00, 0x2B, 0x00, 0x01, 0x06, 0x00, 0x2C,  //
        0x00, 0x01, 0xFF,                                                                    // table
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(bytes, expected);
}

TEST(EncodePrelogin, PasswordLoginLeavesOutFedAuthAndCarriesInstanceAndThread) {
    // Leaving fedauth_required empty drops the sixth entry, so each data offset is five lower than
    // in the fixture above.
    const PreloginRequest request{
        .encryption = Encryption::Off, .instance = "SQLX", .thread_id = 0x01020304, .fedauth_required = {}};
    const auto p = encode_prelogin(request);
    // Five entries, terminator at 25, data from 26.
    ASSERT_EQ(p.size(), 26u + 6 + 1 + 5 + 4 + 1);
    EXPECT_EQ(p[25], 0xFF);
    // The ENCRYPTION entry starts at 5, and its low offset byte is two further on. Its data
    // follows the six version bytes, at 32.
    EXPECT_EQ(p[5 + 2], 26 + 6);  // ENCRYPTION data offset
    EXPECT_EQ(p[26 + 6], 0x00);   // encryption off
    // The instance takes five bytes with its final NUL, from 33 to 37, which places the big-endian
    // thread id at 38.
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 33, p.begin() + 38),
              (std::vector<std::uint8_t>{'S', 'Q', 'L', 'X', 0x00}));
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 38, p.begin() + 42),
              (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04}));
}

// A reply with ENCRYPTION and FEDAUTHREQUIRED, to be altered by the cases below.
std::vector<std::uint8_t> reply(std::uint8_t encryption, std::uint8_t fedauth) {
    // Three entries and the terminator fill bytes 0 to 15. Six version bytes follow, then one byte
    // for each argument: 24 bytes in all.
    return {0x00, 0x00, 0x10, 0x00, 0x06,  // version at 16
            0x01, 0x00, 0x16, 0x00, 0x01,  // encryption at 22
            0x06, 0x00, 0x17, 0x00, 0x01,  // fedauth at 23
            0xFF, 0x0F, 0x00, 0x07, 0xD0, 0x00, 0x00, encryption, fedauth};
}

TEST(ParsePrelogin, ReadsEncryptionFedAuthAndNonce) {
    auto parsed = parse_prelogin(reply(0x03, 0x01));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->encryption, Encryption::Required);
    EXPECT_EQ(parsed->fedauth_required, 1);
    EXPECT_FALSE(parsed->nonce.has_value());

    // Two entries and 0xFF take 11 bytes, so the encryption byte is at 0x0B and the 32-byte nonce
    // starts at 0x0C.
    std::vector<std::uint8_t> with_nonce{0x01, 0x00, 0x0B, 0x00, 0x01, 0x07,
                                         0x00, 0x0C, 0x00, 0x20, 0xFF, 0x02};
    for (int i = 0; i < 32; ++i) {
        with_nonce.push_back(static_cast<std::uint8_t>(i));
    }
    parsed = parse_prelogin(with_nonce);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->encryption, Encryption::NotSupported);
    ASSERT_TRUE(parsed->nonce.has_value());
    // The last byte shows that the full 32 bytes were copied.
    EXPECT_EQ((*parsed->nonce)[31], 31);
}

TEST(ParsePrelogin, LaterOptionOverridesEarlier) {
    // Two ENCRYPTION entries, pointing to 0x00 at offset 11 and 0x01 at offset 12. On rather than
    // Off proves that the second one won.
    const std::vector<std::uint8_t> bytes{0x01, 0x00, 0x0B, 0x00, 0x01, 0x01, 0x00,
                                          0x0C, 0x00, 0x01, 0xFF, 0x00, 0x01};
    auto parsed = parse_prelogin(bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->encryption, Encryption::On);
}

TEST(ParsePrelogin, RefusesMalformedReplies) {
    const std::string truncated = "Réponse du serveur tronquée";
    const std::string unreadable = "Réponse PRELOGIN du serveur illisible";
    const std::vector<std::uint8_t> cut{0x01, 0x00, 0x05};  // an entry cut short
    // One complete entry of length 0 whose offset 5 equals the reply size. It passes the bounds
    // check, and the loop then finds no terminator.
    auto no_end = std::vector<std::uint8_t>{0x00, 0x00, 0x05, 0x00, 0x00};
    auto out_of_bounds = reply(0x01, 0x00);
    // Byte 7 is the low offset byte of the encryption entry: 32 + 1 goes past the 24 bytes of the
    // reply.
    out_of_bounds[7] = 0x20;  // encryption data beyond the reply
    auto empty_encryption = reply(0x01, 0x00);
    // Byte 9 is the low length byte of the same entry. Offset 22 stays valid, so the refusal comes
    // from the option's own check.
    empty_encryption[9] = 0x00;
    auto long_fedauth = reply(0x01, 0x00);
    long_fedauth[14] = 0x02;  // fedauth length 2 (still inside the reply)
    // Offset 23 plus length 2 needs 25 bytes. Without this extra byte the bounds check would
    // refuse the reply first, with the same message, and the length rule would go untested.
    long_fedauth.push_back(0);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string message;
    } cases[] = {
        {"empty", {}, truncated},
        {"cut entry", cut, truncated},
        {"no terminator", no_end, truncated},
        {"data past the end", out_of_bounds, unreadable},
        {"empty encryption", empty_encryption, unreadable},
        {"fedauth value 2", reply(0x01, 0x02), unreadable},
        {"fedauth length 2", long_fedauth, unreadable},
    };
    for (const auto& c : cases) {
        auto parsed = parse_prelogin(c.bytes);
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed.error().message, c.message) << c.name;
        EXPECT_EQ(parsed.error().kind, TdsError::Kind::Protocol) << c.name;
    }
}

}  // namespace
}  // namespace ql::tds
