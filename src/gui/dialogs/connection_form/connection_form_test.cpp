#include "gui/dialogs/connection_form/connection_form.hpp"

#include <gtest/gtest.h>

namespace ql::gui::dialogs {
namespace {

ConnectionForm fresh() { return new_connection_form({}); }

TEST(ConnectionFormDefaults, EngineSwitchKeepsTypedPortsAndFollowsDefaults) {
    auto f = fresh();
    apply_engine_defaults(f, DbType::MySQL);
    EXPECT_EQ(f.port, "3306");
    f.port = "3307";
    apply_engine_defaults(f, DbType::Postgres);
    EXPECT_EQ(f.port, "3307");  // typed by the user
    f.port = "5432";
    apply_engine_defaults(f, DbType::SQLite);
    EXPECT_EQ(f.port, "");
    apply_engine_defaults(f, DbType::Postgres);
    EXPECT_EQ(f.port, "5432");
}

TEST(ConnectionFormDefaults, MongoHidesSystemDatabasesOnlyForNewConnections) {
    auto f = fresh();
    apply_engine_defaults(f, DbType::MongoDB);
    EXPECT_EQ(f.hidden_schemas, (std::vector<std::string>{"config", "local"}));
    EXPECT_EQ(f.database, "");
    EXPECT_EQ(f.username, "");
    EXPECT_EQ(f.port, "27017");
    apply_engine_defaults(f, DbType::Postgres);
    EXPECT_TRUE(f.hidden_schemas.empty());
    EXPECT_EQ(f.username, "");
    EXPECT_EQ(f.database, "");

    ConnectionConfig saved = default_connection_config();
    saved.name = "prod";
    auto edit = edit_connection_form(saved, {}, std::nullopt);
    apply_engine_defaults(edit, DbType::MongoDB);
    EXPECT_TRUE(edit.hidden_schemas.empty());
}

TEST(ConnectionFormDefaults, RedisDatabaseBecomesANumberAndIsDroppedWhenLeavingRedis) {
    auto f = fresh();
    f.database = "shop";
    apply_engine_defaults(f, DbType::Redis);
    EXPECT_EQ(f.database, "0");
    f.database = "7";
    apply_engine_defaults(f, DbType::Postgres);
    EXPECT_EQ(f.database, "");
}

TEST(ConnectionFormDefaults, FlavourSetsFamilyPortTlsAndOnlyADefaultUser) {
    auto f = fresh();
    apply_engine_defaults(f, DbType::MySQL);
    f.username = "root";
    choose_flavor(f, DbFlavor::CockroachDb);
    EXPECT_EQ(f.db_type, DbType::Postgres);
    EXPECT_EQ(f.port, "26257");
    EXPECT_EQ(f.ssl_mode, SslMode::Require);
    EXPECT_EQ(f.username, "root");
    f.username = "alice";
    choose_flavor(f, DbFlavor::Neon);
    EXPECT_EQ(f.username, "alice");
    EXPECT_EQ(f.port, "5432");
    choose_flavor(f, std::nullopt);
    EXPECT_FALSE(f.flavor);
    EXPECT_EQ(f.db_type, DbType::Postgres);
    EXPECT_EQ(f.ssl_mode, SslMode::Require);

    choose_flavor(f, DbFlavor::Supabase);
    apply_engine_defaults(f, DbType::Postgres);
    EXPECT_EQ(f.flavor, DbFlavor::Supabase);
    apply_engine_defaults(f, DbType::MySQL);
    EXPECT_FALSE(f.flavor);
}

TEST(ConnectionFormUrl, FillsFieldsAndKeepsOrEmptiesTheUserByEngine) {
    auto f = fresh();
    f.username = "typed";
    f.paste_url = "  postgresql://db.example.com/shop  ";
    fill_from_url(f);
    EXPECT_FALSE(f.paste_error);
    EXPECT_EQ(f.host, "db.example.com");
    EXPECT_EQ(f.port, "5432");
    EXPECT_EQ(f.username, "typed");
    EXPECT_EQ(f.database, "shop");
    EXPECT_EQ(f.ssl_mode, SslMode::Prefer);
    EXPECT_EQ(f.paste_url, "");

    f.paste_url = "redis://cache.local:6380/3";
    fill_from_url(f);
    EXPECT_EQ(f.db_type, DbType::Redis);
    EXPECT_EQ(f.username, "");
    EXPECT_EQ(f.port, "6380");
    EXPECT_EQ(f.database, "3");

    f.paste_url = "mongodb://app:s3cret@mongo.local/app";
    fill_from_url(f);
    EXPECT_EQ(f.db_type, DbType::MongoDB);
    EXPECT_TRUE(f.uri_mode);
    EXPECT_EQ(f.port, "27017");
    EXPECT_EQ(f.password, "s3cret");
    EXPECT_EQ(f.uri.find("s3cret"), std::string::npos);  // the password leaves the string
}

TEST(ConnectionFormUrl, ARefusedUrlOnlySetsTheError) {
    auto f = fresh();
    f.paste_url = "postgresql://localhost:99999/x";
    const auto before_host = f.host;
    fill_from_url(f);
    ASSERT_TRUE(f.paste_error);
    EXPECT_EQ(f.host, before_host);
    EXPECT_EQ(f.paste_url, "postgresql://localhost:99999/x");
}

struct Refusal {
    const char* what;
    void (*edit)(ConnectionForm&);
    const char* message;
};

TEST(ConnectionFormValidation, RefusesWithTheFirstFailingRule) {
    const Refusal cases[] = {
        {"blank name", [](ConnectionForm& f) { f.name = "   "; f.port = "x"; }, "Le nom est obligatoire"},
        {"taken name", [](ConnectionForm& f) { f.name = " other "; }, "Une connexion porte déjà ce nom"},
        {"sqlite file", [](ConnectionForm& f) { apply_engine_defaults(f, DbType::SQLite); f.database = " "; },
         "Le fichier est obligatoire"},
        {"sql server base", [](ConnectionForm& f) { apply_engine_defaults(f, DbType::SQLServer); f.database = ""; },
         "La base est obligatoire"},
        {"redis 16", [](ConnectionForm& f) { apply_engine_defaults(f, DbType::Redis); f.database = "16"; },
         "La base Redis est un numéro de 0 à 15"},
        {"redis -1", [](ConnectionForm& f) { apply_engine_defaults(f, DbType::Redis); f.database = "-1"; },
         "La base Redis est un numéro de 0 à 15"},
        {"redis +", [](ConnectionForm& f) { apply_engine_defaults(f, DbType::Redis); f.database = "+"; },
         "La base Redis est un numéro de 0 à 15"},
        {"redis 1x", [](ConnectionForm& f) { apply_engine_defaults(f, DbType::Redis); f.database = "1x"; },
         "La base Redis est un numéro de 0 à 15"},
        {"mongo scheme",
         [](ConnectionForm& f) { apply_engine_defaults(f, DbType::MongoDB); f.uri_mode = true; f.uri = "mongo://h"; },
         "URI MongoDB attendue : mongodb://… ou mongodb+srv://…"},
        {"port 65536", [](ConnectionForm& f) { f.port = "65536"; }, "Le port doit être un nombre"},
        {"port 54a", [](ConnectionForm& f) { f.port = "54a"; }, "Le port doit être un nombre"},
        {"folder", [](ConnectionForm& f) { f.folder = "a/../b"; }, "« . » et « .. » ne sont pas des noms de dossier valides"},
    };
    ConnectionConfig other = default_connection_config();
    other.name = "other";
    for (const auto& c : cases) {
        auto f = fresh();
        c.edit(f);
        auto result = validate_connection_form(f, {other});
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.message) << c.what;
    }
}

TEST(ConnectionFormValidation, BuildsTheRecordFromTrimmedTexts) {
    auto f = fresh();
    f.name = " local ";
    f.port = " 5432 ";
    f.password = " ";
    f.flavor = DbFlavor::Neon;
    f.folder = " Clients/ACME ";
    auto c = validate_connection_form(f, {});
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->name, "local");
    EXPECT_EQ(c->port, 5432);
    EXPECT_EQ(c->password, " ");  // passwords are kept as typed
    EXPECT_EQ(c->ssl_mode, SslMode::Prefer);
    EXPECT_EQ(c->folder, "Clients/ACME");
    EXPECT_EQ(c->flavor, DbFlavor::Neon);

