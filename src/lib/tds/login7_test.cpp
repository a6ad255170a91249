/*
 * Checks encoded LOGIN7 messages byte by byte, decoding them with small readers of its own. The
 * readers rely on one layout rule: the fixed part describes a text by two 16-bit little-endian
 * values, its byte offset from the start of the message and its length in UTF-16 units. The tests
 * go from the two text conversions to whole messages: an ADAL request compared at fixed positions,
 * a password login, a token login and the length limits.
 */
#include "lib/tds/login7.hpp"

#include <gtest/gtest.h>

namespace ql::tds {
namespace {

// Does no bounds check, so a test must first assert that encoding succeeded and pass a position
// inside the message.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// The bytes are promoted to int before the shifts, so a last byte of 0x80 or more gives a negative
// int; the cast turns it back into the unsigned value.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24));
}
// `at` is the position of the offset/length pair, not of the text. With 94 and 15 stored there,
// the loop takes the low bytes at 94, 96, … 122 and skips the high ones.
std::string utf16_field(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::string out;
    const std::size_t offset = u16(b, at);
    for (std::size_t i = 0; i < u16(b, at + 2); ++i) {
        out.push_back(static_cast<char>(b[offset + 2 * i]));  // ASCII fixtures only
    }
    return out;
}

TEST(Obfuscation, SwapsNibblesThenXorsA5) {
    // 'a' = 61 00 → 16 00 → B3 A5; 'é' = E9 00 → 9E 00 → 3B A5.
    EXPECT_EQ(obfuscate_password("aé"), (std::vector<std::uint8_t>{0xB3, 0xA5, 0x3B, 0xA5}));
    EXPECT_TRUE(obfuscate_password("").empty());
}

TEST(Utf16, EncodesSurrogatesAndReplacesInvalidBytes) {
    // U+1F600 needs two units: less 0x10000 it is 0xF600, whose upper ten bits give 0xD83D and
    // lower ten 0xDE00, each stored low byte first.
    EXPECT_EQ(utf16le("\xF0\x9F\x98\x80"), (std::vector<std::uint8_t>{0x3D, 0xD8, 0x00, 0xDE}));
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(utf16le("a\xFF"
                      "b"),
              (std::vector<std::uint8_t>{'a', 0, 0xFD, 0xFF, 'b', 0}));
    EXPECT_EQ(utf16le("\xC3"), (std::vector<std::uint8_t>{0xFD, 0xFF}));  // cut sequence
}

TEST(EncodeLogin7, FedAuthProbeMessageMatchesTheWireLayout) {
    Login7 login;
    login.option_flags1 = 0x60;
    login.option_flags3 = 0x08;
    login.app_name = "quietLighthouse";
    login.server_name = "db";
    login.fedauth = FedAuth{.method = FedAuthAdal{.workflow = 0x03}, .echo = true};
    auto bytes = encode_login7(login);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    const auto& b = *bytes;
    // 94 bytes of fixed part, 30 for the application name, 4 for the server name, 4 for the
    // extension offset and 8 for the feature block.
    ASSERT_EQ(b.size(), 140u);
    EXPECT_EQ(u32(b, 0), 140u);
    EXPECT_EQ(u32(b, 4), 0x74000004u);
    EXPECT_EQ(u32(b, 8), 4096u);
    EXPECT_EQ(b[24], 0x60);
    EXPECT_EQ(b[25], 0x03);
    EXPECT_EQ(b[27], 0x18);  // fExtension added
    // An empty field still carries an offset, the position reached so far. No text comes before
    // these three, so it is the end of the fixed part.
    for (std::size_t at : {36, 40, 44}) {
        EXPECT_EQ(u16(b, at), 94) << at;
        EXPECT_EQ(u16(b, at + 2), 0) << at;
    }
    EXPECT_EQ(u16(b, 48), 94);
    EXPECT_EQ(u16(b, 50), 15);
    EXPECT_EQ(utf16_field(b, 48), "quietLighthouse");
    EXPECT_EQ(u16(b, 52), 124);
    EXPECT_EQ(u16(b, 54), 2);
    // This pair describes four bytes holding the position of the feature block, so its length
    // counts bytes, not UTF-16 units.
    EXPECT_EQ(u16(b, 56), 128);
    EXPECT_EQ(u16(b, 58), 4);
    // These fields follow the extension offset, hence 132. The step from 68 to 78 passes over six
    // bytes that are not an offset/length pair.
    for (std::size_t at : {60, 64, 68, 78, 82, 86}) {
        EXPECT_EQ(u16(b, at), 132) << at;
        EXPECT_EQ(u16(b, at + 2), 0) << at;
    }
    EXPECT_EQ(u32(b, 128), 132u);
    // Feature id, 32-bit data length of 2, option byte, workflow, then the 0xFF that ends the
    // block. The option byte 0x05 is 2 << 1 for the library plus 1 for echo.
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 132, b.end()),
              (std::vector<std::uint8_t>{0x02, 0x02, 0x00, 0x00, 0x00, 0x05, 0x03, 0xFF}));
}

