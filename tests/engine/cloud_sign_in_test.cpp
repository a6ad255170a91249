// The browser sign-in, the token endpoint and the choice of sign-in, against the scripted
// Entra ID peer (HTTPS with a test CA) and a test browser on the loopback redirect.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include "../peers/cloud_peer.hpp"
#include "base/log.hpp"
#include "engine/db/entra_interactive.hpp"

extern char** environ;  // NOLINT: handed to the browser under test

namespace ql::engine::db {
namespace {

using namespace std::chrono_literals;
using test::CloudPeer;
using test::PeerAnswer;

// The same id fills the token's tid claim, the typed tenant and the server's authority, so tests
// can compare the tenant that was noted with the one that was sent.
const std::string TENANT = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";

// Builds an unsigned token: base64url header, base64url payload, then the literal "sig". That is
// enough for the tid claim to be read, which the test without a server answer relies on when it
// expects TENANT to be noted after an organizations sign-in.
std::string jwt_with_tid(const std::string& tid) {
    return base64url(R"({"alg":"none"})") + "." + base64url(R"({"tid":")" + tid + R"("})") + ".sig";
}

// The S256 form of a PKCE verifier: base64url over the 32 raw digest bytes, not over their hex
// text. The view is given its length explicitly because a digest may contain zero bytes.
std::string sha256_b64url(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Holds both ends of a sign-in. env() hands the engine hooks that lead back here, browse() plays
// the user, and token_answer() plays the token endpoint. These run on different threads, so the
// challenge, answers, prompts and addresses are written under mutex_, and the counters are atomic.
class CloudSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ca_.ok()) << "openssl could not make the test CA";
        ca_.trust();
        peer_ = std::make_unique<CloudPeer>(ca_);
        // The handler looks at refresh_answer_ when a request arrives, so a test changes the next
        // renewal by assigning that field, without registering a handler again.
        peer_->on("token", [this](const httplib::Request& req) { return token_answer(req); });
    }
    void TearDown() override {
        // The threads use members declared after browsers_, such as final_request_, which would be
        // destroyed before the vector joined them by itself. A test that joins earlier must also
        // clear the vector, since joining a jthread twice throws.
        for (auto& t : browsers_) {
            t.join();
        }
    }

