/*
 * Checks the probe's pure message builders and parsers against hand-built bytes, so no socket, TLS
 * session or server is involved. The two little-endian writers feed a token builder that lays out
 * an option table followed by its data. The first test pins what the client sends, the other two
 * what it makes of PRELOGIN and login replies. Failures are matched on their exact French message,
 * so rewording one in the probe breaks these tests. The tests share no state and can run in any
 * order.
 */
#include "engine/db/fedauth_probe.hpp"

#include <gtest/gtest.h>

#include "lib/tds/login7.hpp"
#include "lib/tds/packet.hpp"

namespace ql::engine::db {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the low 16 bits: 18456 is 0x4818 and goes out as 0x18, 0x48.
void put_le16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(Bytes& b, std::size_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
    }
}

// A FEDAUTHINFO token with these (id, UTF-16 bytes) options; `offset_fix` moves every offset.
Bytes fedauth_info(const std::vector<std::pair<std::uint8_t, Bytes>>& options, long offset_fix = 0) {
    Bytes data;
    put_le32(data, options.size());
    // Offsets count from the start of the data, after the token byte and its length. The table
    // takes 4 bytes for the count and 9 per option (id, length, offset), so with two options the
    // first text sits at 4 + 18 = 22.
    std::size_t offset = 4 + options.size() * 9;
    for (const auto& [id, bytes] : options) {
        data.push_back(id);
        put_le32(data, bytes.size());
        // The sum is made in signed arithmetic so that a negative shift works: 22 with -4 gives
        // 18, which falls inside the table.
        put_le32(data, static_cast<std::size_t>(static_cast<long>(offset) + offset_fix));
        offset += bytes.size();
    }
    // The texts follow in table order, since the offsets above were added up in that order.
    for (const auto& option : options) {
        data.insert(data.end(), option.second.begin(), option.second.end());
    }
    Bytes token{0xEE};
    put_le32(token, data.size());
    token.insert(token.end(), data.begin(), data.end());
    return token;
}

TEST(FedAuthProbeMessages, PreloginAndLogin7Bytes) {
    const Bytes packet = tds::write_packets(tds::PacketType::PreLogin, probe_prelogin_payload());
    // The length field 0x0035 is 53: the 8-byte packet header plus the 45-byte payload. Six 5-byte
    // entries and the 0xFF end mark fill 31 bytes, hence the first offset 0x1F.
    const Bytes expected{0x12, 0x01, 0x00, 0x35, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x06, 0x01,
                         0x00, 0x25, 0x00, 0x01, 0x02, 0x00, 0x26, 0x00, 0x01, 0x03, 0x00, 0x27, 0x00, 0x04,
                         0x04, 0x00, 0x2B, 0x00, 0x01, 0x06, 0x00, 0x2C, 0x00, 0x01, 0xFF, 0,    0,    0,
                         0,    0,    0,    0x01, 0x00, 0,    0,    0,    0,    0x00, 0x01};
    EXPECT_EQ(packet, expected);

    const Bytes login = probe_login7("", "db");
    ASSERT_EQ(login.size(), 140U);
    const auto u16 = [&](std::size_t at) { return login[at] | (login[at + 1] << 8); };
    EXPECT_EQ(login[24], 0x60);
    EXPECT_EQ(login[27], 0x18);
    // Offsets are in bytes but lengths in UTF-16 units: 94 + 15 * 2 = 124, then 124 + 2 * 2 = 128.
    // The 4 bytes at 128 hold the offset of the feature block, 132.
    EXPECT_EQ(u16(48), 94);
    EXPECT_EQ(u16(50), 15);
    EXPECT_EQ(u16(52), 124);
    EXPECT_EQ(u16(54), 2);
    EXPECT_EQ(u16(56), 128);
    EXPECT_EQ(u16(58), 4);
    EXPECT_EQ(u16(128), 132);
    // A feature id, its 4-byte length of 2, the two data bytes, then the 0xFF end mark.
    EXPECT_EQ(Bytes(login.begin() + 132, login.end()), (Bytes{0x02, 0x02, 0, 0, 0, 0x05, 0x03, 0xFF}));
    // A long server name is cut to 128 UTF-16 units.
    const Bytes long_login = probe_login7("", std::string(200, 'h'));
    EXPECT_EQ(long_login[54], 128);
}

