/*
 * Pins down the building blocks of the interactive sign-in: key formats, the choice between cached
 * token, refresh and new sign-in, the reading of token endpoint answers, and the user texts for
 * errors. Further cases cover the browser helpers, the per-key locks and the notifier slot. Most
 * are plain calls compared with exact values. The opener and lock cases involve real threads, so
 * they poll or sleep, and the opener case also changes PATH for its duration.
 */
#include "engine/db/entra_interactive.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace ql::engine::db {
namespace {

using namespace std::chrono_literals;
using config::ConnectionConfig;

const std::string GUID = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";

// No tenant, client or user is set, so the connection starts with an automatic key.
ConnectionConfig browser_connection(std::string host) {
    ConnectionConfig c;
    c.name = "prod";
    c.db_type = config::DbType::Azure;
    c.azure_auth_method = config::AzureAuthMethod::InteractiveBrowser;
    c.host = std::move(host);
    return c;
}

TEST(SignInKeys, Components) {
    auto c = browser_connection("srv.database.windows.net");
    c.tenant_id = "CONTOSO.com";
    c.azure_client_id = GUID;
    // A typed tenant is lower-cased into the key, and the missing user becomes "-".
    EXPECT_EQ(connection_sign_in_key(c), "entra:contoso.com:" + GUID + ":-");
    c.tenant_id.reset();
    // Surrounding blanks are trimmed, and É becomes é, which an ASCII-only lower-casing would
    // leave alone.
    c.username = " ÉLISE@Contoso.com ";
    const auto params = sign_in_params(c);
    ASSERT_TRUE(params.has_value());
    // Without a typed tenant the two keys differ: the sign-in key names the authority's host,
    // while the connection key names the server.
    EXPECT_EQ(sign_in_key(*params),
              "entra:organizations@login.microsoftonline.com:" + GUID + ":élise@contoso.com");
    EXPECT_EQ(connection_sign_in_key(c),
              "entra:auto:srv.database.windows.net:" + GUID + ":élise@contoso.com");
    SignInParams odd = *params;
    // With this authority the key carries no @host part, yet it still counts as an "organizations"
    // key below.
    odd.authority = "https://login.elsewhere.example";
    EXPECT_EQ(sign_in_key(odd), "entra:organizations:" + GUID + ":élise@contoso.com");
    EXPECT_TRUE(is_organizations_sign_in_key(sign_in_key(*params)));
    EXPECT_TRUE(is_organizations_sign_in_key(sign_in_key(odd)));
    // The bare prefix is not enough; the client and user parts must follow.
    EXPECT_FALSE(is_organizations_sign_in_key("entra:organizations"));
    // "tid:" goes in right after "entra:". A key without that prefix is appended whole to
    // "entra:tid:".
    EXPECT_EQ(tenant_entry_key("entra:organizations:x:-"), "entra:tid:organizations:x:-");
    EXPECT_EQ(tenant_entry_key("other"), "entra:tid:other");
}

TEST(SignInKeys, ServerAddressAndChanges) {
    // Blanks and one trailing dot are dropped. Only one dot goes, so "x.." becomes "x." below.
    auto a = browser_connection("  srv.database.windows.net. ");
    auto b = browser_connection("srv.database.windows.net");
    b.port = 1444;
    EXPECT_EQ(server_address(a).host, "srv.database.windows.net");
    EXPECT_EQ(server_address_key(server_address(a).host, server_address(a).port),
              "srv.database.windows.net:1433");
    // The port is part of the server address key but not of the connection key, so 1433 and 1444
    // share a sign-in.
    EXPECT_EQ(connection_sign_in_key(a), connection_sign_in_key(b));
    EXPECT_EQ(server_address(browser_connection("x..")).host, "x.");
    EXPECT_FALSE(sign_in_key_changed(a, b));  // only the port moved
    auto other = b;
    other.azure_auth_method = config::AzureAuthMethod::Credentials;
    // The question is whether an old sign-in was given up. Leaving the browser method gives one
    // up; coming from a password connection there was none, so the reverse is false.
    EXPECT_TRUE(sign_in_key_changed(b, other));
    EXPECT_FALSE(sign_in_key_changed(other, b));
    EXPECT_TRUE(same_tenant_guid(GUID, std::optional<std::string>("0F1E2D3C-4B5A-6978-8A9B-0C1D2E3F4A5B")));
    // Equal domain names do not match: the comparison accepts GUIDs, ignoring case.
    EXPECT_FALSE(same_tenant_guid("contoso.com", std::optional<std::string>("contoso.com")));
    EXPECT_FALSE(same_tenant_guid(GUID, std::nullopt));
}

TEST(SignInKeys, KeysOfAConnectionFromWhatTheProcessKnows) {
    EntraState state;
    auto c = browser_connection("srv.database.windows.net");
    const auto base = sign_in_params(c);
    // A fresh state knows no tenant, and the null reader rules out asking the keyring.
    EXPECT_TRUE(sign_in_keys_with_tenants(c, state, nullptr).empty());
    state.server_authorities.put(
        "srv.database.windows.net:1433",
        ServerAuthority{FedAuthInfo{"https://login.microsoftonline.com/" + GUID, "x"}, {}});
    // The server's authority and the noted tenant name the same GUID, and the tenant's key still
    // appears once, after the "organizations" key.
    state.noted_tenants.put(automatic_key(c, *base), GUID);
    const auto keys = sign_in_keys_of_connection(c, state);
    ASSERT_EQ(keys.size(), 2U);
    EXPECT_EQ(keys[0], sign_in_key(*base));
    EXPECT_EQ(keys[1], "entra:" + GUID + ":" + std::string(default_client_id()) + ":-");
    // A token tenant equal to the server's tenant means the "organizations" sign-in is borrowed.
    state.token_tenants.put(sign_in_key(*base), GUID);
    const auto used = sign_in_keys_with_tenants(c, state, nullptr);
    ASSERT_EQ(used.size(), 3U);
    EXPECT_EQ(used[2], sign_in_key(*base));
}

TEST(TokenChoice, MarginAndRefreshToken) {
    const WallTime now = std::chrono::system_clock::now();
    // Lifetimes are counted from one fixed now, so the one-second steps around the margin do not
    // depend on how fast the test runs.
    const auto tokens = [&](std::chrono::seconds left) { return EntraTokens{"a", "r", now + left}; };
    EXPECT_TRUE(std::holds_alternative<UseCached>(cached_access_token(tokens(301s), "r", now)));
    // The margin of 300 seconds is inclusive: 300 left still serves the cached token, 299 asks for
    // a refresh.
    EXPECT_TRUE(std::holds_alternative<UseCached>(cached_access_token(tokens(300s), "r", now)));
    EXPECT_TRUE(std::holds_alternative<RefreshWith>(cached_access_token(tokens(299s), "r", now)));
    // An empty refresh token counts as none, so the user has to sign in.
    EXPECT_TRUE(std::holds_alternative<SignInNeeded>(cached_access_token(tokens(299s), "", now)));
    EXPECT_TRUE(std::holds_alternative<SignInNeeded>(cached_access_token(std::nullopt, std::nullopt, now)));
}

TEST(TokenAnswer, ReadingTheEndpointsAnswer) {
    const WallTime now = std::chrono::system_clock::now();
    // The lifetime may come as a string with blanks around it; " 3600 " is read as 3600 seconds.
    auto ok =
        read_token_answer(200, R"({"access_token":"A","refresh_token":"R","expires_in":" 3600 "})", now);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->refresh_token, "R");
    EXPECT_EQ(ok->expires_at, now + 3600s);
    // An unusable lifetime does not reject the token. It expires at now, which is inside the
    // margin, so it will not be served from the cache as fresh.
    for (const char* life : {"-5", "1.5", "null", "\"x1\""}) {
        auto t =
            read_token_answer(200, std::string(R"({"access_token":"A","expires_in":)") + life + "}", now);
        ASSERT_TRUE(t.has_value()) << life;
        EXPECT_EQ(t->expires_at, now) << life;
    }
    // A huge life saturates instead of overflowing.
    auto huge =
        read_token_answer(200, R"({"access_token":"A","expires_in":"99999999999999999999999999"})", now);
    ASSERT_TRUE(huge.has_value());
    EXPECT_GT(huge->expires_at, now + 24h * 365);
    // Keeps the rule of EntraTokens that a refresh token is not empty when present.
    auto empty_refresh = read_token_answer(200, R"({"access_token":"A","refresh_token":""})", now);
    ASSERT_TRUE(empty_refresh.has_value());
    EXPECT_FALSE(empty_refresh->refresh_token.has_value());

