// Azure SQL sign-in methods end to end: the probe and token logins against the scripted TDS
// peer, tokens from stub `az` executables and from the managed-identity peer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

#include "../peers/cloud_peer.hpp"
#include "engine/db/azure.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/child_process.hpp"
#include "tds_peer_process.hpp"

namespace ql::engine::db {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::CloudPeer;
using test::PeerAnswer;

// The tenant the scripted server names in its sign-in address and the token carries in its tid
// claim. The two have to agree for the sign-ins here to describe one tenant.
const std::string TENANT = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";

// Builds the three dot-separated parts of a JWT: header, claims, signature. The header
// {"alg":"none"} becomes eyJhbGciOiJub25lIn0, and the last part is the plain word sig, so the text
// can be parsed for its tenant but carries no real signature.
std::string token_for(const std::string& tid) {
    return base64url(R"({"alg":"none"})") + "." + base64url(R"({"tid":")" + tid + R"("})") + ".sig";
}

// A listening socket on 127.0.0.1 that accepts nothing by itself, and its port.
std::pair<int, std::uint16_t> loopback_listener() {
    // The caller owns the returned descriptor and has to close it. The address starts zeroed, so
    // port 0 is bound and the kernel picks a free one; getsockname then reads back which, and
    // ntohs turns it into host order. A connection succeeds even though nobody calls accept,
    // because the kernel completes it from the backlog.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return {fd, ntohs(a.sin_port)};
}

// Holds the two sides a sign-in talks to: CloudPeer answers for the token services, and a TDS peer
// made by each test answers for the database. A test sets the peer's answers and the az stub,
// builds options() and a connection, then asks for a token or a client. The secret store and
// sign-in state live as long as the test, so a second connect in it can use what the first one
// kept.
class AzureSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ca_.ok());
        // Has to come before the first TLS connection of the test, since the certificates of both
        // peers are issued from this authority. The two variables removed below would otherwise
        // switch managed identity to its App Service form on a machine that has them set.
        ca_.trust();
        peer_ = std::make_unique<CloudPeer>(ca_);
        bin_ = test::fresh_dir("bin");
        ::unsetenv("IDENTITY_ENDPOINT");
        ::unsetenv("IDENTITY_HEADER");
    }
    void TearDown() override {
        std::error_code ignored;
        // The error code overload keeps a failed removal from throwing and turning a passed test
        // into a failed one.
        std::filesystem::remove_all(bin_, ignored);
    }

    // A TDS peer that accepts the token `token_` and names the tenant when asked.
    std::unique_ptr<test::TdsPeerProcess> tds_peer(bool fedauth = true) {
        // The scenario takes token_ by value at this point, so a test that wants another accepted
        // token must set it before calling. The one query it knows answers a single int row with a
        // count of 1, which expect_query and the engine test rely on.
        json scenario{
            {"server", {{"name", "quietpeer"}, {"version", "16.0.1000"}, {"database", "master"}}},
            {"login", {{"user", "tester"}, {"password", "Pw-mssql-1"}, {"token", token_}}},
            {"queries",
             json::array(
                 {{{"kind", "batch"},
                   {"match", "SELECT 1"},
                   {"reply",
                    json::array(
                        {{{"token", "COLMETADATA"}, {"columns", {{{"name", ""}, {"type", "int"}}}}},
                         {{"token", "ROW"}, {"values", {1}}},
                         {{"token", "DONE"}, {"status", {"count"}}, {"curcmd", 193}, {"count", 1}}})}}})}};
        if (!fedauth) {
            // Models a server that knows passwords only: it accepts no token and names no sign-in
            // address, so a probe succeeds with an empty answer instead of failing.
            scenario["login"].erase("token");
        } else {
            scenario["fedauth_info"] = {{"sts_url", "https://login.microsoftonline.com/" + TENANT},
                                        {"spn", "https://database.windows.net/"}};
        }
        return std::make_unique<test::TdsPeerProcess>(
            test::TdsPeerProcess::Scenario{scenario},
            std::vector<std::string>{"--cert", ca_.cert(), "--key", ca_.key()});
    }

    // Leaves user name, password and tenant unset; tests add what their method needs. The
    // connection name shows up in messages, such as the request to reconnect to azure. Tests that
    // never reach a database pass port 1.
    config::ConnectionConfig connection(config::AzureAuthMethod method, std::uint16_t port) {
        config::ConnectionConfig c;
        c.name = "azure";
        c.db_type = config::DbType::Azure;
        c.azure_auth_method = method;
        c.host = "localhost";
        c.port = port;
        c.database = "master";
        return c;
    }

    // Replaces the outside world of a sign-in while keeping the real probe. The lambdas hold this,
    // so the result must not outlive the fixture. They are called again for each connect and read
    // the fixture's state then, not when options() runs.
    AzureSignInOptions options() {
        AzureSignInOptions o;
        o.imds_endpoint =
            "https://localhost:" + std::to_string(peer_->port()) + "/metadata/identity/oauth2/token";
        o.cli_time_limit = 5s;
        // A factory rather than a fixed value: whether the user may be asked is decided per
        // connect, by the flag given to acquire_azure_sql_token.
        o.sign_in_env = [this](bool interactive) {
            SignInEnv e;
            e.interactive = interactive;
            e.browser_wait = 20s;
            e.probe = [](std::string_view host, std::uint16_t port, std::stop_token stop) {
                return probe_server_fedauth(host, port, std::move(stop));
            };
            // Plays the user's browser: instead of showing the page it goes straight to the
            // redirect address with a code. It works in its own thread so that the callback
            // returns at once and the sign-in can go on to receive the answer. The url is copied,
            // as the reference may end with the call.
            e.browser = [this](const std::string& url) {
                browsers_.emplace_back([url] {
                    const auto redirect = query_param(url, "redirect_uri").value_or("");
                    const auto state = query_param(url, "state").value_or("");
                    test::raw_http(std::stoi(redirect.substr(redirect.rfind(':') + 1)),
                                   "GET /?code=c&state=" + state + " HTTP/1.1\r\n\r\n");
                });
            };
            // Drops the prompts of the sign-in itself. The keyring notice does not come this way;
            // its test listens through set_sign_in_notifier.
            e.notifier = [](SignInPrompt) {};
            e.clock = [] { return std::chrono::system_clock::now(); };
            // Both point to fixture members, so tokens and stored sign-ins carry over between
            // calls to options() within a test. A test that needs a fresh sign-in has to clear
            // both.
            e.secrets = &store_;
            e.state = &state_;
            // Requests meant for the public login host are led to the local peer, so addresses can
            // keep their real names and no test leaves the machine.
            e.http.connect_to = peer_->login_route();
            return e;
        };
        return o;
    }

    // Returns void because the ASSERT macros need it; a failure leaves this helper but not the
    // calling test. Draining reads the answer to its end, so an error sent after the first part is
    // noticed as well.
    static void expect_query(std::unique_ptr<tds::Client>& client) {
        auto answer = client->batch("SELECT 1");
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        ASSERT_TRUE(answer->drain().has_value());
    }

    test::TestCa ca_;
    std::unique_ptr<CloudPeer> peer_;
    std::filesystem::path bin_;
    // Tests may replace it, but the TDS peer keeps the value from its creation while the cloud
    // handlers read it at each request.
    std::string token_ = token_for(TENANT);
    secrets::MemorySecretStore store_;
    EntraState state_;
    // Declared last and so destroyed first: the browser threads are joined while the peers and
    // stores still exist.
    std::vector<std::jthread> browsers_;
};