TEST(EncodeLogin7, PasswordLoginCarriesEveryFieldAndNoExtension) {
    Login7 login;
    login.client_pid = 4242;
    login.host_name = "ws";
    login.user_name = "sa";
    login.password = "pw";
    login.app_name = "app";
    login.server_name = "srv";
    login.library_name = "lib";
    login.database = "testdb";
    auto bytes = encode_login7(login);
    ASSERT_TRUE(bytes.has_value());
    const auto& b = *bytes;
    EXPECT_EQ(u32(b, 0), b.size());
    EXPECT_EQ(u32(b, 16), 4242u);
    EXPECT_EQ(b[24], 0xE0);
    EXPECT_EQ(b[27], 0x08);  // no fExtension without a feature
    EXPECT_EQ(utf16_field(b, 36), "ws");
    EXPECT_EQ(utf16_field(b, 40), "sa");
    EXPECT_EQ(utf16_field(b, 48), "app");
    EXPECT_EQ(utf16_field(b, 52), "srv");
    EXPECT_EQ(u16(b, 58), 0);
    EXPECT_EQ(utf16_field(b, 60), "lib");
    EXPECT_EQ(utf16_field(b, 68), "testdb");
    // The password is never in clear: 'p' 70 → 07 → A2, 'w' 77 → 77 → D2.
    const std::size_t pw = u16(b, 44);
    EXPECT_EQ(u16(b, 46), 2);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + pw, b.begin() + pw + 4),
              (std::vector<std::uint8_t>{0xA2, 0xA5, 0xD2, 0xA5}));
    // The last field ends the message.
    EXPECT_EQ(u16(b, 68) + 2 * u16(b, 70), b.size());
}

TEST(EncodeLogin7, AccessTokenGoesInTheFedAuthFeatureWithItsNonce) {
    Login7 login;
    std::array<std::uint8_t, 32> nonce{};
    nonce[0] = 0xAB;
    login.fedauth = FedAuth{.method = FedAuthSecurityToken{.token = "eyJ", .nonce = nonce}, .echo = false};
    auto bytes = encode_login7(login);
    ASSERT_TRUE(bytes.has_value());
    const auto& b = *bytes;
    EXPECT_EQ(u16(b, 40 + 2), 0);  // no user name
    EXPECT_EQ(u16(b, 44 + 2), 0);  // no password
    // Two steps: the pair at 56 locates a 32-bit value, and that value is the position of the
    // feature block.
    const std::size_t feature = u32(b, u16(b, 56));
    ASSERT_EQ(b.size(), feature + 1 + 4 + 1 + 4 + 6 + 32 + 1);
    EXPECT_EQ(b[feature], 0x02);
    // The data length leaves out the feature id, the length itself and the final 0xFF: 43 of the
    // block's 49 bytes.
    EXPECT_EQ(u32(b, feature + 1), 1u + 4 + 6 + 32);
    EXPECT_EQ(b[feature + 5], 0x02);  // library 1 (security token), no echo
    EXPECT_EQ(u32(b, feature + 6), 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(feature) + 10,
                                        b.begin() + static_cast<std::ptrdiff_t>(feature) + 16),
              (std::vector<std::uint8_t>{'e', 0, 'y', 0, 'J', 0}));
    EXPECT_EQ(b[feature + 16], 0xAB);
    EXPECT_EQ(b.back(), 0xFF);

    login.fedauth->echo = true;
    login.fedauth->method = FedAuthSecurityToken{.token = "t", .nonce = {}};
    bytes = encode_login7(login);
    ASSERT_TRUE(bytes.has_value());
    // Same library as above, now with the echo bit: 1 << 1 | 1.
    EXPECT_EQ((*bytes)[u32(*bytes, u16(*bytes, 56)) + 5], 0x03);
}

TEST(EncodeLogin7, CutsDescriptiveNamesButRefusesLongCredentials) {
    Login7 login;
    login.host_name = std::string(200, 'h');
    auto bytes = encode_login7(login);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(u16(*bytes, 38), 128);

    const struct {
        std::string Login7::*field;
        const char* message;
    } cases[] = {
        {&Login7::user_name, "Nom d'utilisateur trop long pour la connexion (au plus 128 caractères)"},
        {&Login7::password, "Mot de passe trop long pour la connexion (au plus 128 caractères)"},
        {&Login7::database, "Nom de base de données trop long pour la connexion (au plus 128 caractères)"},
    };
    for (const auto& c : cases) {
        // A fresh login for each case keeps the other fields empty, so the message can come only
        // from the field under test.
        Login7 l;
        l.*c.field = std::string(128, 'x');
        EXPECT_TRUE(encode_login7(l).has_value()) << c.message;
        l.*c.field = std::string(129, 'x');
        auto refused = encode_login7(l);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, c.message);
    }
}

}  // namespace
}  // namespace ql::tds
