#include "engine/db/url.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ql::engine::db {

// Readable failure output: every field, absent ones as "-".
void PrintTo(const ParsedUrl& u, std::ostream* os) {
    const auto opt = [os](const char* name, const auto& v) {
        *os << ' ' << name << '=';
        if (v) {
            *os << '[' << *v << ']';
        } else {
            *os << '-';
        }
    };
    *os << "{type=" << static_cast<int>(u.db_type) << " host=[" << u.host << ']';
    opt("port", u.port);
    opt("user", u.username);
    opt("password", u.password);
    opt("database", u.database);
    *os << " ssl_mode=" << (u.ssl_mode ? static_cast<int>(*u.ssl_mode) : -1);
    opt("ssl_ca", u.ssl_ca);
    *os << " flavor=" << (u.flavor ? static_cast<int>(*u.flavor) : -1);
    opt("uri", u.uri);
    *os << '}';
}

namespace {

using config::DbFlavor;
using config::DbType;
using config::SslMode;

constexpr const char* SCHEME_ERROR =
    "URL non reconnue : schéma attendu postgres://, postgresql://, mysql://, mariadb://, mongodb://, "
    "mongodb+srv://, redis:// ou rediss://";
constexpr const char* NO_HOST_ERROR = "URL sans hôte";

struct Case {
    std::string input;
    ParsedUrl expected;
};

void expect_parses(const Case& c) {
    const auto got = parse_connection_url(c.input);
    ASSERT_TRUE(got.has_value()) << c.input << " -> " << got.error();
    EXPECT_EQ(*got, c.expected) << c.input;
}

ParsedUrl sql(DbType type, std::string host) {
    ParsedUrl u;
    u.db_type = type;
    u.host = std::move(host);
    return u;
}

TEST(ParseConnectionUrl, SqlUrls) {
    auto with = [](ParsedUrl u, auto&& edit) {
        edit(u);
        return u;
    };
    const Case cases[] = {
        {"postgres://u@h:5433/app?sslmode=verify_full", with(sql(DbType::Postgres, "h"),
                                                             [](auto& u) {
                                                                 u.port = 5433;
                                                                 u.username = "u";
                                                                 u.database = "app";
                                                                 u.ssl_mode = SslMode::VerifyFull;
                                                             })},
        {"  POSTGRESQL://alice:p%40ss@db.example.org/app\n", with(sql(DbType::Postgres, "db.example.org"),
                                                                  [](auto& u) {
                                                                      u.username = "alice";
                                                                      u.password = "p@ss";
                                                                      u.database = "app";
                                                                  })},
        {"postgresql://u@h/app?sslmode=require&sslrootcert=/certs/ca.pem", with(sql(DbType::Postgres, "h"),
                                                                                [](auto& u) {
                                                                                    u.username = "u";
                                                                                    u.database = "app";
                                                                                    u.ssl_mode =
                                                                                        SslMode::VerifyCa;
                                                                                    u.ssl_ca =
                                                                                        "/certs/ca.pem";
                                                                                })},
        {"postgresql://u@h/app?sslmode=require&sslrootcert=system", with(sql(DbType::Postgres, "h"),
                                                                         [](auto& u) {
                                                                             u.username = "u";
                                                                             u.database = "app";
                                                                             u.ssl_mode = SslMode::Require;
                                                                         })},
        // user:@host is an empty password, user@host none at all.
        {"mysql://u:@h/db", with(sql(DbType::MySQL, "h"),
                                 [](auto& u) {
                                     u.username = "u";
                                     u.password = "";
                                     u.database = "db";
                                 })},
        {"mysql://u@h/db", with(sql(DbType::MySQL, "h"),
                                [](auto& u) {
                                    u.username = "u";
                                    u.database = "db";
                                })},
        {"mysql://:@h", with(sql(DbType::MySQL, "h"), [](auto& u) { u.password = ""; })},
        // Every '@' but the last belongs to the user information.
        {"mysql://a@b:c:d@h", with(sql(DbType::MySQL, "h"),
                                   [](auto& u) {
                                       u.username = "a@b";
                                       u.password = "c:d";
                                   })},
        {"mariadb://h/db", with(sql(DbType::MySQL, "h"),
                                [](auto& u) {
                                    u.database = "db";
                                    u.flavor = DbFlavor::MariaDb;
                                })},
        {"postgres://[::1]:5432/db", with(sql(DbType::Postgres, "::1"),
                                          [](auto& u) {
                                              u.port = 5432;
                                              u.database = "db";
                                          })},
        {"postgres://[2001:DB8:0:0:1:0:0:1]", sql(DbType::Postgres, "2001:db8::1:0:0:1")},
        {"postgres://[1:0:0:2:0:0:0:3]", sql(DbType::Postgres, "1:0:0:2::3")},
        {"postgres://[::ffff:127.0.0.1]", sql(DbType::Postgres, "::ffff:7f00:1")},
        {"postgres://[0:0:0:0:0:0:0:0]", sql(DbType::Postgres, "::")},
        // Hosts of non-special URLs keep their case and are only percent-decoded.
        {"postgres://Db.Example.ORG:0/",
         with(sql(DbType::Postgres, "Db.Example.ORG"), [](auto& u) { u.port = 0; })},
        {"postgres://h%C3%A9te", sql(DbType::Postgres, "héte")},
        {"postgres://h:/db", with(sql(DbType::Postgres, "h"), [](auto& u) { u.database = "db"; })},
        {"postgres://h:00080", with(sql(DbType::Postgres, "h"), [](auto& u) { u.port = 80; })},
        // Paths: leading slashes dropped, dot segments resolved, escapes decoded.
        {"postgres://h//db", with(sql(DbType::Postgres, "h"), [](auto& u) { u.database = "db"; })},
        {"postgres://h/a/%2E%2e/b/./c",
         with(sql(DbType::Postgres, "h"), [](auto& u) { u.database = "b/c"; })},
        {"postgres://h/my%20db#part",
         with(sql(DbType::Postgres, "h"), [](auto& u) { u.database = "my db"; })},
        {"postgres://h/?x=1", sql(DbType::Postgres, "h")},
        // Broken escapes stay as typed, bytes that are not UTF-8 become U+FFFD.
        {"postgres://%zz:%4@h/d%25%FF%", with(sql(DbType::Postgres, "h"),
                                              [](auto& u) {
                                                  u.username = "%zz";
                                                  u.password = "%4";
                                                  u.database = "d%\xEF\xBF\xBD%";
                                              })},
    };
    for (const auto& c : cases) {
        expect_parses(c);
    }
}

TEST(ParseConnectionUrl, TlsQueryKeys) {
    struct Q {
        std::string query;
        std::optional<SslMode> mode;
        std::optional<std::string> ca;
    };
    const Q cases[] = {
        {"sslmode=disable", SslMode::Disable, std::nullopt},
        {"ssl-mode=DISABLED", SslMode::Disable, std::nullopt},
        {"ssl_mode=allow", SslMode::Prefer, std::nullopt},
        {"sslmode=Preferred", SslMode::Prefer, std::nullopt},
        {"sslmode=required", SslMode::Require, std::nullopt},
        {"sslmode=VERIFY_CA", SslMode::VerifyCa, std::nullopt},
        {"ssl-mode=verify_identity", SslMode::VerifyFull, std::nullopt},
        {"sslmode=verify%2Dfull", SslMode::VerifyFull, std::nullopt},
        // A later key wins, an unknown value included; key names are exact.
        {"sslmode=require&ssl-mode=bogus", std::nullopt, std::nullopt},
        {"sslmode=disable&ssl_mode=require", SslMode::Require, std::nullopt},
        {"SSLMODE=require&sslmode", std::nullopt, std::nullopt},
        {"&&sslmode=require&&other=x", SslMode::Require, std::nullopt},
        // A CA path turns Require into VerifyCa, an empty one too; "system" is no path.
        {"ssl-ca=/a+b%2B.pem", std::nullopt, "/a b+.pem"},
        {"sslmode=require&sslrootcert=", SslMode::VerifyCa, ""},
        {"sslmode=require&ssl-ca=/x&sslrootcert=system", SslMode::Require, std::nullopt},
        {"sslmode=require&sslrootcert=System", SslMode::VerifyCa, "System"},
        {"sslmode=verify-full&ssl-ca=/x", SslMode::VerifyFull, "/x"},
    };
    for (const auto& c : cases) {
        const auto got = parse_connection_url("postgres://h/db?" + c.query + "#sslmode=disable");
        ASSERT_TRUE(got.has_value()) << c.query;
        EXPECT_EQ(got->ssl_mode, c.mode) << c.query;
        EXPECT_EQ(got->ssl_ca, c.ca) << c.query;
    }
}

TEST(ParseConnectionUrl, FlavourFromServiceHost) {
    struct F {
        std::string url;
        std::optional<DbFlavor> flavor;
    };
    const F cases[] = {
        {"mysql://u@aws.connect.psdb.cloud/db", DbFlavor::PlanetScale},
        {"mysql://psdb.cloud", DbFlavor::PlanetScale},
        {"mysql://psdb.cloud.example.com", std::nullopt},
        {"mysql://notpsdb.cloud", std::nullopt},
        {"postgres://db.abc.SUPABASE.CO", DbFlavor::Supabase},
        {"postgres://aws-0.pooler.supabase.com", DbFlavor::Supabase},
        {"postgresql://ep-x.eu-central-1.aws.neon.tech/db", DbFlavor::Neon},
        {"postgres://free-tier.gcp-us-central1.cockroachlabs.cloud:26257", DbFlavor::CockroachDb},
        {"postgres://c.abc.us-east-1.redshift.amazonaws.com:5439", DbFlavor::Redshift},
        // The URL's engine is not checked against the service's, but mariadb stays MariaDb.
        {"mysql://x.neon.tech", DbFlavor::Neon},
        {"mariadb://x.neon.tech", DbFlavor::MariaDb},
        {"postgres://example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_connection_url(c.url);
        ASSERT_TRUE(got.has_value()) << c.url;
        EXPECT_EQ(got->flavor, c.flavor) << c.url;
    }
}

TEST(ParseConnectionUrl, RedisUrls) {
    auto redis = [](std::string host) { return sql(DbType::Redis, std::move(host)); };
    auto with = [](ParsedUrl u, auto&& edit) {
        edit(u);
        return u;
    };
    const Case cases[] = {
        {"redis://h:6380/2", with(redis("h"),
                                  [](auto& u) {
                                      u.port = 6380;
                                      u.database = "2";
                                  })},
        {"redis://h/+3", with(redis("h"), [](auto& u) { u.database = "+3"; })},
        {"redis://h/0?x=1", with(redis("h"), [](auto& u) { u.database = "0"; })},
        {"redis://h/%31%35", with(redis("h"), [](auto& u) { u.database = "15"; })},
        {"redis://h/", redis("h")},
        {"redis://h", redis("h")},
        {"REDIS://[::1]:6379", with(redis("::1"), [](auto& u) { u.port = 6379; })},
        {"redis://:s%40cret@h", with(redis("h"), [](auto& u) { u.password = "s@cret"; })},
        // A missing password stays absent: no empty-password reading here.
        {"redis://user:@h", with(redis("h"), [](auto& u) { u.username = "user"; })},
        {"rediss://h", with(redis("h"), [](auto& u) { u.ssl_mode = SslMode::VerifyFull; })},
        {"rediss://h#insecure", with(redis("h"), [](auto& u) { u.ssl_mode = SslMode::Require; })},
        {"rediss://h/1#Insecure", with(redis("h"),
                                       [](auto& u) {
                                           u.database = "1";
                                           u.ssl_mode = SslMode::VerifyFull;
                                       })},
        {"redis://h#insecure", redis("h")},
    };
    for (const auto& c : cases) {
        expect_parses(c);
    }
}

TEST(ParseConnectionUrl, MongoUrls) {
    auto mongo = [](std::string host, std::string uri) {
        auto u = sql(DbType::MongoDB, std::move(host));
        u.uri = std::move(uri);
        return u;
    };
    auto with = [](ParsedUrl u, auto&& edit) {
        edit(u);
        return u;
    };
    const Case cases[] = {
        {"mongodb+srv://alice:s%3Acr%40t@cluster0.example.net/db?retryWrites=true",
         with(mongo("cluster0.example.net", "mongodb+srv://alice@cluster0.example.net/db?retryWrites=true"),
              [](auto& u) {
                  u.username = "alice";
                  u.password = "s:cr@t";
                  u.database = "db";
              })},
        {"mongodb://u@h1:27017,h2:27018/admin", with(mongo("h1", "mongodb://u@h1:27017,h2:27018/admin"),
                                                     [](auto& u) {
                                                         u.port = 27017;
                                                         u.username = "u";
                                                         u.database = "admin";
                                                     })},
        {"mongodb://[::1]:27017",
         with(mongo("::1", "mongodb://[::1]:27017"), [](auto& u) { u.port = 27017; })},
        {"mongodb://[fe80::1", mongo("fe80::1", "mongodb://[fe80::1")},
        {"mongodb://[::1]x", mongo("::1", "mongodb://[::1]x")},
        {"  mongodb://h:+27017/?authSource=admin ",
         with(mongo("h", "mongodb://h:+27017/?authSource=admin"), [](auto& u) { u.port = 27017; })},
        {"mongodb://u:@h/my%20db#x", with(mongo("h", "mongodb://u@h/my%20db#x"),
                                          [](auto& u) {
                                              u.username = "u";
                                              u.password = "";
                                              u.database = "my db";
                                          })},
        {"MONGODB://h%2Dx:65535",
         with(mongo("h-x", "MONGODB://h%2Dx:65535"), [](auto& u) { u.port = 65535; })},
    };
    for (const auto& c : cases) {
        expect_parses(c);
    }
}

TEST(ParseConnectionUrl, ErrorsAreTheExactTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"sqlite:///tmp/x.db", SCHEME_ERROR},
        {"localhost:5432", SCHEME_ERROR},
        {"", SCHEME_ERROR},
        {"http://h/db", SCHEME_ERROR},
        {"postgres//h/db", SCHEME_ERROR},
        {"1postgres://h", SCHEME_ERROR},
        // What a browser's URL parser refuses is no recognised URL either.
        {"postgres://h:65536/db", SCHEME_ERROR},
        {"postgres://h:99999999999999999999", SCHEME_ERROR},
        {"postgres://h:5a/db", SCHEME_ERROR},
        {"postgres://u@/db", SCHEME_ERROR},
        {"postgres://:5432/db", SCHEME_ERROR},
        {"postgres://h x/db", SCHEME_ERROR},
        {"postgres://a|b", SCHEME_ERROR},
        {"postgres://[::1/db", SCHEME_ERROR},
        {"postgres://[::1]x/db", SCHEME_ERROR},
        {"postgres://[::g]/db", SCHEME_ERROR},
        {"postgres://[1:2:3:4:5:6:7:8:9]", SCHEME_ERROR},
        {"postgres://[1::2::3]", SCHEME_ERROR},
        {"postgres://[::1.2.3.256]", SCHEME_ERROR},
        {"postgres://[::01.2.3.4]", SCHEME_ERROR},
        {"postgres://[]", SCHEME_ERROR},
        {"rediss://h:port", SCHEME_ERROR},
        {"postgres:///db", NO_HOST_ERROR},
        {"mysql://", NO_HOST_ERROR},
        {"redis:///0", NO_HOST_ERROR},
        {"mongodb:///db", NO_HOST_ERROR},
        {"mongodb://u:p@/db", NO_HOST_ERROR},
        {"mongodb://,h2", NO_HOST_ERROR},
        {"mongodb://[]:1", NO_HOST_ERROR},
        {"mongodb://h:abc", "Port invalide : « abc »"},
        {"mongodb://h:", "Port invalide : «  »"},
        {"mongodb://h:65536", "Port invalide : « 65536 »"},
        {"mongodb://h:+", "Port invalide : « + »"},
        {"mongodb://h:-1", "Port invalide : « -1 »"},
        {"mongodb://[::1]:x", "Port invalide : « x »"},
        {"redis://h/16", "Base Redis invalide : « 16 » (0 à 15)"},
        {"redis://h/%31%36", "Base Redis invalide : « 16 » (0 à 15)"},
        {"redis://h/%zz", "Base Redis invalide : « %zz » (0 à 15)"},
        {"redis://h/+", "Base Redis invalide : « + » (0 à 15)"},
        {"redis://h/-", "Base Redis invalide : « - » (0 à 15)"},
        {"redis://h/-0", "Base Redis invalide : « -0 » (0 à 15)"},
        {"redis://h/1a", "Base Redis invalide : « 1a » (0 à 15)"},
        {"redis://h/0/1", "Base Redis invalide : « 0/1 » (0 à 15)"},
        {"redis://h/99999999999999999999", "Base Redis invalide : « 99999999999999999999 » (0 à 15)"},
    };
    for (const auto& [input, error] : cases) {
        const auto got = parse_connection_url(input);
        ASSERT_FALSE(got.has_value()) << input;
        EXPECT_EQ(got.error(), error) << input;
    }
}