    // Code grants are checked against the PKCE challenge the browser saw.
    PeerAnswer token_answer(const httplib::Request& req) {
        const std::string grant = req.get_param_value("grant_type");
        if (grant == "authorization_code") {
            std::string challenge;
            {
                // browse() writes the challenge on the browser's thread while this runs on the
                // peer's, so it is copied out under the lock and hashed against afterwards.
                std::lock_guard lock(mutex_);
                challenge = challenge_;
            }
            // Hashing the verifier received here must give the challenge sent in the authorize
            // address. A sign-in that mixed up two verifiers would get a 400 and fail, even with
            // the right code.
            if (req.get_param_value("code") != "the-code" ||
                sha256_b64url(req.get_param_value("code_verifier")) != challenge) {
                return {400, R"({"error":"invalid_grant","error_description":"AADSTS70008: bad code"})", {}};
            }
            return {200,
                    R"({"access_token":")" + jwt_with_tid(TENANT) +
                        R"(","refresh_token":"rt-1","expires_in":3600})",
                    {}};
        }
        // The refresh token sent is not compared with anything: the scripted answer alone decides
        // whether a renewal succeeds.
        if (grant == "refresh_token") {
            return refresh_answer_;
        }
        return {400, R"({"error":"unsupported_grant_type"})", {}};
    }

    // Environments made here share store_ and state_ by pointer, so a second call sees what the
    // first sign-in kept. A test that wants a restarted process points state at an EntraState of
    // its own, and the fixture must outlive the environment.
    SignInEnv env(bool interactive = true) {
        SignInEnv e;
        e.interactive = interactive;
        e.browser_wait = 20s;
        e.probe = [this](std::string_view, std::uint16_t, std::stop_token) -> ProbeOutcome {
            ++probes_;
            return probe_answer_;
        };
        // browse() blocks until the redirect listener answers, so it gets its own thread and the
        // hook returns to the sign-in at once.
        e.browser = [this](const std::string& url) {
            ++browser_opens_;
            browsers_.emplace_back([this, url] { browse(url); });
        };
        e.notifier = [this](SignInPrompt p) {
            std::lock_guard lock(mutex_);
            prompts_.push_back(std::move(p));
        };
        e.clock = [] { return std::chrono::system_clock::now(); };
        e.secrets = &store_;
        e.state = &state_;
        // Requests for the login host are routed to the local peer, while the addresses the engine
        // builds keep the public host name.
        e.http.connect_to = peer_->login_route();
        return e;
    }

    // The test browser: optional extra requests first, then the redirect with the code.
    void browse(const std::string& url) {
        const auto redirect = query_param(url, "redirect_uri").value_or("");
        const auto state = query_param(url, "state").value_or("");
        {
            // The challenge is stored before any request goes to the listener. The token exchange
            // can start as soon as the redirect arrives, and its handler needs the value by then.
            std::lock_guard lock(mutex_);
            challenge_ = query_param(url, "code_challenge").value_or("");
            authorize_urls_.push_back(url);
        }
        const int port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
        // This connection is opened before the other requests, so a listener that served
        // connections strictly one after another would be stuck on it.
        if (silent_first_) {
            // Connected and silent for the whole sign-in, like a browser's speculative connection.
            silent_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            ::connect(silent_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // Requests are sent one at a time and each answer is recorded before the next goes out, so
        // answers()[i] belongs to before_[i] and the final request comes last.
        for (const auto& request : before_) {
            std::string text = request;
            // STATE is a five-letter placeholder for the state of this sign-in, known only once
            // the address is built. A request without it goes out unchanged, which is how a wrong
            // state is sent.
            if (const auto at = text.find("STATE"); at != std::string::npos) {
                text.replace(at, 5, state);
            }
            record(test::raw_http(port, text));
        }
        // An empty final request stands for a user who never finishes in the browser: the thread
        // ends and no redirect comes.
        if (!final_request_.empty()) {
            std::string text = final_request_;
            if (const auto at = text.find("STATE"); at != std::string::npos) {
                text.replace(at, 5, state);
            }
            record(test::raw_http(port, text, final_on_v6_));
        }
    }
    void record(std::string answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    // Returns a copy taken under the lock, so the caller can index it while a browser thread may
    // still be recording.
    std::vector<std::string> answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    std::vector<SignInPrompt> prompts() {
        std::lock_guard lock(mutex_);
        return prompts_;
    }

    // Tenant and user name are left unset, so the tenant has to come from the probe or fall back
    // to organizations. Tests that set tenant_id skip the probe.
    config::ConnectionConfig connection(std::string name = "prod") {
        config::ConnectionConfig c;
        c.name = std::move(name);
        c.db_type = config::DbType::Azure;
        c.azure_auth_method = config::AzureAuthMethod::InteractiveBrowser;
        c.host = "srv.database.windows.net";
        return c;
    }

    // Declared before peer_ so that it is destroyed after the peer constructed from it.
    test::TestCa ca_;
    std::unique_ptr<CloudPeer> peer_;
    secrets::MemorySecretStore store_;
    // Tokens known to this process. Erasing an entry, or using another EntraState, forces the next
    // acquire back to the refresh token in store_.
    EntraState state_;
    std::mutex mutex_;
    std::string challenge_;
    std::vector<std::string> authorize_urls_;
    std::vector<std::string> answers_;
    std::vector<SignInPrompt> prompts_;
    std::vector<std::jthread> browsers_;
    std::vector<std::string> before_;
    std::string final_request_ = "GET /?code=the-code&state=STATE HTTP/1.1\r\nHost: localhost\r\n\r\n";
    bool final_on_v6_ = false;
    bool silent_first_ = false;
    int silent_fd_ = -1;
    // Carries no refresh token by default, which lets tests check that a renewal leaves the stored
    // one in place.
    PeerAnswer refresh_answer_{200, R"({"access_token":"renewed","expires_in":3600})", {}};
    // Tests use three outcomes: nullopt as here, a FedAuthInfo naming the authority, or a
    // ProbeError when the server cannot be reached.
    ProbeOutcome probe_answer_ = std::nullopt;
    std::atomic<int> probes_{0};
    std::atomic<int> browser_opens_{0};
};

TEST_F(CloudSignIn, BrowserSignInServesStrayRequestsThenExchangesTheCode) {
    // In order: a path that is not the redirect, a foreign state, the right code by the wrong
    // method, and a head of about 40,000 bytes. None of them may end the sign-in or use up the
    // code.
    before_ = {"GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n",
               "GET /?code=other&state=not-ours HTTP/1.1\r\n\r\n",
               "POST /?code=the-code&state=STATE HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
               "GET /" + std::string(40000, 'x') + " HTTP/1.1\r\n\r\n"};
    // The strays arrive over IPv4 and the real redirect over IPv6, because "localhost" may resolve
    // to either. The listener has to answer on both.
    final_on_v6_ = true;
    silent_first_ = true;
    const auto params = entra_authority(connection(), std::nullopt).value();
    auto tokens = interactive_sign_in("prod", params, env(), {});
    ASSERT_TRUE(tokens.has_value()) << tokens.error();
    EXPECT_EQ(tokens->refresh_token, "rt-1");

    // The sign-in can return before the browser thread has recorded the last answer, so the join
    // must come before answers() is read.
    for (auto& t : browsers_) {
        t.join();
    }
    browsers_.clear();
    const auto seen = answers();
    // Four stray requests and the final one. A connection closed without an answer is still
    // recorded, as an empty string.
    ASSERT_EQ(seen.size(), 5U);
    EXPECT_TRUE(seen[0].starts_with("HTTP/1.1 404 Not Found\r\n")) << seen[0];
    EXPECT_NE(seen[0].find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_TRUE(seen[1].starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_NE(seen[1].find("state différent"), std::string::npos);
    EXPECT_EQ(seen[2], "");  // a POST is closed without an answer
    EXPECT_EQ(seen[3], "");  // so is a head past the size limit
    EXPECT_TRUE(seen[4].starts_with("HTTP/1.1 200 OK\r\n")) << seen[4];
    // The silent connection held nothing up and was closed without an answer.
    char byte = 0;
    // Zero is an orderly close and -1 a reset; both mean that the listener let go. The call
    // blocks, so a connection left open would hang here rather than pass.
    EXPECT_LE(::recv(silent_fd_, &byte, 1, 0), 0);
    ::close(silent_fd_);
    EXPECT_NE(seen[4].find("Connexion réussie, vous pouvez fermer cet onglet."), std::string::npos);

    // The authorize address: the parameters in order, the scope with plus signs.
    const std::string url = authorize_urls_.at(0);
    // No tenant was given and no server authority passed, so the address uses the organizations
    // path.
    EXPECT_TRUE(
        url.starts_with("https://login.microsoftonline.com/organizations/oauth2/v2.0/authorize?client_id="));
    EXPECT_NE(url.find("&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A"), std::string::npos);
    EXPECT_NE(url.find("&scope=https%3A%2F%2Fdatabase.windows.net%2F.default+offline_access+openid+profile&"),
              std::string::npos);
    EXPECT_NE(url.find("&code_challenge_method=S256&state="), std::string::npos);
    EXPECT_TRUE(url.ends_with("&prompt=select_account"));  // no login hint without an account

    const auto got = prompts();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(std::get<SignInStarted>(got[0]).url, url);
    EXPECT_EQ(std::get<SignInFinished>(got[1]).connection, "prod");
    // The verifier travels to the token endpoint only, never in the browser's address.
    EXPECT_EQ(url.find("code_verifier"), std::string::npos);
    // The first request the peer saw is the token exchange, since the test browser never loads the
    // authorize page.
    EXPECT_EQ(peer_->requests().at(0).params.count("code_verifier"), 1U);
}

// Someone else's idle connections cannot pile up on the redirect listener: beyond a small
// number the oldest is closed at once (not only when its 10 s are over), and the real
// redirect still goes through.
TEST_F(CloudSignIn, IdleConnectionsBeyondTheCapLetTheOldestGo) {
    const auto params = entra_authority(connection(), std::nullopt).value();
    std::vector<int> idle;
    std::atomic<bool> oldest_closed{false};
    std::atomic<bool> newest_open{false};
    auto e = env();
    // Replaces the fixture's browser hook, so browser_opens_ is not counted here. The address is
    // captured by value because the thread may outlive the caller's string.
    e.browser = [&](const std::string& url) {
        browsers_.emplace_back([&, url] {
            const auto redirect = query_param(url, "redirect_uri").value_or("");
            const int port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
            // A hundred is meant to be far above the cap, so the first connection must be pushed
            // out while the last is still held.
            for (int i = 0; i < 100; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<std::uint16_t>(port));
                ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                idle.push_back(fd);
            }
            // Well under the 10 s after which any silent connection is dropped anyway.
            const auto deadline = std::chrono::steady_clock::now() + 8s;
            pollfd oldest{idle.front(), POLLIN, 0};
            // poll returns 0 after each quiet 100 ms, so the loop ends when something happens on
            // the oldest connection or after 8 seconds.
            while (std::chrono::steady_clock::now() < deadline && ::poll(&oldest, 1, 100) == 0) {
            }
            char byte = 0;
            // A revents of zero means the deadline passed with no event. Otherwise a recv of 0
            // proves an orderly close; waiting data or a reset would not count.
            oldest_closed = oldest.revents != 0 && ::recv(idle.front(), &byte, 1, MSG_DONTWAIT) == 0;
            pollfd newest{idle.back(), POLLIN, 0};
            // With a zero timeout, a result of 0 says there is neither data nor a close pending,
            // so the newest connection is still open.
            newest_open = ::poll(&newest, 1, 0) == 0;
            // The real redirect is sent while the idle connections are still held, and it must
            // find room among them.
            browse(url);
        });
    };
    auto tokens = interactive_sign_in("prod", params, e, {});
    ASSERT_TRUE(tokens.has_value()) << tokens.error();
    for (auto& t : browsers_) {
        t.join();
    }
    browsers_.clear();
    EXPECT_TRUE(oldest_closed);
    EXPECT_TRUE(newest_open);
    EXPECT_TRUE(answers().back().starts_with("HTTP/1.1 200 OK\r\n")) << answers().back();
    for (const int fd : idle) {
        ::close(fd);
    }
}

TEST_F(CloudSignIn, BrowserErrorsTimeOutAndCancel) {
    const auto params = entra_authority(connection(), std::nullopt).value();
    // The description decodes to "User said <no>", a newline, then "second". The expected error
    // keeps the first line only, and the page shown in the browser must escape the angle brackets.
    final_request_ =
        "GET /?error=access_denied&error_description=User+said+%3Cno%3E%0Asecond&state=STATE "
        "HTTP/1.1\r\n\r\n";
    auto denied = interactive_sign_in("prod", params, env(), {});
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "Connexion annulée dans le navigateur. (User said <no>)");
    for (auto& t : browsers_) {
        t.join();
    }
    browsers_.clear();
    EXPECT_NE(answers().back().find("User said &lt;no&gt;"), std::string::npos);

    // With no final request the sign-in can end only by its wait, cut to 300 ms below to keep the
    // test short.
    final_request_.clear();
    auto quiet = env();
    quiet.browser_wait = 300ms;
    auto timed_out = interactive_sign_in("prod", params, quiet, {});
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), "Connexion non terminée dans le navigateur après 5 minutes.");

    std::stop_source stop;
    std::string redirect;
    auto cancelled_env = env();
    // The hook notes the redirect address for the check on the listener, then a thread asks for
    // the stop 100 ms later, while the sign-in is waiting.
    cancelled_env.browser = [&](const std::string& url) {
        redirect = query_param(url, "redirect_uri").value_or("");
        browsers_.emplace_back([&stop] {
            std::this_thread::sleep_for(100ms);
            stop.request_stop();
        });
    };
    const auto before = std::chrono::steady_clock::now();
    auto cancelled = interactive_sign_in("prod", params, cancelled_env, stop.get_token());
    EXPECT_FALSE(cancelled.has_value());
    // The environment would wait 20 seconds for the browser, so returning within 2 shows that the
    // stop request ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    const auto got = prompts();
    ASSERT_GE(got.size(), 2U);
    // A cancelled sign-in must still send its finished prompt, or the interface would keep showing
    // it as under way.
    EXPECT_TRUE(std::holds_alternative<SignInFinished>(got.back()));
    // The listener is gone at once.
    EXPECT_EQ(test::raw_http(std::stoi(redirect.substr(redirect.rfind(':') + 1)), "GET / HTTP/1.1\r\n\r\n"),
              "connect failed");
}