    const auto error_of = [&](long status, const std::string& body) {
        auto r = read_token_answer(status, body, now);
        EXPECT_FALSE(r.has_value()) << body;
        // An unexpected success gives an empty text, so the comparison fails instead of reading an
        // error that is not there.
        return r ? std::string() : sign_in_error_text(r.error(), false);
    };
    // An error member means refusal even with status 200. Only the first line of the description
    // reaches the user.
    EXPECT_EQ(error_of(200, R"({"error":"invalid_grant","error_description":"AADSTS70000: gone\nmore"})"),
              "Échec de la connexion Azure AD. (AADSTS70000: gone)");
    // Compares the first 30 bytes, so the rest of the sentence can change without breaking the
    // test.
    EXPECT_EQ(error_of(400, R"({"error":"consent_required"})").substr(0, 30),
              "Ton organisation n'autorise pa");
    EXPECT_EQ(error_of(502, "<html>bad gateway</html>"), "Réponse d'Entra ID illisible (HTTP 502)");
    // A repeated member makes the answer unreadable; neither value is picked.
    EXPECT_EQ(error_of(200, R"({"access_token":"A","access_token":"B"})"),
              "Réponse d'Entra ID illisible (HTTP 200)");
    // A token of the wrong type is unreadable, unlike a missing one, which gets its own wording
    // below.
    EXPECT_EQ(error_of(200, R"({"access_token":5})"), "Réponse d'Entra ID illisible (HTTP 200)");
    EXPECT_EQ(error_of(200, ""), "Réponse d'Entra ID illisible (HTTP 200)");
    // A token in an answer with an error status is not accepted.
    EXPECT_EQ(error_of(401, R"({"access_token":"A"})"),
              "Réponse d'Entra ID illisible (HTTP 401, pas de jeton d'accès)");
    EXPECT_EQ(error_of(200, R"({"token_type":"Bearer"})"),
              "Réponse d'Entra ID illisible (HTTP 200, pas de jeton d'accès)");
}

