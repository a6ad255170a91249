/*
 * Checks which keyring entries and cached tokens are removed when a connection's sign-in is
 * forgotten, and how often the server is asked for its tenant. Most cases call the thread body
 * directly with an in-memory store and a counting probe, so they run synchronously. They seed
 * entries, run the forgetting, then look at what is left. The last case goes through the
 * background entry point and the process's own secret store, and waits on a promise.
 */
#include <gtest/gtest.h>

#include <future>

#include "engine/db/entra_interactive.hpp"

namespace ql::engine::db {
namespace {

using config::ConnectionConfig;
const std::string TENANT = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";

// With a tenant the connection takes the fixed-tenant path; without one it gets an automatic key
// and the tenant has to be found.
ConnectionConfig browser_connection(std::string name, std::optional<std::string> tenant = std::nullopt) {
    ConnectionConfig c;
    c.name = std::move(name);
    c.db_type = config::DbType::Azure;
    c.azure_auth_method = config::AzureAuthMethod::InteractiveBrowser;
    c.host = "srv.database.windows.net";
    c.tenant_id = std::move(tenant);
    return c;
}

// GoogleTest builds a new fixture for each test, so store, state and the probe count start empty.
class ForgetSignIn : public ::testing::Test {
protected:
    ProbeFn probe() {
        // Reads answer when called, not when built, so a test can change the reply between two
        // runs.
        return [this](std::string_view, std::uint16_t, std::stop_token) -> ProbeOutcome {
            ++probes;
            return answer;
        };
    }
    // Builds the key as if the tenant had been typed into the connection, which is the key that
    // forgetting must arrive at from a discovered tenant.
    std::string key_for_tenant(const ConnectionConfig& c, const std::string& tenant) {
        auto typed = c;
        typed.tenant_id = tenant;
        return sign_in_key(entra_authority(typed, std::nullopt).value());
    }
    // value() throws on a store error, so a failed read cannot pass for a deleted entry.
    bool kept(std::string_view key) { return store.get(key).value().has_value(); }

    secrets::MemorySecretStore store;
    EntraState state;
    int probes = 0;
    // By default the probe succeeds but reports no authority.
    ProbeOutcome answer = std::nullopt;
};

TEST_F(ForgetSignIn, TypedTenantIsForgottenWithoutAskingTheServer) {
    const auto c = browser_connection("a", TENANT);
    const std::string key = *connection_sign_in_key(c);
    ASSERT_TRUE(store.set(key, "rt").has_value());
    state.tokens.put(key, EntraTokens{"at", "rt", {}});
    forget_sign_in_thread(c, {}, state, store, probe());
    EXPECT_FALSE(kept(key));
    EXPECT_FALSE(state.tokens.get(key).has_value());
    EXPECT_EQ(probes, 0);
}

TEST_F(ForgetSignIn, KeysOtherConnectionsUseStay) {
    const auto c = browser_connection("a", TENANT);
    const auto other = browser_connection("b", TENANT);
    EXPECT_FALSE(sign_in_key_unused(c, {other}));
    EXPECT_TRUE(sign_in_key_unused(c, {}));
    const std::string key = *connection_sign_in_key(c);
    ASSERT_TRUE(store.set(key, "rt").has_value());
    // Both connections type the same tenant and so share one key, which is in the in-use list and
    // survives.
    forget_sign_in_thread(c, {other}, state, store, probe());
    EXPECT_TRUE(kept(key));
    // Not an interactive sign-in: nothing to forget, no keyring call.
    auto password = c;
    password.azure_auth_method = config::AzureAuthMethod::Credentials;
    // False even with no other connections, because a password connection has no sign-in key.
    EXPECT_FALSE(sign_in_key_unused(password, {}));
}

TEST_F(ForgetSignIn, AutomaticKeyWithKnownTenantNeedsNoProbe) {
    const auto c = browser_connection("a");
    const auto base = sign_in_params(c).value();
    const std::string org_key = sign_in_key(base);
    const std::string tenant_key = key_for_tenant(c, TENANT);
    const std::string auto_key = *connection_sign_in_key(c);
    // The automatic entry holds the tenant itself, which leads to tenant_key without a probe. The
    // tenant record of org_key must go together with org_key.
    for (const auto& [k, v] : {std::pair{org_key, "rt-org"},
                               {tenant_key, "rt-tenant"},
                               {auto_key, TENANT.c_str()},
                               {tenant_entry_key(org_key), TENANT.c_str()}}) {
        ASSERT_TRUE(store.set(k, v).has_value());
    }
    forget_sign_in_thread(c, {}, state, store, probe());
    for (const auto& k : {org_key, tenant_key, auto_key, tenant_entry_key(org_key)}) {
        EXPECT_FALSE(kept(k)) << k;
    }
    EXPECT_EQ(probes, 0);
}

TEST_F(ForgetSignIn, UnknownTenantIsAskedOfTheServerOnce) {
    const auto c = browser_connection("a");
    const std::string tenant_key = key_for_tenant(c, TENANT);
    ASSERT_TRUE(store.set(tenant_key, "rt").has_value());
    // Neither the state nor the store names a tenant here, so the authority in this reply is the
    // one way to reach tenant_key.
    answer = FedAuthInfo{"https://login.microsoftonline.com/" + TENANT, "https://database.windows.net/"};
    forget_sign_in_thread(c, {}, state, store, probe());
    EXPECT_EQ(probes, 1);
    EXPECT_FALSE(kept(tenant_key));

    // An unreachable server leaves what is already deleted deleted.
    ASSERT_TRUE(store.set(tenant_key, "rt").has_value());
    // The first run deleted the key, so it is seeded again. With the probe failing, the key cannot
    // be worked out and stays. The count carries on from 1 to 2.
    answer = std::unexpected(ProbeError{"Connexion à srv:1433 impossible", "refused"});
    forget_sign_in_thread(c, {}, state, store, probe());
    EXPECT_EQ(probes, 2);
    EXPECT_TRUE(kept(tenant_key));  // left behind, with a warning
}

// The outcome is reported once the background work is over, not when it starts.
TEST_F(ForgetSignIn, DoneRunsAfterTheKeyringEntriesAreGone) {
    // The process id ends up in the user name, which is part of the key, so the test does not
    // touch other sign-ins in a real keyring.
    auto c = browser_connection("forget-" + std::to_string(::getpid()), TENANT);
    c.username = c.name + "@example.com";
    const auto process = secrets::secret_store();
    const std::string key = *connection_sign_in_key(c);
    ASSERT_TRUE(process.store.set(key, "rt").has_value());
    std::promise<bool> gone;
    // The store is read inside the callback, so the promise records what was there at the moment
    // done ran.
    forget_sign_in_if_unused(c, {}, [&] { gone.set_value(!process.store.get(key).value().has_value()); });
    auto result = gone.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(result.get());

    std::promise<void> skipped;
    // The connection is its own remaining user, so nothing is spawned and done has already run
    // when the call returns. The zero wait proves it.
    forget_sign_in_if_unused(c, {c}, [&] { skipped.set_value(); });
    EXPECT_EQ(skipped.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

}  // namespace
}  // namespace ql::engine::db