    apply_engine_defaults(f, DbType::MySQL);
    f.password.clear();
    f.port = "";
    c = validate_connection_form(f, {});
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->flavor);  // a flavour of another family is not saved
    EXPECT_FALSE(c->password);
    EXPECT_FALSE(c->port);
}

TEST(ConnectionFormValidation, EngineSpecificFields) {
    auto redis = fresh();
    apply_engine_defaults(redis, DbType::Redis);
    redis.database = "";
    auto c = validate_connection_form(redis, {});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->database, "0");
    redis.database = "+7";
    c = validate_connection_form(redis, {});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->database, "+7");
    EXPECT_FALSE(c->ssl_mode);  // disabled TLS is not saved for Redis

    auto mongo = fresh();
    apply_engine_defaults(mongo, DbType::MongoDB);
    mongo.uri_mode = true;
    mongo.username = "typed";
    mongo.uri = "MONGODB://app:p%40ss@h/db";
    c = validate_connection_form(mongo, {});
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->username);
    EXPECT_EQ(c->password, "p@ss");
    ASSERT_TRUE(c->uri);
    EXPECT_EQ(c->uri->find("p%40ss"), std::string::npos);

    auto iam = fresh();
    iam.gcp_iam = true;
    iam.username = "alice@example.com";
    iam.password = "ignored";
    c = validate_connection_form(iam, {});
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->password);
    EXPECT_EQ(c->db_auth, engine::config::DbAuth::GcpIam);
}

