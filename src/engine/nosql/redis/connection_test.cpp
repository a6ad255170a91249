// Database numbers read from text and the French messages of client failures.
#include "engine/nosql/redis/connection.hpp"

#include <gtest/gtest.h>

namespace ql::engine::nosql::redis {
namespace {

// Checks the two database-number parsers and the error texts against tables of expected results,
// without any server. The first test gives parse_db_number both accepted and refused texts, then
// holds parse_db_index to its stricter rules for names. The second builds each resp::Error by hand
// and compares the whole French sentence, so a change of wording or of rule order shows up here.
TEST(RedisDbNumber, AcceptedRangeAndMessageAgree) {
    // Blank text takes the default passed in, so "" and "   " both give 9. Outer spaces and a
    // leading plus are accepted, and 255 is the highest value.
    const std::pair<const char*, int> good[] = {{"  3 ", 3}, {"", 9}, {"   ", 9}, {"+7", 7}, {"16", 16}, {"255", 255}};
    for (const auto& [text, n] : good) {
        EXPECT_EQ(parse_db_number(text, 9), n) << text;
    }
    // The second text is what the message quotes: " 999 " is reported trimmed as 999, while "1 2"
    // keeps its inner space.
    const std::pair<const char*, const char*> bad[] = {
        {"256", "256"}, {"+", "+"}, {"-", "-"}, {"-1", "-1"}, {"0x1", "0x1"}, {"1 2", "1 2"}, {" 999 ", "999"},
    };
    for (const auto& [text, trimmed] : bad) {
        EXPECT_EQ(parse_db_number(text, 0).error(),
                  std::string("Redis : base invalide « ") + trimmed + " » (0 à 255 attendu)");
    }
    // Names get no trimming, no case folding and no default: "db" alone has no index, though
    // "db+3" still reads as 3.
    const std::pair<const char*, std::optional<std::uint8_t>> names[] = {
        {"db0", 0}, {"db15", 15}, {"db255", 255}, {"db+3", 3}, {"db", {}}, {"db256", {}},
        {"DB1", {}}, {" db1", {}}, {"db-1", {}}, {"keys", {}}, {"db1 ", {}},
    };
    for (const auto& [name, n] : names) {
        EXPECT_EQ(parse_db_index(name), n) << name;
    }
}

TEST(RedisErrorMessage, FirstMatchingRuleDecides) {
    RedisParams params;
    params.client.host = "cache.local";
    params.client.port = 6380;
    using K = resp::Error::Kind;
    using Io = resp::Error::Io;
    struct Case {
        K kind;
        Io io;
        std::string detail;
        std::string code;
        std::string message;
    };
    // "ERR invalid password" must give the authentication message although its kind is Server and
    // its code the general ERR. WRONGTYPE matches no special rule and shows the server's text
    // without the host.
    const Case cases[] = {
        {K::Auth, Io::None, "WRONGPASS invalid username-password pair", "WRONGPASS",
         "Redis : authentification refusée sur cache.local:6380 (WRONGPASS invalid username-password pair)"},
        {K::Server, Io::None, "NOAUTH Authentication required.", "NOAUTH",
         "Redis : authentification refusée sur cache.local:6380 (NOAUTH Authentication required.)"},
        {K::Server, Io::None, "ERR invalid password", "ERR",
         "Redis : authentification refusée sur cache.local:6380 (ERR invalid password)"},
        {K::Io, Io::Refused, "Connection refused", "", "Redis : connexion refusée par cache.local:6380 (Connection refused)"},
        {K::Io, Io::NotFound, "Name or service not known", "",
         "Redis : connexion refusée par cache.local:6380 (Name or service not known)"},
        {K::Timeout, Io::None, "TLS handshake timed out", "", "Redis : délai dépassé pour cache.local:6380 (TLS handshake timed out)"},
        {K::Tls, Io::None, "TLS handshake: certificate verify failed", "",
         "Redis : échec TLS avec cache.local:6380 (TLS handshake: certificate verify failed)"},
        {K::Io, Io::Reset, "Connection reset by peer", "", "Redis : connexion impossible à cache.local:6380 (Connection reset by peer)"},
        {K::Server, Io::None, "WRONGTYPE Operation against a key holding the wrong kind of value", "WRONGTYPE",
         "Redis : WRONGTYPE Operation against a key holding the wrong kind of value"},
    };
    for (const Case& c : cases) {
        resp::Error e;
        e.kind = c.kind;
        e.io = c.io;
        e.detail = c.detail;
        e.code = c.code;
        EXPECT_EQ(redis_error_message(params, e), c.message);
    }
    EXPECT_EQ(redis_params_error("x"), "Redis : paramètres invalides (x)");
    EXPECT_EQ(redis_connect_error("/ca.pem", "No such file or directory"),
              "Redis : certificat CA illisible (/ca.pem) : No such file or directory");
}

}  // namespace
}  // namespace ql::engine::nosql::redis