TEST_F(AzureSignIn, ProbeLearnsTheAuthorityOverTls) {
    auto peer = tds_peer();
    auto info = probe_server_fedauth("localhost", peer->port());
    // Two layers: the outer one says whether the probe worked, the inner one whether the server
    // offers token sign-in at all. An empty inner value is a valid answer, as the second peer
    // below shows.
    ASSERT_TRUE(info.has_value()) << info.error().chain();
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->sts_url, "https://login.microsoftonline.com/" + TENANT);
    EXPECT_EQ((*info)->spn, "https://database.windows.net/");
    // A probe is itself a login attempt from the server's view, so it appears in the peer's
    // records. Tests that count logins must therefore tell them apart.
    const auto login = peer->records("login").at(0);
    EXPECT_EQ(login["app"], "quietLighthouse");
    EXPECT_EQ(login["server"], "localhost");
    // The roots are read once per process: a later probe no longer looks at the files.
    ::setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
    auto again = probe_server_fedauth("localhost", peer->port());
    // Put back before the checks, since a failed ASSERT leaves the test at once and the bad path
    // would stay in the environment.
    ca_.trust();
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    EXPECT_TRUE(again->has_value());

    auto plain = tds_peer(false);
    auto none = probe_server_fedauth("localhost", plain->port());
    ASSERT_TRUE(none.has_value()) << none.error().chain();
    EXPECT_FALSE(none->has_value());
    EXPECT_TRUE(plain->records("tls").empty());  // no TLS when no token login is asked
}