TEST(SignInErrors, HintsByCodeAndClient) {
    // With codes left empty, the hint has to come from the AADSTS number in the description.
    const auto refused = [](std::string error, std::string description,
                            std::vector<std::uint64_t> codes = {}) {
        return SignInError(Refused{std::move(error), std::move(description), std::move(codes)});
    };
    const auto hint = [](const SignInError& e, bool custom) {
        const std::string text = sign_in_error_text(e, custom);
        // Cuts off the detail in parentheses. If there is none, find gives npos and the whole text
        // is kept.
        return text.substr(0, text.find(" ("));
    };
    EXPECT_TRUE(hint(refused("invalid_client", "AADSTS700016: app"), false)
                    .starts_with("Ce tenant ne connaît pas l'application"));
    // The same code gives different advice: a custom client's ID can be corrected by the user, so
    // the text points at it.
    EXPECT_EQ(hint(refused("invalid_client", "AADSTS700016: app"), true),
              "Application introuvable dans ce tenant : vérifie l'ID client et le tenant.");
    EXPECT_EQ(hint(refused("invalid_request", "AADSTS50011: redirect"), true).substr(0, 31),
              "L'URI de redirection `http://lo");
    // The redirect hint is for custom clients; with the built-in client the general text appears.
    EXPECT_EQ(hint(refused("invalid_request", "AADSTS50011: redirect"), false),
              "Échec de la connexion Azure AD.");
    // Here the description holds no number, so the match comes from the list of codes.
    EXPECT_EQ(hint(refused("invalid_client", "x", {7000218}), true),
              "Active « Autoriser les flux clients publics » dans l'application.");
    EXPECT_EQ(hint(refused("invalid_tenant", "AADSTS90002: no", {}), false),
              "Tenant introuvable : vérifie le tenant.");
    // With an empty description, the error name fills the parentheses.
    EXPECT_EQ(sign_in_error_text(refused("interaction_required", ""), false),
              "Échec de la connexion Azure AD. (interaction_required)");
    EXPECT_EQ(sign_in_error_text(Cancelled{}, false), "Connexion annulée dans le navigateur.");
    EXPECT_EQ(sign_in_error_text(Cancelled{"  first \nsecond"}, false),
              "Connexion annulée dans le navigateur. (first)");
    EXPECT_EQ(sign_in_error_text(TimedOut{}, false),
              "Connexion non terminée dans le navigateur après 5 minutes.");
    // A marker without digits and a number too large for 64 bits are skipped. Reading stops at the
    // first non-digit, so "42x" gives 42.
    EXPECT_EQ(aadsts_digits("AADSTS1 AADSTS AADSTS99999999999999999999999 AADSTS42x"),
              (std::vector<std::uint64_t>{1, 42}));
}