TEST(ConnectionFormValidation, EditingKeepsItsOwnNameAndComparesCaseSensitively) {
    ConnectionConfig saved = default_connection_config();
    saved.name = "prod";
    auto f = edit_connection_form(saved, {}, std::nullopt);
    EXPECT_TRUE(validate_connection_form(f, {saved}));
    f.name = "Prod";
    EXPECT_TRUE(validate_connection_form(f, {saved}));
    ConnectionConfig other = saved;
    other.name = "other";
    f.name = "other";
    EXPECT_FALSE(validate_connection_form(f, {saved, other}));
}

TEST(ConnectionFormTls, WarnsWhileAPasswordWouldGoUnchecked) {
    auto f = fresh();
    EXPECT_FALSE(tls_warning(f));  // no password
    f.password = "pw";
    ASSERT_TRUE(tls_warning(f));  // the default "Préféré" checks no certificate
    EXPECT_NE(tls_warning(f)->find("non vérifié"), std::string::npos);
    f.ssl_mode = SslMode::Disable;
    EXPECT_NE(tls_warning(f)->find("en clair"), std::string::npos);
    f.ssl_mode = SslMode::VerifyFull;
    EXPECT_FALSE(tls_warning(f));
    apply_engine_defaults(f, DbType::Redis);
    f.ssl_mode = SslMode::Require;  // "Activé sans vérifier le certificat"
    EXPECT_TRUE(tls_warning(f));
}

TEST(ConnectionFormEquivalence, OnlyConnectionSettingsCount) {
    ConnectionConfig a = default_connection_config();
    ConnectionConfig b = a;
    b.name = "renamed";
    b.color = Rgb{1, 2, 3};
    b.folder = "x";
    b.hidden_schemas = {"s"};
    EXPECT_TRUE(equivalent_connection(a, b));
    b.ssl_mode = SslMode::Prefer;  // what the form writes for the default
    EXPECT_TRUE(equivalent_connection(a, b));
    b.password = "changed";
    EXPECT_FALSE(equivalent_connection(a, b));

    ConnectionConfig s1 = a;
    s1.db_type = DbType::SQLServer;
    ConnectionConfig s2 = s1;
    s2.db_auth = engine::config::DbAuth::GcpIam;
    EXPECT_TRUE(equivalent_connection(s1, s2));
    ConnectionConfig p2 = a;
    p2.db_auth = engine::config::DbAuth::GcpIam;
    EXPECT_FALSE(equivalent_connection(a, p2));
}

}  // namespace
}  // namespace ql::gui::dialogs