TEST_F(AzureSignIn, ProbeFailuresAreFrenchWithTheirCause) {
    // A service that is not SQL Server answers in text; another one stays silent.
    const auto [web, web_port] = loopback_listener();
    // Serves one connection. It reads before it answers because closing a socket with unread input
    // resets the connection, and the reply could be lost. MSG_NOSIGNAL keeps a client that has
    // already gone from ending the test process through SIGPIPE.
    std::jthread web_thread([web = web] {
        const int conn = ::accept(web, nullptr, nullptr);
        char buffer[512];
        [[maybe_unused]] const auto n = ::recv(conn, buffer, sizeof buffer, 0);
        const std::string answer = "HTTP/1.0 400 Bad Request\r\n\r\n";
        [[maybe_unused]] const auto m = ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(conn);
    });
    auto other = probe_server_fedauth("127.0.0.1", web_port);
    web_thread.join();
    ::close(web);
    ASSERT_FALSE(other.has_value());
    // The probe reads the first byte of a reply as the packet type. The answer begins with the H
    // of HTTP, which is 0x48, where a server reply would have 0x04.
    EXPECT_EQ(
        other.error().message,
        "Réponse inattendue du serveur (paquet TDS de type 0x48 au lieu de 0x04) : est-ce bien SQL Server ?");

    const auto [silent, port] = loopback_listener();
    // The listener's backlog accepts the connection, so the failure is a missing answer and not a
    // refused one. The short limits keep the test quick.
    auto late = probe_server_fedauth("127.0.0.1", port, {}, ProbeLimits{300ms, 200ms});
    ::close(silent);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message,
              "Le serveur 127.0.0.1:" + std::to_string(port) + " n'a pas répondu à temps");

    // Same port, whose listener has just been closed, so the connection is now refused. It gets
    // another message than a silent server and keeps the system's reason as its cause.
    auto refused = probe_server_fedauth("127.0.0.1", port);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Connexion à 127.0.0.1:" + std::to_string(port) + " impossible");
    EXPECT_TRUE(refused.error().cause.has_value());
}