TEST_F(CloudSignIn, TokenEndpointFailuresBecomeSignInErrors) {
    const auto params = entra_authority(connection(), std::nullopt).value();
    // Swaps in a fixed answer for the token path, sends one refresh grant, and returns "ok" or the
    // text the user would read. The limit covers the whole HTTP exchange.
    const auto refresh = [&](PeerAnswer answer, std::chrono::milliseconds limit = 30s) {
        peer_->on("token", [answer](const httplib::Request&) { return answer; });
        auto e = env();
        e.http.total = limit;
        auto r = exchange_token(params, e, RefreshTokenGrant{"rt"}, {});
        return r ? std::string("ok") : sign_in_error_text(r.error(), false);
    };
    EXPECT_EQ(
        refresh(
            {400, R"({"error":"invalid_client","error_description":"AADSTS700016: Application not found"})"}),
        "Ce tenant ne connaît pas l'application des drivers Microsoft : vérifie le tenant dans les options "
        "avancées de la connexion (champ Tenant dans le terminal), ou laisse-le vide pour utiliser celui du "
        "serveur. (AADSTS700016: Application not found)");
    // 2 << 20 is 2,097,152 spaces, twice the 1,048,576-byte limit. The body ends in valid JSON, so
    // it is the size that gets it refused.
    EXPECT_EQ(refresh({200, std::string(2 << 20, ' ') + "{}"}),
              "Réponse d'Entra ID illisible (réponse de plus de 1048576 octets)");
    // The peer holds its answer for 3 seconds against a limit of 500 ms, so a correct token that
    // comes too late counts as an unreachable service.
    EXPECT_TRUE(
        refresh({200, R"({"access_token":"a"})", 3s}, 500ms).starts_with("Impossible de joindre Entra ID ("));
    // The form went as the protocol says, to the tenant's token path.
    const auto seen = peer_->requests().front();
    EXPECT_EQ(seen.params.find("grant_type")->second, "refresh_token");
    EXPECT_EQ(seen.params.find("client_id")->second, default_client_id());
}