TEST(SplitUriPassword, RemovesOnlyThePassword) {
    struct S {
        std::string input;
        std::string uri;
        std::optional<std::string> password;
    };
    const S cases[] = {
        {"mongodb://h/db", "mongodb://h/db", std::nullopt},
        {" mongodb://u@h/db\t", "mongodb://u@h/db", std::nullopt},
        {"mongodb+srv://u:p%3Aq@h1,h2/db?x=1#f", "mongodb+srv://u@h1,h2/db?x=1#f", "p:q"},
        {"mongodb://u:@h", "mongodb://u@h", ""},
        {"mongodb://:p@h", "mongodb://@h", "p"},
        // Only the last '@' of the authority ends the user information.
        {"mongodb://a:b@c:d@h/x", "mongodb://a@h/x", "b@c:d"},
        {"mongodb://h/db?u:p@x", "mongodb://h/db?u:p@x", std::nullopt},
        {"MongoDB://U:%FF@H", "MongoDB://U@H", "\xEF\xBF\xBD"},
        {"u:p@h", "u:p@h", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = split_uri_password(c.input);
        EXPECT_EQ(got.uri, c.uri) << c.input;
        EXPECT_EQ(got.password, c.password) << c.input;
    }
}

}  // namespace
}  // namespace ql::engine::db