// A server whose certificate does not chain to a trusted root is refused by the probe and
// by the token login: nothing is sent to it in the clear or trusted blindly.
TEST_F(AzureSignIn, UntrustedServerCertificateIsRefused) {
    // Because loaded roots are kept for the whole process, this test needs one in which no earlier
    // probe has loaded any. With roots in memory the missing files would go unnoticed and the
    // first check would not fail.
    auto peer = tds_peer();
    ::setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent/certs", 1);
    auto rootless = probe_server_fedauth("localhost", peer->port());
    ::unsetenv("SSL_CERT_DIR");
    // With neither file nor folder to load, the probe stops with a message that names both places,
    // so the user can tell a missing root store from a bad certificate.
    ASSERT_FALSE(rootless.has_value());
    EXPECT_TRUE(rootless.error().message.starts_with(
        "Aucun certificat racine du système n'a pu être chargé (/nonexistent/roots.pem : absent ; /nonexistent/certs"))
        << rootless.error().message;

    // A second authority that had no part in the peer's certificate. Loading now works and the
    // refusal comes from the chain check, which also shows that the failed load before was not
    // remembered.
    const test::TestCa other_ca;
    ASSERT_TRUE(other_ca.ok());
    other_ca.trust();
    auto probed = probe_server_fedauth("localhost", peer->port());
    ASSERT_FALSE(probed.has_value());
    EXPECT_TRUE(probed.error().message.starts_with("Certificat du serveur refusé : ")) << probed.error().message;

    // The stub hands out a token the server would accept, so the certificate is the one thing left
    // that can stop the login.
    test::write_stub(bin_, "az", "echo '{\"accessToken\": \"" + token_ + "\"}'\n");
    const test::PathGuard path(bin_);
    auto client = acquire_azure_sql_token(connection(config::AzureAuthMethod::Interactive, peer->port()), {}, true,
                                          options());
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().message.starts_with("Certificat du serveur refusé : ")) << client.error().message;
    // Logins may be absent altogether, and the loop then checks nothing. The rule is that no
    // recorded one carried an accepted token.
    for (const auto& login : peer->records("login")) {
        EXPECT_FALSE(login.value("token_ok", false));
    }
}

// Each of the four methods opens a session through the TDS peer and runs a query.
TEST_F(AzureSignIn, EveryMethodOpensASessionAndRunsAQuery) {
    auto peer = tds_peer();
    const auto o = options();
    // The expiry is deliberately no date: the token has to be used even when that field cannot be
    // read.
    test::write_stub(bin_, "az", "echo '{\"accessToken\": \"" + token_ + "\", \"expiresOn\": \"x\"}'\n");
    const test::PathGuard path(bin_);
    // The token is given out only when the request carries the Metadata header, so leaving it out
    // would fail the managed-identity round.
    peer_->on("imds", [this](const httplib::Request& req) {
        return req.get_header_value("Metadata") == "true"
                   ? PeerAnswer{200, R"({"access_token":")" + token_ + "\"}", {}}
                   : PeerAnswer{400, "{}", {}};
    });
    peer_->on("token", [this](const httplib::Request&) {
        return PeerAnswer{
            200, R"({"access_token":")" + token_ + R"(","refresh_token":"rt","expires_in":3600})", {}};
    });
    // The browser method has to stay last, because the final check looks at the most recent
    // request the cloud peer received.
    for (const auto method :
         {config::AzureAuthMethod::Credentials, config::AzureAuthMethod::Interactive,
          config::AzureAuthMethod::ManagedIdentity, config::AzureAuthMethod::InteractiveBrowser}) {
        auto c = connection(method, peer->port());
        if (method == config::AzureAuthMethod::Credentials) {
            c.username = "tester";
            c.password = "Pw-mssql-1";
        }
        auto client = acquire_azure_sql_token(c, {}, true, o);
        ASSERT_TRUE(client.has_value()) << static_cast<int>(method) << ": " << client.error().message;
        expect_query(*client);
    }
    const auto logins = peer->records("login");
    int token_logins = 0;
    for (const auto& l : logins) {
        // A login without the field counts as no token login. Of the four methods one uses the
        // password, and the probes' own logins do not count, which leaves three.
        token_logins += l.value("token_ok", false) ? 1 : 0;
    }
    EXPECT_EQ(token_logins, 3);
    // The browser sign-in went to the tenant the server named.
    EXPECT_EQ(peer_->requests().back().kind, "token");
}

