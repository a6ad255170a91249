#include "engine/db/tls.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "engine/db/hints.hpp"

namespace ql::engine::db {
namespace {

using config::DbAuth;
using config::DbType;

ConnectionConfig make(DbType type, std::optional<SslMode> mode, std::optional<DbAuth> auth = std::nullopt) {
    ConnectionConfig config;
    config.db_type = type;
    config.ssl_mode = mode;
    config.db_auth = auth;
    return config;
}

TEST(EffectiveSslModeTest, UnsetIsPreferAndIamNeverRunsBelowRequire) {
    EXPECT_EQ(effective_ssl_mode(make(DbType::Postgres, std::nullopt)), SslMode::Prefer);
    EXPECT_EQ(effective_ssl_mode(make(DbType::Postgres, SslMode::Disable)), SslMode::Disable);
    EXPECT_EQ(effective_ssl_mode(make(DbType::Postgres, std::nullopt, DbAuth::GcpIam)), SslMode::Require);
    EXPECT_EQ(effective_ssl_mode(make(DbType::MySQL, SslMode::Disable, DbAuth::GcpIam)), SslMode::Require);
    EXPECT_EQ(effective_ssl_mode(make(DbType::MySQL, SslMode::VerifyCa, DbAuth::GcpIam)), SslMode::VerifyCa);
    // IAM means nothing to the other engines.
    EXPECT_EQ(effective_ssl_mode(make(DbType::SQLServer, SslMode::Disable, DbAuth::GcpIam)),
              SslMode::Disable);
}

class CaFileTest : public ::testing::Test {
protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ql-core-ca-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }
};

TEST_F(CaFileTest, OnlyTheVerifyingModesReadTheFile) {
    const auto key_only = write("key.pem", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
    const auto cert =
        write("ca.pem", "\xff\xfe junk\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    const auto missing = dir / "missing.pem";

    for (SslMode mode : {SslMode::VerifyCa, SslMode::VerifyFull}) {
        const auto not_pem = read_ca_certificate(mode, key_only);
        ASSERT_FALSE(not_pem);
        EXPECT_EQ(not_pem.error(),
                  "Certificat CA illisible : " + key_only.string() + " (pas un certificat PEM)");
        EXPECT_TRUE(read_ca_certificate(mode, cert)) << "invalid bytes around the block are tolerated";
        const auto unreadable = read_ca_certificate(mode, missing);
        ASSERT_FALSE(unreadable);
        EXPECT_EQ(unreadable.error(),
                  "Certificat CA illisible : " + missing.string() + " (No such file or directory)");
        EXPECT_TRUE(read_ca_certificate(mode, std::nullopt));
    }
    for (SslMode mode : {SslMode::Disable, SslMode::Prefer, SslMode::Require}) {
        EXPECT_TRUE(read_ca_certificate(mode, key_only));
        EXPECT_TRUE(read_ca_certificate(mode, missing));
    }
}

// What a mistyped or planted path may name: each gives the error at once, without
// throwing, hanging on a FIFO or reading an endless device.
TEST_F(CaFileTest, OnlyARegularFileIsRead) {
    const auto folder = dir / "folder";
    std::filesystem::create_directories(folder);
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::filesystem::path path;
        std::string reason;
    } cases[] = {
        {folder, "Is a directory"},
        {fifo, "pas un fichier ordinaire"},
        {"/dev/zero", "pas un fichier ordinaire"},
    };
    for (const auto& c : cases) {
        const auto read = read_ca_certificate(SslMode::VerifyFull, c.path);
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error(), "Certificat CA illisible : " + c.path.string() + " (" + c.reason + ")");
    }
}

TEST(PreferRetryTest, OnlyTlsAndBrokenStreamFailuresInPreferAreRetried) {
    const DbError tls("handshake failed", FailureKind::Tls);
    const DbError reset("connection reset", FailureKind::ConnectionIo);
    const DbError refused("connection refused", FailureKind::Other);
    EXPECT_TRUE(should_retry_without_tls(SslMode::Prefer, tls));
    EXPECT_TRUE(should_retry_without_tls(SslMode::Prefer, reset));
    EXPECT_FALSE(should_retry_without_tls(SslMode::Prefer, refused));
    EXPECT_FALSE(should_retry_without_tls(SslMode::Prefer, DbError("stop", FailureKind::Cancelled)));
    EXPECT_FALSE(should_retry_without_tls(SslMode::Require, tls));
    EXPECT_FALSE(should_retry_without_tls(SslMode::Disable, reset));
    EXPECT_EQ(tls_and_plain_failed_text(tls, refused),
              "TLS : handshake failed ; sans chiffrement : connection refused");
}

TEST(NosqlTlsModeTest, ModeAndMongoUriDecideTogether) {
    struct Case {
        DbType type;
        std::optional<SslMode> mode;
        std::optional<std::string> uri;
        std::optional<NosqlTls> expected;
    };
    const std::optional<NosqlTls> none;
    const std::optional<NosqlTls> verified = NosqlTls{true};
    const std::optional<NosqlTls> unverified = NosqlTls{false};
    const Case cases[] = {
        {DbType::Postgres, SslMode::VerifyFull, std::nullopt, none},
        {DbType::Redis, SslMode::Prefer, std::nullopt, none},
        {DbType::Redis, std::nullopt, std::nullopt, none},
        {DbType::Redis, SslMode::Require, std::nullopt, unverified},
        {DbType::Redis, SslMode::VerifyCa, std::nullopt, verified},
        {DbType::Redis, SslMode::Disable, std::string("rediss://h"), none},  // Redis ignores the uri
        {DbType::MongoDB, SslMode::VerifyFull, std::string("   "), verified},
        {DbType::MongoDB, std::nullopt, std::string("mongodb+srv://c.example.com/db"), verified},
        {DbType::MongoDB, std::nullopt, std::string("MONGODB+SRV://c.example.com/db"), verified},
        {DbType::MongoDB, std::nullopt, std::string("mongodb+srv://c.example.com/db?tls=false"), none},
        {DbType::MongoDB, SslMode::VerifyFull, std::string("mongodb://h/?ssl=no"), none},
        {DbType::MongoDB, SslMode::VerifyFull, std::string("mongodb://h/?TLSINSECURE=TRUE"), unverified},
        {DbType::MongoDB, SslMode::Disable, std::string("mongodb://h/?tls=TRUE"), verified},
        {DbType::MongoDB, SslMode::Require, std::string("mongodb://h/?tls=true"), unverified},
        {DbType::MongoDB, SslMode::Disable, std::string("mongodb://h/?tls=true&tls=false"), none},
        {DbType::MongoDB, SslMode::Prefer, std::string("mongodb://h/?tlsAllowInvalidCertificates=true"),
         none},
        {DbType::MongoDB, SslMode::Prefer,
         std::string("mongodb://h/?tls=true&tlsAllowInvalidCertificates=true"), unverified},
    };
    for (const Case& c : cases) {
        ConnectionConfig config = make(c.type, c.mode);
        config.uri = c.uri;
        EXPECT_EQ(nosql_tls_mode(config), c.expected) << c.uri.value_or("(no uri)");
    }
}

TEST(ConnectionErrorHintTest, KnownWordingsGetTheirSentenceInRuleOrder) {
    struct Case {
        std::optional<SslMode> mode;
        std::string failure;
        std::string hint;  // empty: unchanged
    };
    const std::string host_mismatch = "Le certificat ne correspond pas à db.example.com.";
    const Case cases[] = {
        {SslMode::Prefer, "TLS : x ; sans chiffrement : FATAL: no pg_hba.conf entry for host, no encryption",
         "Le serveur exige une connexion chiffrée, mais la négociation TLS a échoué."},
        {SslMode::Disable, "FATAL: no PG_HBA.CONF entry for host \"1.2.3.4\", user \"u\", NO ENCRYPTION",
         "Le serveur exige une connexion chiffrée : passe le mode SSL à Obligatoire."},
        {SslMode::Disable,
         "Connections using insecure transport are prohibited while --require_secure_transport=ON.",
         "Le serveur exige une connexion chiffrée : passe le mode SSL à Obligatoire."},
        {SslMode::VerifyFull, "server certificate for \"x\" does not match host name: not valid for name",
         host_mismatch},
        {SslMode::Require, "invalid peer certificate: NotValidForName", host_mismatch},
        {SslMode::VerifyCa, "NotValidForName",
         "Le certificat ne correspond pas à db.example.com. La vérification du nom ne peut pas être "
         "désactivée "
         "pour l'instant : utilise Obligatoire pour une connexion chiffrée sans vérification."},
        {std::nullopt, "invalid peer certificate: NotValidForName", ""},  // Prefer: no hint
        {SslMode::VerifyFull, "invalid peer certificate: UnknownIssuer",
         "Certificat du serveur non reconnu : indique son certificat CA, ou passe le mode SSL à Obligatoire "
         "(chiffré, sans vérification)."},
        {SslMode::Require, "error performing TLS handshake: server does not support TLS",
         "Le serveur ne propose pas de connexion chiffrée."},
        {SslMode::Require, "Server doesn't support TLS", "Le serveur ne propose pas de connexion chiffrée."},
        {SslMode::VerifyFull, "password authentication failed for user \"u\"", ""},
        // The same causes as libpq, Connector/C and OpenSSL word them.
        {SslMode::VerifyFull,
         "server certificate for \"localhost\" does not match host name \"db.example.com\"", host_mismatch},
        {SslMode::VerifyFull, "TLS/SSL error: Validation of SSL server certificate failed", host_mismatch},
        {SslMode::VerifyFull, "SSL error: certificate verify failed",
         "Certificat du serveur non reconnu : indique son certificat CA, ou passe le mode SSL à Obligatoire "
         "(chiffré, sans vérification)."},
        {SslMode::VerifyCa, "TLS/SSL error: self-signed certificate in certificate chain",
         "Certificat du serveur non reconnu : indique son certificat CA, ou passe le mode SSL à Obligatoire "
         "(chiffré, sans vérification)."},
        {SslMode::Require, "server does not support SSL, but SSL was required",
         "Le serveur ne propose pas de connexion chiffrée."},
    };
    for (const Case& c : cases) {
        ConnectionConfig config = make(DbType::Postgres, c.mode);
        config.host = "db.example.com";
        const DbError out = connection_error_hint(DbError(c.failure, FailureKind::Tls), config);
        EXPECT_EQ(out.text, c.hint.empty() ? c.failure : c.hint + "\n(" + c.failure + ")") << c.failure;
        EXPECT_EQ(out.kind, FailureKind::Tls);
    }
    // Without a host the hint names the default one.
    const DbError defaulted =
        connection_error_hint(DbError("not valid for name"), make(DbType::MySQL, SslMode::Require));
    EXPECT_EQ(defaulted.text, "Le certificat ne correspond pas à localhost.\n(not valid for name)");
}

TEST(PostgresAuthHintTest, IamAuthenticationFailuresNameTheExpectedUserFirst) {
    ConnectionConfig pg = make(DbType::Postgres, SslMode::VerifyFull, DbAuth::GcpIam);
    pg.username = " robot@proj.iam.GServiceAccount.com ";
    pg.host = "h";
    const std::string iam_hint =
        "L'utilisateur IAM doit exister sur l'instance (`gcloud sql users create … --type=cloud_iam_user`) "
        "et avoir "
        "des droits (GRANT) ; nom attendu : ";
    const DbError failed("FATAL: password authentication failed for user \"robot@proj.iam\"");
    EXPECT_EQ(postgres_auth_hint(failed, pg).text, iam_hint + "robot@proj.iam\n(" + failed.text + ")");

    ConnectionConfig my = pg;
    my.db_type = DbType::MySQL;
    const DbError denied("Access denied for user 'robot'@'1.2.3.4'");
    EXPECT_EQ(postgres_auth_hint(denied, my).text, iam_hint + "robot\n(" + denied.text + ")");

    // Both hints: the IAM one first, the TLS-hinted text inside its parentheses.
    const DbError both("authentication failed; invalid peer certificate: UnknownIssuer");
    const DbError chained = postgres_auth_hint(connection_error_hint(both, pg), pg);
    EXPECT_TRUE(chained.text.starts_with(iam_hint + "robot@proj.iam\n(Certificat du serveur non reconnu"))
        << chained.text;
    EXPECT_TRUE(chained.text.ends_with("(" + both.text + "))"));

    ConnectionConfig password = pg;
    password.db_auth = DbAuth::Password;
    EXPECT_EQ(postgres_auth_hint(failed, password).text, failed.text);
    EXPECT_EQ(postgres_auth_hint(DbError("timeout expired"), pg).text, "timeout expired");
}

}  // namespace
}  // namespace ql::engine::db