TEST_F(CloudSignIn, RefreshRefusedLeadsToOneBrowserSignInOrAnErrorWhenNotInteractive) {
    auto c = connection();
    c.tenant_id = TENANT;  // typed: never probes
    const auto params = entra_authority(c, std::nullopt).value();
    const std::string key = sign_in_key(params);
    // Plants a refresh token as if an earlier run had signed in. The access token is not in
    // state_, so the first acquire must renew.
    ASSERT_TRUE(store_.set(key, "kept-refresh").has_value());

    auto quiet = acquire_entra_token(c, env(true), {});
    ASSERT_TRUE(quiet.has_value()) << quiet.error();
    EXPECT_EQ(*quiet, "renewed");
    EXPECT_EQ(browser_opens_.load(), 0);
    EXPECT_EQ(probes_.load(), 0);
    // The answer carried no refresh token: the kept one stays.
    EXPECT_EQ(store_.get(key).value(), "kept-refresh");

    // Without this the access token just obtained would be reused and the refusal scripted below
    // never seen.
    state_.tokens.erase(key);
    refresh_answer_ = {400, R"({"error":"invalid_grant","error_description":"AADSTS700082: expired"})", {}};
    // When not interactive, a refused refresh token must end in an error asking to reconnect, not
    // in a browser window.
    auto offline = acquire_entra_token(c, env(false), {});
    ASSERT_FALSE(offline.has_value());
    EXPECT_EQ(offline.error(), "Session Azure AD expirée : reconnectez-vous à prod");
    EXPECT_EQ(store_.get(key).value(), std::nullopt);  // the refused token is gone
    EXPECT_EQ(browser_opens_.load(), 0);

    // The refusal above removed the stored token, so it is planted again to take the same path
    // with a browser allowed.
    ASSERT_TRUE(store_.set(key, "kept-refresh").has_value());
    // The refresh is refused first, then one browser sign-in follows, whose code grant replaces
    // the stored token with "rt-1".
    auto signed_in = acquire_entra_token(c, env(true), {});
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
    EXPECT_EQ(browser_opens_.load(), 1);
    EXPECT_EQ(store_.get(key).value(), "rt-1");

    // Other refusals delete nothing and tell the user.
    state_.tokens.erase(key);
    // Unlike invalid_grant, this error does not say the refresh token is dead. Deleting it would
    // force a needless sign-in once the tenant is corrected.
    refresh_answer_ = {
        400, R"({"error":"invalid_request","error_description":"AADSTS90002: Tenant not found"})", {}};
    auto refused = acquire_entra_token(c, env(true), {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Tenant introuvable : vérifie le tenant. (AADSTS90002: Tenant not found)");
    EXPECT_EQ(store_.get(key).value(), "rt-1");
}

TEST_F(CloudSignIn, ServerAuthorityChoosesTheTenantAndNotesIt) {
    probe_answer_ =
        FedAuthInfo{"https://login.microsoftonline.com/" + TENANT, "https://database.windows.net/"};
    const auto c = connection();
    auto token = acquire_entra_token(c, env(), {});
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_TRUE(
        authorize_urls_.at(0).starts_with("https://login.microsoftonline.com/" + TENANT + "/oauth2/v2.0/"));
    // These are the parameters before a tenant is chosen. The automatic entry is keyed on them, so
    // a later run can look it up before it knows the tenant.
    const auto base = sign_in_params(c).value();
    EXPECT_EQ(store_.get(automatic_key(c, base)).value(), TENANT);
    EXPECT_EQ(store_.get("entra:" + TENANT + ":" + std::string(default_client_id()) + ":-").value(), "rt-1");
    // Known for the rest of the process: the second connect neither probes nor signs in.
    ASSERT_TRUE(acquire_entra_token(c, env(), {}).has_value());
    EXPECT_EQ(probes_.load(), 1);
    EXPECT_EQ(browser_opens_.load(), 1);
}

TEST_F(CloudSignIn, WithoutServerAnswerOrganizationsSignInIsNotedAndLaterBorrowed) {
    // A failed probe is not fatal: the sign-in goes on with organizations, and the tenant is
    // learned from the token's tid claim.
    probe_answer_ = std::unexpected(ProbeError{"Connexion à srv:1433 impossible", "refused"});
    const auto c = connection();
    ASSERT_TRUE(acquire_entra_token(c, env(), {}).has_value());
    const auto base = sign_in_params(c).value();
    // Two notes are kept: which tenant the organizations sign-in turned out to belong to, and that
    // this connection chose organizations. The first is what lets the sign-in be borrowed below.
    EXPECT_EQ(store_.get(tenant_entry_key(sign_in_key(base))).value(), TENANT);
    EXPECT_EQ(store_.get(automatic_key(c, base)).value(), "organizations");

    // A fresh process state; the server now names the same tenant: the kept sign-in serves.
    EntraState fresh;
    // Not interactive, so a token can come only from the stored organizations refresh token;
    // needing a browser would be an error.
    auto e = env(false);
    e.state = &fresh;
    probe_answer_ =
        FedAuthInfo{"https://login.microsoftonline.com/" + TENANT, "https://database.windows.net/"};
    auto borrowed = acquire_entra_token(c, e, {});
    ASSERT_TRUE(borrowed.has_value()) << borrowed.error();
    EXPECT_EQ(*borrowed, "renewed");
    EXPECT_EQ(browser_opens_.load(), 1);
    // The automatic choice moves from organizations to the tenant the server named.
    EXPECT_EQ(store_.get(automatic_key(c, base)).value(), TENANT);

    // The borrowed sign-in's refresh token is refused: one browser sign-in for the server's tenant.
    EntraState later;
    auto again = env(true);
    again.state = &later;
    refresh_answer_ = {400, R"({"error":"invalid_grant","error_description":"AADSTS700082: expired"})"};
    auto fresh_sign_in = acquire_entra_token(c, again, {});
    ASSERT_TRUE(fresh_sign_in.has_value()) << fresh_sign_in.error();
    EXPECT_EQ(browser_opens_.load(), 2);
    EXPECT_TRUE(authorize_urls_.back().starts_with("https://login.microsoftonline.com/" + TENANT + "/"));
    // The refused token was stored under the organizations key, not the tenant's, so the removal
    // must reach that entry and its tenant note too.
    EXPECT_EQ(store_.get(sign_in_key(base)).value(), std::nullopt);  // the refused one is gone
    EXPECT_EQ(store_.get(tenant_entry_key(sign_in_key(base))).value(), std::nullopt);
}

// Ten connects that need one sign-in open one browser and share its token.
TEST_F(CloudSignIn, ConcurrentConnectsShareOneSignIn) {
    auto c = connection();
    c.tenant_id = TENANT;
    // One environment serves all ten threads, so they meet in the same EntraState, where a sign-in
    // under way can be shared.
    const SignInEnv shared = env();
    std::vector<std::jthread> connects;
    std::atomic<int> ok{0};
    for (int i = 0; i < 10; ++i) {
        connects.emplace_back([&] {
            if (acquire_entra_token(c, shared, {}).has_value()) {
                ++ok;
            }
        });
    }
    // Destroying the jthreads joins them, so the counts below are final.
    connects.clear();
    EXPECT_EQ(ok.load(), 10);
    EXPECT_EQ(browser_opens_.load(), 1);
    EXPECT_EQ(peer_->calls("token"), 1);
    std::printf("token endpoint calls for 10 concurrent connects: %d\n", peer_->calls("token"));
}

// A sign-in kept in the desktop keyring serves a fresh process state without the browser.
TEST_F(CloudSignIn, KeptSignInSurvivesARestartInTheKeyring) {
    const auto store = secrets::secret_store();
    if (!store.persistent) {
        GTEST_SKIP() << "no usable Secret Service here";
    }
    // The process id keeps these entries apart from real sign-ins and from other runs, because
    // this test writes to the user's own keyring.
    auto c = connection("kept-" + std::to_string(::getpid()));
    c.tenant_id = TENANT;
    c.username = "kept-" + std::to_string(::getpid()) + "@example.com";
    auto first = env();
    first.secrets = &store.store;
    ASSERT_TRUE(acquire_entra_token(c, first, {}).has_value());
    EntraState restarted;
    // A fresh state and no browser allowed: success can come only from the refresh token read back
    // from the keyring.
    auto second = env(false);
    second.secrets = &store.store;
    second.state = &restarted;
    auto again = acquire_entra_token(c, second, {});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(browser_opens_.load(), 1);
    const std::string key = sign_in_key(entra_authority(c, std::nullopt).value());
    EXPECT_EQ(store.store.get(key).value(), "rt-1");
    // Leaves no test entry behind in the real keyring.
    ASSERT_TRUE(store.store.remove(key).has_value());
}

// Tokens, refresh tokens, codes and verifiers never reach the log, even at trace level.
TEST_F(CloudSignIn, SecretsNeverReachTheLog) {
    const auto dir = test::fresh_dir("log");
    ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QUIETLIGHTHOUSE_LOG", "quietLighthouse=trace", 1);
    base::init_logging();
    probe_answer_ =
        FedAuthInfo{"https://login.microsoftonline.com/" + TENANT, "https://database.windows.net/"};
    // Distinctive values, so that a match in the log can only be the token itself and not ordinary
    // text.
    refresh_answer_ = {200,
                       R"({"access_token":"at-second-9f3","refresh_token":"rt-second-77","expires_in":60})"};
    const auto c = connection();
    auto first = acquire_entra_token(c, env(), {});
    ASSERT_TRUE(first.has_value()) << first.error();
    state_.tokens.with([](auto& map) { map.clear(); });  // as after a restart: the kept refresh token serves
    auto second = acquire_entra_token(c, env(), {});
    ASSERT_TRUE(second.has_value()) << second.error();
    ASSERT_EQ(*second, "at-second-9f3");
    std::string verifier;
    // Only the code exchange carries a verifier; the refresh request has none. The value is
    // random, so it has to be read from what the peer received.
    for (const auto& request : peer_->requests()) {
        if (const auto it = request.params.find("code_verifier"); it != request.params.end()) {
            verifier = it->second;
        }
    }
    ASSERT_FALSE(verifier.empty());
    const std::string log = test::read_text(dir / "debug.log");
    // These two lines must be present, otherwise an empty log would pass the search for secrets
    // below.
    EXPECT_NE(log.find("Entra ID sign-in completed for prod"), std::string::npos) << log;
    EXPECT_NE(log.find("Entra ID token renewed for prod"), std::string::npos);
    for (const std::string& secret : {*first, std::string("rt-1"), std::string("the-code"), verifier,
                                      std::string("at-second-9f3"), std::string("rt-second-77")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// Debian's headless Chromium plays the user's browser: the peer's authorize page redirects
// it to the loopback listener, which must cope with its extra and speculative requests.
TEST_F(CloudSignIn, RealHeadlessBrowserCompletesTheSignIn) {
    const char* chromium = "/usr/bin/chromium";
    if (::access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed";
    }
    // Stands in for browse(), which does not run here: it saves the challenge for the token
    // handler, then redirects to the listener.
    peer_->on("authorize", [this](const httplib::Request& req) {
        {
            std::lock_guard lock(mutex_);
            challenge_ = req.get_param_value("code_challenge");
        }
        // Reading the parameter decoded the state, so it is encoded again before it goes into the
        // new address.
        const std::string target = req.get_param_value("redirect_uri") + "/?code=the-code&state=" +
                                   httplib::detail::encode_query_param(req.get_param_value("state"));
        return PeerAnswer{302, "<a href=\"x\">redirect</a>", {}, target};
    });
    const auto profile = test::fresh_dir("chromium");
    // Stays at -1 when no browser was started, and the check before kill matters: kill(-1) would
    // signal every process the user may reach.
    pid_t pid = -1;
    auto e = env();
    e.browser = [&](const std::string& url) {
        // The resolver rule sends the login host to the peer's port, and certificate errors are
        // ignored because Chromium is not given the test CA. The separate profile directory keeps
        // the user's own browser out of it.
        std::vector<std::string> args{chromium,
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--ignore-certificate-errors",
                                      "--user-data-dir=" + profile.string(),
                                      "--host-resolver-rules=MAP login.microsoftonline.com:443 127.0.0.1:" +
                                          std::to_string(peer_->port()),
                                      url};
        // The pointers lead into the strings of args, so args must not change until the spawn
        // returns. The list ends with a null pointer, as exec requires.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(::posix_spawn(&pid, chromium, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    };
    auto tokens = interactive_sign_in("prod", entra_authority(connection(), std::nullopt).value(), e, {});
    // The browser is stopped and reaped before any assertion on the result, since a failed ASSERT
    // would leave it running. Its profile can be removed once it has exited.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
    ASSERT_TRUE(tokens.has_value()) << tokens.error();
    EXPECT_EQ(tokens->refresh_token, "rt-1");
    // However many extra requests Chromium makes to the listener, the authorize page is loaded
    // once and the code exchanged once.
    EXPECT_EQ(peer_->calls("authorize"), 1);
    EXPECT_EQ(peer_->calls("token"), 1);
}

}  // namespace
}  // namespace ql::engine::db