// Without a usable keyring the user hears once per run that sign-ins will not be kept.
TEST_F(AzureSignIn, KeyringNoticeIsGivenOncePerRun) {
    auto peer = tds_peer();
    peer_->on("token", [this](const httplib::Request&) {
        return PeerAnswer{200, R"({"access_token":")" + token_ + R"(","refresh_token":"rt","expires_in":3600})"};
    });
    std::mutex mutex;
    std::vector<SignInNotice> notices;
    // The notifier is global to the process and captures locals by reference, so it is taken out
    // again below before they go. The mutex allows for a notice that comes from another thread.
    set_sign_in_notifier([&](SignInPrompt p) {
        if (auto* n = std::get_if<SignInNotice>(&p)) {
            std::lock_guard lock(mutex);
            notices.push_back(*n);
        }
    });
    auto o = options();
    o.keyring_persistent = false;
    for (const char* name : {"first", "second"}) {
        auto c = connection(config::AzureAuthMethod::InteractiveBrowser, peer->port());
        c.name = name;
        // With one user name the second connect could reuse the first sign-in, and a single notice
        // would then prove nothing. Distinct names force two full sign-ins, of which just the
        // first, named "first", may report.
        c.username = std::string(name) + "@example.com";  // two sign-ins, two keys
        auto client = acquire_azure_sql_token(c, {}, true, o);
        ASSERT_TRUE(client.has_value()) << client.error().message;
    }
    set_sign_in_notifier({});
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0].connection, "first");
    EXPECT_EQ(notices[0].message,
              "Trousseau du système indisponible : il faudra se reconnecter au prochain lancement.");
}

// The engine's connect takes the Azure road and the session runs queries.
TEST_F(AzureSignIn, EngineConnectOpensAnAzureSessionWithTheCliToken) {
    auto peer = tds_peer();
    test::write_stub(bin_, "az", "echo '{\"accessToken\": \"" + token_ + "\"}'\n");
    // While this object lives the stub is what the name az leads to. It matters more here than
    // elsewhere, as connect takes no AzureSignInOptions and finds the tool through the environment
    // alone.
    const test::PathGuard path(bin_);
    // Declared before the connection and so destroyed after it.
    base::Runtime runtime;
    auto connection_made =
        connect(std::nullopt, connection(config::AzureAuthMethod::Interactive, peer->port()), {}, runtime);
    ASSERT_TRUE(connection_made.has_value()) << error_text(connection_made.error());
    EXPECT_EQ(connection_made->db_type(), config::DbType::Azure);
    auto result = execute_query(std::nullopt, *connection_made, "SELECT 1", {});
    ASSERT_TRUE(result.has_value()) << error_text(result.error());
    // The count comes from the scripted reply, which closes its single row with a count of 1.
    EXPECT_EQ(result->rows_affected, 1U);
    close_connection(std::move(*connection_made));
}

TEST_F(AzureSignIn, AccountWithoutDatabaseUserGetsTheCreateUserHint) {
    // Has to precede tds_peer(), which copies it. The sign-in service hands out "other", so
    // signing in succeeds while the database turns the token down, the situation of an account
    // without a database user.
    token_ = "accepted-by-nobody";
    auto peer = tds_peer();
    peer_->on("token", [](const httplib::Request&) {
        return PeerAnswer{200, R"({"access_token":"other","expires_in":3600})", {}};
    });
    auto c = connection(config::AzureAuthMethod::InteractiveBrowser, peer->port());
    c.username = " ana@contoso.com ";
    auto client = acquire_azure_sql_token(c, {}, true, options());
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(
        client.error().message.starts_with("Le compte est authentifié mais n'a pas accès à la base : `CREATE "
                                           "USER [ana@contoso.com] FROM EXTERNAL "
                                           "PROVIDER`.\n\nDétail : "))
        << client.error().message;
    // A reconnect that would need the browser fails without one.
    state_.tokens.with([](auto& m) { m.clear(); });
    store_
        .remove(sign_in_key(
            entra_authority(c, FedAuthInfo{"https://login.microsoftonline.com/" + TENANT, "x"}).value()))
        .value();
    // The third argument forbids asking the user. The sign-in has to fail with a request to
    // reconnect instead of opening a browser in the background.
    auto offline = acquire_azure_sql_token(c, {}, false, options());
    ASSERT_FALSE(offline.has_value());
    EXPECT_EQ(offline.error().message, "Session Azure AD expirée : reconnectez-vous à azure");
}

