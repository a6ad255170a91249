#include "engine/db/entra_authority.hpp"

#include <gtest/gtest.h>

namespace ql::engine::db {
namespace {

using config::ConnectionConfig;

ConnectionConfig azure(std::string host) {
    ConnectionConfig c;
    c.db_type = config::DbType::Azure;
    c.azure_auth_method = config::AzureAuthMethod::InteractiveBrowser;
    c.host = std::move(host);
    return c;
}

TEST(NationalCloudOfHost, SuffixesPrefixesAndPorts) {
    const struct {
        std::string host;
        NationalCloud cloud;
    } cases[] = {
        {"TCP:srv.sql.azuresynapse.usgovcloudapi.net.,1433", NationalCloud::UsGovernment},
        {"srv.database.chinacloudapi.cn", NationalCloud::China},
        {"  srv.DATABASE.usgovcloudapi.net:1433 ", NationalCloud::UsGovernment},
        {"srv.database.chinacloudapi.cn.evil.example", NationalCloud::Public},
        {"srv.database.windows.net", NationalCloud::Public},
        {"", NationalCloud::Public},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(azure_cloud_of_host(c.host), c.cloud) << c.host;
    }
}

TEST(TenantRules, FieldChecksInOrder) {
    const std::string guid = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";
    const std::string domain_error =
        "Le tenant doit être un GUID ou un nom de domaine (lettres, chiffres, « . » et « - »)";
    const struct {
        std::string tenant;
        std::string client;
        std::optional<std::string> error;
    } cases[] = {
        {"", "", std::nullopt},
        {" contoso.com ", "", std::nullopt},
        {guid, "0F1E2D3C-4B5A-6978-8A9B-0C1D2E3F4A5B", std::nullopt},
        {"Common", "",
         "Indique le tenant de ton organisation (GUID ou domaine) ou laisse-le vide, pas « common »"},
        {"CONSUMERS", "",
         "Indique le tenant de ton organisation (GUID ou domaine) ou laisse-le vide, pas « consumers »"},
        {std::string(253, 'a'), "", std::nullopt},
        {std::string(254, 'a'), "", domain_error},
        {"con_toso", "", domain_error},
        {"con toso", "", domain_error},
        {".-.", "", domain_error},
        {"contoso.com", "abc", "L'ID client de l'application doit être un GUID"},
        {"a b", "abc", domain_error},  // the client id is looked at only after the tenant
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_tenant_input(c.tenant, c.client), c.error) << c.tenant;
    }
}

TEST(TenantRules, GuidShape) {
    EXPECT_TRUE(is_guid("0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b"));
    EXPECT_TRUE(is_guid("0F1E2D3C-4B5A-6978-8A9B-0C1D2E3F4A5B"));
    EXPECT_FALSE(is_guid("{0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b}"));
    EXPECT_FALSE(is_guid("0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b-00"));
    EXPECT_FALSE(is_guid("0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5g"));
    EXPECT_FALSE(is_guid(" 0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b"));
}

TEST(EntraAuthority, DefaultsWithoutTenantOrClient) {
    auto c = azure("srv.database.windows.net");
    c.username = "  Ana@Contoso.com ";
    const auto p = entra_authority(c, std::nullopt);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->authority, "https://login.microsoftonline.com");
    EXPECT_EQ(p->tenant, "organizations");
    EXPECT_EQ(p->client_id, default_client_id());
    EXPECT_EQ(p->scope, "https://database.windows.net/.default offline_access openid profile");
    EXPECT_EQ(p->login_hint, "Ana@Contoso.com");
    EXPECT_EQ(authority_endpoint_url(*p, "token"),
              "https://login.microsoftonline.com/organizations/oauth2/v2.0/token");
}