TEST(BrowserPieces, PagesParametersAndPkceValues) {
    EXPECT_NE(reply_page("a <b> & \"c\"").find("<p>a &lt;b&gt; &amp; &quot;c&quot;</p>"), std::string::npos);
    // %2B decodes to a plus sign while a bare plus becomes a space.
    EXPECT_EQ(query_param("/?code=a%2Bb+c&state=s", "code"), "a+b c");
    EXPECT_EQ(query_param("/?state=s", "code"), std::nullopt);
    // Parameter names are decoded before they are compared: %64 is "d".
    EXPECT_EQ(query_param("/?co%64e=x", "code"), "x");
    const auto verifier = random_base64url(32);
    ASSERT_TRUE(verifier.has_value());
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding. 16
    // bytes take 22.
    EXPECT_EQ(verifier->size(), 43U);
    EXPECT_EQ(random_base64url(16)->size(), 22U);
    // The bytes fb ff split into 62, 63 and 60, covering both characters in which the URL alphabet
    // differs from plain base64.
    EXPECT_EQ(base64url("\xfb\xff"), "-_8");
}

// The browser opener hands the address to xdg-open as one argument, never to a shell.
TEST(BrowserOpener, AddressGoesToXdgOpenAsOneArgument) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("ql-xdg-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path args = dir / "args";
    {
        // The inner scope closes the script before it is run; Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream stub(dir / "xdg-open");
        // Writes a bar after each argument, so a split address would show extra bars. The rename
        // makes args appear complete, so the polling loop cannot read half a file.
        stub << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << args.string() << ".tmp'\nmv '" << args.string()
             << ".tmp' '" << args.string() << "'\n";
    }
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
    // Holds characters a shell would act on. Had one seen the address, the touch would create the
    // file checked for at the end.
    const std::string url = "https://login.example/?a=1&b=$(touch " + (dir / "pwned").string() + ");c=`id` d";
    open_browser(url);
    // The opener works on a detached thread, so wait for the stub's output, about 2 seconds at
    // most.
    for (int i = 0; i < 200 && !fs::exists(args); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ::setenv("PATH", old_path.c_str(), 1);
    std::ifstream in(args);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), url + "|");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    fs::remove_all(dir);
}

TEST(KeyLocks, OneHolderPerKeyAndEntriesStay) {
    EntraState state;
    const auto first = lock_sign_in_for_key(state, "k");
    // Both calls must give the same object; separate locks for one key would exclude nobody.
    EXPECT_EQ(first, lock_sign_in_for_key(state, "k"));
    ASSERT_TRUE(first->lock({}));
    std::atomic<bool> got{false};
    std::jthread waiter([&] {
        if (lock_sign_in_for_key(state, "k")->lock({})) {
            got = true;
            // first is the lock the waiter has just taken, so this releases the waiter's own hold.
            first->unlock();
        }
    });
    // Gives the waiter time to reach the lock. A slow start cannot fail the check, since got stays
    // false while the lock is held.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got.load());
    first->unlock();
    waiter.join();
    EXPECT_TRUE(got.load());
    // Releasing a lock leaves its entry in the map, so later callers share the same one.
    EXPECT_EQ(state.key_locks.size(), 1U);
    // A waiter whose stop fires gives up.
    ASSERT_TRUE(first->lock({}));
    std::stop_source stop;
    // The main thread holds the lock until after the join, so the stop request is the one thing
    // that can end this wait.
    std::jthread quitter([&] { EXPECT_FALSE(first->lock(stop.get_token())); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    quitter.join();
    first->unlock();
}

TEST(SignInNotifierSlot, LatestNotifierGetsThePrompts) {
    std::vector<std::string> first, second;
    // No notifier is set yet, so this prompt is lost and is not delivered to the one set next.
    notify_sign_in(SignInNotice{"c", "dropped"});
    set_sign_in_notifier([&](SignInPrompt p) { first.push_back(std::get<SignInNotice>(p).message); });
    notify_sign_in(SignInNotice{"c", "one"});
    set_sign_in_notifier([&](SignInPrompt p) { second.push_back(std::get<SignInNotice>(p).message); });
    notify_sign_in(SignInNotice{"c", "two"});
    // The slot outlives the test and its notifier refers to local vectors, so it is emptied before
    // they go.
    set_sign_in_notifier({});
    EXPECT_EQ(first, std::vector<std::string>{"one"});
    EXPECT_EQ(second, std::vector<std::string>{"two"});
}

}  // namespace
}  // namespace ql::engine::db