TEST_F(AzureSignIn, AzureCliArgumentsFailuresAndTimeLimit) {
    const test::PathGuard path(bin_);
    const auto args_file = bin_ / "args";
    auto c = connection(config::AzureAuthMethod::Interactive, 1);
    c.tenant_id = "contoso.com";
    // The stub writes each argument on its own line, so the comparison below also fixes where one
    // argument ends and the next begins. The tenant travels in one piece with its option, as
    // --tenant=contoso.com.
    test::write_stub(
        bin_, "az", "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\necho '{\"accessToken\":\"t\"}'\n");
    const auto o = options();
    ASSERT_EQ(azure_cli_token(c, {}, o).value_or("failed"), "t");
    EXPECT_EQ(test::read_text(args_file),
              "account\nget-access-token\n--resource\nhttps://"
              "database.windows.net\n--output\njson\n--tenant=contoso.com\n");
    // A tenant that looks like an option is refused. The stub from above is still in place and
    // would answer with "t", so the failure comes from the check and not from the tool.
    c.tenant_id = "--output=tsv";
    EXPECT_FALSE(azure_cli_token(c, {}, o).has_value());

    c.tenant_id.reset();
    // After a failed token request the tool is asked for its current cloud, and the stubs answer
    // that by testing for the word cloud. In the first case it names the China cloud while the
    // host belongs to the public one, so the advice is to switch. In the second the cloud is
    // unknown and the plain login advice remains. In the third the host's ending alone points to
    // Azure Government. The last exits with 0 but prints no token.
    const struct {
        std::string script;
        std::string host;
        std::string error;
    } cases[] = {
        {"[ \"$1\" = cloud ] && { echo azurechinacloud; exit 0; }\necho ' Please run az login ' >&2\nexit "
         "1\n",
         "localhost",
         "Cet hôte est dans Azure (cloud public) : lance `az cloud set --name AzureCloud` puis `az "
         "login`\n\nDétail "
         "d'Azure CLI : Please run az login"},
        {"[ \"$1\" = cloud ] && exit 3\necho 'Please run az login' >&2\nexit 1\n", "localhost",
         "Azure CLI n'a pas fourni de jeton : Please run az login. Lance `az login` d'abord."},
        {"[ \"$1\" = cloud ] && exit 3\necho 'expired' >&2\nexit 1\n", "srv.database.usgovcloudapi.net",
         "Cet hôte est dans Azure Government : lance `az cloud set --name AzureUSGovernment` puis `az "
         "login`\n\n"
         "Détail d'Azure CLI : expired"},
        {"echo '{\"tokenType\":\"Bearer\"}'\n", "localhost", "Réponse d'Azure CLI illisible : "},
    };
    for (const auto& k : cases) {
        test::write_stub(bin_, "az", k.script);
        c.host = k.host;
        auto got = azure_cli_token(c, {}, o);
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().starts_with(k.error)) << got.error();
    }

    // A hanging tool is killed at its time limit, and at once when the connect is stopped.
    const auto pid_file = bin_ / "pid";
    // exec replaces the shell by sleep under the same process number, so the number in the file is
    // that of the process that hangs and no child of it is left behind.
    test::write_stub(bin_, "az", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
    auto short_limit = o;
    short_limit.cli_time_limit = 300ms;
    auto hung = azure_cli_token(c, {}, short_limit);
    ASSERT_FALSE(hung.has_value());
    // The message gives whole seconds, so the 300 ms limit used here reads as 0.
    EXPECT_EQ(hung.error(), "Azure CLI n'a pas répondu en 0 s.");
    const pid_t pid = std::stoi(test::read_text(pid_file));
    EXPECT_NE(::kill(pid, 0), 0);  // gone, and reaped

    // Uses the ordinary limit of 5 s and a stub that sleeps for 30 s. A return in under 2 s can
    // therefore come only from the stop request made after 200 ms.
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(azure_cli_token(c, stop.get_token(), o).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);

    ::setenv("PATH", bin_.string().c_str(), 1);  // no az anywhere
    // PATH now holds this one folder, so with the stub removed a real az installed on the machine
    // cannot be picked up instead. The failure is one of starting the tool, and its message asks
    // whether it is installed.
    std::filesystem::remove(bin_ / "az");
    auto missing = azure_cli_token(c, {}, o);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("Impossible de lancer Azure CLI (« az ») : est-il installé ? ("))
        << missing.error();
}