TEST(FedAuthProbeMessages, PreloginReplies) {
    const auto reply = [](const std::vector<std::pair<std::uint8_t, Bytes>>& options) {
        Bytes out;
        // Offsets here are big-endian and count from the start of the reply: two entries and the
        // end mark put the first data at 11.
        std::size_t offset = options.size() * 5 + 1;
        for (const auto& [token, data] : options) {
            out.insert(out.end(),
                       {token, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset), 0,
                        static_cast<std::uint8_t>(data.size())});
            offset += data.size();
        }
        out.push_back(0xFF);
        for (const auto& option : options) {
            out.insert(out.end(), option.second.begin(), option.second.end());
        }
        return out;
    };
    // An empty `wants` means an error is expected. Encryption value 0x02 passes when no token
    // login is asked but fails when one is. The last case points at offset 6 of a 6-byte reply,
    // one past its end.
    const struct {
        Bytes bytes;
        std::optional<bool> wants;
        std::string error;
    } cases[] = {
        {reply({{0x01, {0x02}}, {0x06, {0x00}}}), false, ""},
        {reply({{0x01, {0x02}}}), false, ""},
        {reply({{0x01, {0x03}}, {0x06, {0x01}}}), true, ""},
        {reply({{0x01, {0x00}}, {0x06, {0x01}}}), std::nullopt,
         "Le serveur ne propose pas de connexion chiffrée"},
        {reply({{0x01, {0x02}}, {0x06, {0x01}}}), std::nullopt,
         "Le serveur ne propose pas de connexion chiffrée"},
        {reply({{0x01, {0x01}}, {0x06, {0x01, 0x00}}}), std::nullopt,
         "Réponse PRELOGIN du serveur illisible"},
        {reply({{0x01, {0x01}}, {0x06, {0x02}}}), std::nullopt, "Réponse PRELOGIN du serveur illisible"},
        {reply({{0x01, {}}}), std::nullopt, "Réponse PRELOGIN du serveur illisible"},
        {Bytes{0xFF}, std::nullopt, "Le serveur n'a pas indiqué son chiffrement"},
        {Bytes{0x01, 0x00}, std::nullopt, "Réponse du serveur tronquée"},
        {Bytes{}, std::nullopt, "Réponse du serveur tronquée"},
        {Bytes{0x01, 0x00, 0x06, 0x00, 0x01, 0xFF}, std::nullopt, "Réponse PRELOGIN du serveur illisible"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto got = probe_prelogin_wants_fedauth(cases[i].bytes);
        // Tests whether an answer is expected, not its value, so an expected false also takes this
        // branch.
        if (cases[i].wants) {
            ASSERT_TRUE(got.has_value()) << i << ": " << got.error().message;
            EXPECT_EQ(*got, *cases[i].wants) << i;
        } else {
            ASSERT_FALSE(got.has_value()) << i;
            EXPECT_EQ(got.error().message, cases[i].error) << i;
        }
    }
}

TEST(FedAuthProbeMessages, LoginReplyTokens) {
    const Bytes sts = tds::utf16le("https://login.microsoftonline.com/tenant");
    const Bytes spn = tds::utf16le("https://database.windows.net/");
    Bytes env{0xE3};
    put_le16(env, 3);
    env.insert(env.end(), {1, 2, 3});
    // This token carries no overall length: the parser has to step through its features until 0xFF
    // to find the next token.
    Bytes ack{0xAE, 0x02};
    put_le32(ack, 1);
    ack.insert(ack.end(), {0x00, 0xFF});
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    const auto info = parse_login_reply(
        join({env, ack, fedauth_info({{0x01, tds::utf16le("old")}, {0x02, spn}, {0x01, sts}})}));
    ASSERT_TRUE(info.has_value());
    // The outer check rules out an error, the inner one an empty answer; both must hold before the
    // fields are read.
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->sts_url, "https://login.microsoftonline.com/tenant");  // a later option replaces
    EXPECT_EQ((*info)->spn, "https://database.windows.net/");

    Bytes error{0xAA};
    const Bytes text = tds::utf16le("Login failed");
    // The length covers number, state, class, text count and text: 8 + 24 = 32 bytes for these 12
    // characters.
    put_le16(error, 4 + 1 + 1 + 2 + text.size());
    put_le32(error, 18456);
    error.insert(error.end(), {1, 14});
    put_le16(error, text.size() / 2);
    error.insert(error.end(), text.begin(), text.end());
    // A refusal by the server counts as an empty outcome, not as a probe error.
    const auto refused = parse_login_reply(error);
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->has_value());
    const auto done = parse_login_reply(Bytes{0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->has_value());

    const auto fails = [](const Bytes& bytes) {
        const auto r = parse_login_reply(bytes);
        // A parse that succeeds yields a text matching no expected message, so the comparison
        // fails without reading an absent error.
        return r ? std::string("(no error)") : r.error().message;
    };
    const std::string bad = "Réponse FEDAUTHINFO du serveur illisible ";
    EXPECT_EQ(fails(fedauth_info({{0x01, sts}})), bad + "(STSURL et SPN attendus)");
    // A blank value is treated like a missing one.
    EXPECT_EQ(fails(fedauth_info({{0x01, sts}, {0x02, tds::utf16le("  ")}})),
              bad + "(STSURL et SPN attendus)");
    EXPECT_EQ(fails(fedauth_info({})), bad + "(STSURL et SPN attendus)");
    EXPECT_EQ(fails(fedauth_info({{0x01, sts}, {0x02, spn}}, -4)), bad + "(position hors limites)");
    EXPECT_EQ(fails(fedauth_info({{0x01, Bytes{0x41, 0x00, 0x42}}, {0x02, spn}})),
              bad + "(longueur impaire)");
    // 0xD800 is a lone surrogate: its even length passes the parity check, so the decoding itself
    // must reject it.
    EXPECT_EQ(fails(fedauth_info({{0x01, Bytes{0x00, 0xD8}}, {0x02, spn}})), bad + "(UTF-16 invalide)");
    Bytes crowded{0xEE};
    put_le32(crowded, 8);
    // Five entries would need 45 bytes, but just 4 remain after the count.
    put_le32(crowded, 5);
    put_le32(crowded, 0);
    EXPECT_EQ(fails(crowded), bad + "(trop d'entrées)");
    EXPECT_EQ(fails(Bytes{0x79, 0, 0, 0, 0}), "Réponse du serveur illisible (jeton TDS 0x79 inattendu)");
    // The token announces 16 bytes and one follows.
    EXPECT_EQ(fails(Bytes{0xE3, 0x10, 0x00, 0x01}), "Réponse du serveur tronquée");
}

}  // namespace
}  // namespace ql::engine::db