TEST(EntraAuthority, ServerInformationIsTakenOnlyWhenWhollyUsable) {
    const std::string guid = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";
    const struct {
        std::string sts;
        std::string spn;
        std::string authority;
        std::string tenant;
        std::string scope_resource;
    } cases[] = {
        {"https://login.windows.net/" + guid, "https://database.windows.net/",
         "https://login.microsoftonline.com", guid, "https://database.windows.net"},
        {" https://login.microsoftonline.us/" + guid + "/ ", "HTTPS://DATABASE.USGOVCLOUDAPI.NET/",
         "https://login.microsoftonline.us", guid, "https://database.usgovcloudapi.net"},
        {"https://login.microsoftonline.com/common", "https://database.windows.net/",
         "https://login.microsoftonline.com", "organizations", "https://database.windows.net"},
        {"https://login.microsoftonline.com:8443/" + guid, "https://database.windows.net/",
         "https://login.microsoftonline.com", "organizations", "https://database.windows.net"},
        {"https://login.evil.example/" + guid, "https://database.windows.net/",
         "https://login.microsoftonline.com", "organizations", "https://database.windows.net"},
        {"http://login.microsoftonline.com/" + guid, "https://database.windows.net/",
         "https://login.microsoftonline.com", "organizations", "https://database.windows.net"},
        {"https://user@login.microsoftonline.com/" + guid, "https://database.windows.net/",
         "https://login.microsoftonline.com", "organizations", "https://database.windows.net"},
    };
    for (const auto& c : cases) {
        const auto p = entra_authority(azure("srv.database.windows.net"), FedAuthInfo{c.sts, c.spn});
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->authority, c.authority) << c.sts;
        EXPECT_EQ(p->tenant, c.tenant) << c.sts;
        EXPECT_TRUE(p->scope.starts_with(c.scope_resource + "/.default ")) << c.sts;
    }
}

TEST(EntraAuthority, TypedTenantWinsOverTheServer) {
    auto c = azure("srv.database.windows.net");
    c.tenant_id = " Contoso.com ";
    c.azure_client_id = "0F1E2D3C-4B5A-6978-8A9B-0C1D2E3F4A5B";
    const auto p = entra_authority(c, FedAuthInfo{"https://login.microsoftonline.com/other.com", "x"});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->tenant, "Contoso.com");
    EXPECT_EQ(p->client_id, "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b");
    c.tenant_id = "common";
    EXPECT_FALSE(entra_authority(c, std::nullopt).has_value());
    EXPECT_FALSE(sign_in_params(c).has_value());
}

TEST(EntraAuthority, TenantDesignationsBackToServerInformation) {
    const auto c = azure("srv.database.windows.net");
    EXPECT_EQ(
        authority_for_tenant(c, "contoso.com"),
        (FedAuthInfo{"https://login.microsoftonline.com/contoso.com", "https://database.windows.net/"}));
    EXPECT_EQ(authority_for_tenant(c, "contoso.com@LOGIN.WINDOWS.NET"),
              (FedAuthInfo{"https://login.windows.net/contoso.com", "https://database.windows.net/"}));
    EXPECT_EQ(authority_for_tenant(c, "contoso.com@login.partner.microsoftonline.cn"),
              (FedAuthInfo{"https://login.partner.microsoftonline.cn/contoso.com",
                           "https://database.chinacloudapi.cn/"}));
    EXPECT_EQ(authority_for_tenant(c, "organizations"), std::nullopt);
    EXPECT_EQ(authority_for_tenant(c, "organizations@login.microsoftonline.com"), std::nullopt);
    EXPECT_EQ(authority_for_tenant(c, "contoso.com@login.evil.example"), std::nullopt);
}

TEST(EntraAuthority, EndpointSegmentsAreEncoded) {
    SignInParams p;
    p.authority = "https://login.microsoftonline.com";
    p.tenant = "contoso.com";
    EXPECT_EQ(authority_endpoint_url(p, "authorize"),
              "https://login.microsoftonline.com/contoso.com/oauth2/v2.0/authorize");
    p.tenant = "a/b?c";
    EXPECT_EQ(authority_endpoint_url(p, "token"),
              "https://login.microsoftonline.com/a%2Fb%3Fc/oauth2/v2.0/token");
}

}  // namespace
}  // namespace ql::engine::db