TEST_F(AzureSignIn, ManagedIdentityForms) {
    auto c = connection(config::AzureAuthMethod::ManagedIdentity, 1);
    const auto o = options();
    // The answer depends on client_id being present: without it the machine's own identity gets a
    // token, with it the service says that this identity is not assigned. The lifetime comes as a
    // string here and has to be accepted like the number other answers use.
    peer_->on("imds", [](const httplib::Request& req) {
        if (req.has_param("client_id")) {
            return PeerAnswer{
                400,
                R"({"error":"invalid_request","error_description":"Identity not found: it has not been assigned"})",
                {}};
        }
        return PeerAnswer{200, R"({"access_token":"mi-token","expires_in":"3599"})", {}};
    });
    EXPECT_EQ(managed_identity_token(c, {}, o).value_or("failed"), "mi-token");
    const auto seen = peer_->requests().back();
    // The resource has no slash at the end, unlike the spn the server names in the probe.
    EXPECT_EQ(seen.params.find("resource")->second, "https://database.windows.net");

    // The user name field carries the client ID for this method. The spaces are dropped, the
    // letters keep their case, and the message repeats the ID in that form.
    c.username = " 0F1E2D3C-4B5A-6978-8A9B-0C1D2E3F4A5B ";
    EXPECT_EQ(
        managed_identity_token(c, {}, o).error(),
        "L'identité managée d'ID client 0F1E2D3C-4B5A-6978-8A9B-0C1D2E3F4A5B n'est pas affectée à cette "
        "ressource Azure");
    // Not a GUID, so the user gets an explanation of the expected form rather than the service's
    // own error.
    c.username = "1234";
    EXPECT_EQ(managed_identity_token(c, {}, o).error(),
              "« 1234 » n'est pas un ID client d'identité managée : attendu un GUID "
              "(xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx), ou laisse vide pour l'identité système");
    c.username.reset();

    // Nobody listening, or an endpoint slower than its limit: no managed identity here.
    auto nowhere = o;
    nowhere.imds_endpoint = "https://localhost:1/metadata/identity/oauth2/token";
    EXPECT_EQ(managed_identity_token(c, {}, nowhere).error(), NO_MANAGED_IDENTITY_ERROR);
    // Replaces the earlier answer with one that takes 2 s, well over the 300 ms limit set next.
    // Both a refused connection and a late answer mean that the machine has no such service, hence
    // the same error.
    peer_->on("imds", [](const httplib::Request&) { return PeerAnswer{200, "{}", 2s}; });
    auto slow = o;
    slow.managed_identity_http.total = 300ms;
    EXPECT_EQ(managed_identity_token(c, {}, slow).error(), NO_MANAGED_IDENTITY_ERROR);

    // App Service form: its own endpoint and secret header; no user-assigned identity there.
    ::setenv("IDENTITY_ENDPOINT",
             ("https://localhost:" + std::to_string(peer_->port()) + "/msi/token").c_str(), 1);
    ::setenv("IDENTITY_HEADER", "header-secret", 1);
    // The token is given only for the matching header value, so a request in the other form would
    // get 401 and fail the check below.
    peer_->on("appservice", [](const httplib::Request& req) {
        return req.get_header_value("X-IDENTITY-HEADER") == "header-secret"
                   ? PeerAnswer{200, R"({"access_token":"app-token"})", {}}
                   : PeerAnswer{401, "{}", {}};
    });
    EXPECT_EQ(managed_identity_token(c, {}, o).value_or("failed"), "app-token");
    // Remembered to show that a client ID is turned down before any request is sent: the count
    // must be the same afterwards.
    const int calls = peer_->calls("appservice");
    c.username = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";
    EXPECT_TRUE(
        managed_identity_token(c, {}, o).error().starts_with("Les identités affectées par l'utilisateur"));
    EXPECT_EQ(peer_->calls("appservice"), calls);
    ::unsetenv("IDENTITY_ENDPOINT");
    ::unsetenv("IDENTITY_HEADER");
}

}  // namespace
}  // namespace ql::engine::db
