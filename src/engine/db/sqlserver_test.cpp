// SQL Server pieces that need no server: login settings, the batch clean-up texts and the
// readers of catalogue rows.
#include "engine/db/sqlserver.hpp"

#include <gtest/gtest.h>

#include "base/marks.hpp"
#include "engine/db/azure.hpp"
#include "engine/db/sqlserver_catalogue.hpp"

namespace ql::engine::db {
namespace {

using config::ConnectionConfig;
using config::SslMode;

// The first half sets nothing but the engine, so its expected values are the fallbacks. The second
// half fills in the same config to show that given values replace them.
TEST(SqlServerSettings, DefaultsAndAlwaysEncrypted) {
    ConnectionConfig config;
    config.db_type = config::DbType::SQLServer;
    const auto s = sqlserver_client_settings(config);
    EXPECT_EQ(s.host, "localhost");
    EXPECT_EQ(s.port, 1433);
    EXPECT_EQ(s.user, "sa");
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(s.database, "");
    // No SSL mode is set at this point: the connection is encrypted all the same, but the server's
    // certificate is not checked.
    EXPECT_EQ(s.encryption, tds::EncryptMode::Required);
    EXPECT_EQ(s.verify, tds::TlsVerify::None);
    EXPECT_EQ(s.app_name, "");

    // An instance suffix and an explicit port are given together. The suffix must not be split
    // off, and 14330 must replace the default 1433.
    config.host = "db.example.test\\INST";
    config.port = 14330;
    config.username = "app";
    config.password = "pw";
    config.database = "sales";
    const auto t = sqlserver_client_settings(config);
    EXPECT_EQ(t.host, "db.example.test\\INST") << "the host is used unchanged";
    EXPECT_EQ(t.port, 14330);
    EXPECT_EQ(t.user, "app");
    EXPECT_EQ(t.password, "pw");
    EXPECT_EQ(t.database, "sales");
}

// Encryption stays required in each row, even for Disable; the mode changes only how far the
// certificate is checked. The CA path is passed on just for the two verifying modes, so Require
// with a CA file still expects none.
TEST(SqlServerSettings, CertificateCheckFollowsTheTlsMode) {
    const struct {
        // An empty optional leaves ssl_mode unset, a case apart from an explicit Prefer.
        std::optional<SslMode> mode;
        bool with_ca;
        tds::TlsVerify verify;
        const char* ca;
    } cases[] = {
        {std::nullopt, true, tds::TlsVerify::None, ""},
        {SslMode::Disable, true, tds::TlsVerify::None, ""},
        {SslMode::Prefer, false, tds::TlsVerify::None, ""},
        {SslMode::Require, true, tds::TlsVerify::None, ""},
        {SslMode::VerifyCa, true, tds::TlsVerify::Chain, "/etc/ca.pem"},
        {SslMode::VerifyCa, false, tds::TlsVerify::Chain, ""},
        {SslMode::VerifyFull, true, tds::TlsVerify::ChainAndHost, "/etc/ca.pem"},
    };
    for (const auto& c : cases) {
        ConnectionConfig config;
        config.db_type = config::DbType::SQLServer;
        config.ssl_mode = c.mode;
        // Without a CA the field stays unset instead of holding an empty path. VerifyCa must then
        // still ask for a chain check.
        if (c.with_ca) {
            config.ssl_ca = "/etc/ca.pem";
        }
        const auto s = sqlserver_client_settings(config);
        EXPECT_EQ(s.encryption, tds::EncryptMode::Required);
        EXPECT_EQ(s.verify, c.verify);
        EXPECT_EQ(s.ca_file, c.ca);
    }
}

// Disable and a CA file are both set to show that Azure ignores them: the check stays at chain and
// host, and the file is not passed on. The user also stays empty here, where the SQL Server
// settings fall back to sa.
TEST(AzureSettings, AlwaysVerifiedAgainstSystemRoots) {
    ConnectionConfig config;
    config.db_type = config::DbType::Azure;
    config.host = "srv.database.windows.net";
    config.ssl_mode = SslMode::Disable;
    config.ssl_ca = "/etc/ca.pem";
    const auto s = azure_client_settings(config);
    EXPECT_EQ(s.host, "srv.database.windows.net");
    EXPECT_EQ(s.port, 1433);
    EXPECT_EQ(s.encryption, tds::EncryptMode::Required);
    EXPECT_EQ(s.verify, tds::TlsVerify::ChainAndHost);
    EXPECT_EQ(s.ca_file, "");
    EXPECT_EQ(s.user, "");
}

// Without a host nothing is sent anywhere, whatever the method (no built-in server name).
TEST(AzureSignIn, ConnectionWithoutHostIsRefusedBeforeAnyNetwork) {
    // No user name is set, yet all four methods must report the missing host, so the host check
    // has to come before any complaint about credentials.
    ConnectionConfig config;
    config.db_type = config::DbType::Azure;
    config.password = "secret";
    // A host of blanks counts as missing, just like an unset one.
    for (const auto& host : {std::optional<std::string>{}, std::optional<std::string>{"  "}}) {
        config.host = host;
        for (const auto method : {config::AzureAuthMethod::Credentials, config::AzureAuthMethod::Interactive,
                                  config::AzureAuthMethod::ManagedIdentity,
                                  config::AzureAuthMethod::InteractiveBrowser}) {
            config.azure_auth_method = method;
            auto client = acquire_azure_sql_token(config, {});
            // This has to be an ASSERT, because calling error() on a result that holds a value is
            // undefined behaviour.
            ASSERT_FALSE(client.has_value());
            EXPECT_EQ(client.error().message, MISSING_HOST_ERROR);
        }
    }
}

// The clean-up text has two independent parts, a rollback after a server error and a restore of
// XACT_ABORT, and is empty when neither is needed.
TEST(SqlServerBatchCleanup, TextsByOutcomeAndPriorState) {
    const struct {
        bool server_error;
        // False means the setting was off before the batch and must be turned off again. True and
        // unset both add nothing to the text.
        std::optional<bool> xact_abort_before;
        // With zero, a transaction still open after an error was started by the batch, so a full
        // ROLLBACK is right. With 1, the loop commits back down to that level: if the batch raised
        // @@TRANCOUNT to 3, returning to the savepoint leaves it at 3, and two COMMITs bring it to
        // 1. Those inner COMMITs only lower the count. Without an error the levels are left alone,
        // as in the row with 3.
        std::int64_t transactions_before;
        bool savepoint;
        std::string expected;
    } cases[] = {
        {true, false, 0, false, "IF @@TRANCOUNT > 0 ROLLBACK;SET XACT_ABORT OFF;"},
        {true, true, 0, false, "IF @@TRANCOUNT > 0 ROLLBACK;"},
        {true, std::nullopt, 0, false, "IF @@TRANCOUNT > 0 ROLLBACK;"},
        {false, false, 0, false, "SET XACT_ABORT OFF;"},
        {false, true, 0, false, ""},
        {false, std::nullopt, 3, true, ""},
        // A transaction held before the batch is never rolled back as a whole while it can
        // still commit: only back to the batch's savepoint, closing the levels it opened.
        {true, std::nullopt, 1, true,
         "IF XACT_STATE() = 1 AND @@TRANCOUNT >= 1 BEGIN ROLLBACK TRANSACTION ql_batch_start; WHILE @@TRANCOUNT > "
         "1 COMMIT; END ELSE IF XACT_STATE() = -1 ROLLBACK;"},
        // Without a savepoint (a distributed transaction) only a doomed transaction ends.
        {true, std::nullopt, 2, false, "IF XACT_STATE() = -1 ROLLBACK;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sqlserver_batch_cleanup(c.server_error, c.xact_abort_before, c.transactions_before, c.savepoint),
                  c.expected);
    }
}

// Row cells are plain text, so this mark stands for a SQL NULL in the rows below.
const std::string NUL(base::NULL_MARK);

TEST(SqlServerCatalogueRows, Columns) {
    const records::RowStore rows{{"id", "int", "NO", "1"},
                                 {"name", "nvarchar(100)", "YES", "0"},
                                 {"note", "nvarchar(max)", NUL, "0"},
                                 {"price", "decimal(10,2)", "yes", "0"}};
    // Nullability is matched exactly: YES and a NULL cell give true, while NO and the lower-case
    // yes give false.
    auto columns = sqlserver_columns_from_rows(rows);
    ASSERT_TRUE(columns.has_value());
    EXPECT_EQ(*columns, (std::vector<records::Column>{{"id", "int", false, true},
                                                      {"name", "nvarchar(100)", true, false},
                                                      {"note", "nvarchar(max)", true, false},
                                                      {"price", "decimal(10,2)", false, false}}));
    // An unreadable key flag fails the whole call instead of passing for false.
    EXPECT_FALSE(sqlserver_columns_from_rows(records::RowStore{{"id", "int", "NO", "x"}}).has_value());
}

TEST(SqlServerCatalogueRows, IndexesGroupConsecutiveRows) {
    // These flags are words, since the index query selects bit columns, while the column query's
    // CASE yields the integers 1 and 0. The two ix_ba rows must merge into one index with b before
    // a, the key order and not the alphabetical one.
    const records::RowStore rows{{"PK_t", "id", "true", "true"},
                                 {"ix_ba", "b", "true", "false"},
                                 {"ix_ba", "a", "true", "false"},
                                 {"ix_c", "c", NUL, "false"}};
    auto indexes = sqlserver_indexes_from_rows(rows);
    ASSERT_TRUE(indexes.has_value());
    EXPECT_EQ(*indexes, (std::vector<TableIndex>{{"PK_t", {"id"}, true, true},
                                                 {"ix_ba", {"b", "a"}, true, false},
                                                 {"ix_c", {"c"}, false, false}}));
    // A NULL flag passed as false above, but a text that is no boolean is an error.
    EXPECT_FALSE(sqlserver_indexes_from_rows(records::RowStore{{"i", "c", "maybe", "false"}}).has_value());
}

TEST(SqlServerCatalogueRows, ForeignKeysAndSchemas) {
    const records::RowStore keys{{"fk_parent", "p1", "dbo", "parent", "a"},
                                 {"fk_parent", "p2", "dbo", "parent", "b"},
                                 {"fk_other", "o", "sales", "orders", "id"}};
    // The column lists pair by position, p1 with a and p2 with b. The keys stay in answer order,
    // so fk_parent comes before fk_other.
    EXPECT_EQ(sqlserver_foreign_keys_from_rows(keys),
              (std::vector<ForeignKey>{{"fk_parent", {"p1", "p2"}, "dbo.parent", {"a", "b"}},
                                       {"fk_other", {"o"}, "sales.orders", {"id"}}}));

    // The rows arrive unsorted on purpose. Zeta is expected first because upper-case letters sort
    // before lower-case ones by byte value, b stays before a inside dbo, and the row without a
    // schema disappears.
    const records::RowStore tables{
        {"sales", "orders"}, {"dbo", "b"}, {"dbo", "a"}, {NUL, "x"}, {"Zeta", "z"}};
    EXPECT_EQ(sqlserver_schemas_from_rows(tables),
              (std::vector<SchemaTables>{{"Zeta", {"z"}, false}, {"dbo", {"b", "a"}, false},
                                         {"sales", {"orders"}, false}}));
}

}  // namespace
}  // namespace ql::engine::db
