// The browser sign-in: PKCE values, the loopback redirect listener and its pages.
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "engine/db/entra_interactive.hpp"

namespace ql::engine::db {

namespace {

constexpr std::string_view LOG_TARGET = "quietLighthouse::engine::db::entra_interactive";
constexpr int BIND_ATTEMPTS = 5;
constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(10);
constexpr std::size_t READ_CHUNK = 4096;
constexpr std::size_t REQUEST_HEAD_LIMIT = 32768;
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);
// A browser opens a handful of connections at most; idle ones beyond this are someone
// else's, and the oldest goes so that neither descriptors nor the real redirect run out.
constexpr std::size_t MAX_PENDING_CONNECTIONS = 32;

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

[[nodiscard]] std::string errno_text(int err) {
    return std::strerror(err);  // NOLINT(concurrency-mt-unsafe): glibc gives a static text per code
}

// Binds a non-blocking listener on a loopback address; the errno on failure.
[[nodiscard]] std::expected<Socket, int> listen_on(bool v6, std::uint16_t port) {
    Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) {
        return std::unexpected(errno);
    }
    int rc = 0;
    if (v6) {
        const int only = 1;
        ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        rc = ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        rc = ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(s.get(), 16) != 0) {
        return std::unexpected(errno);
    }
    return s;
}

[[nodiscard]] std::expected<std::uint16_t, int> port_of(const Socket& s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return std::unexpected(errno);
    }
    return ntohs(a.sin_port);
}

struct Listeners {
    std::vector<Socket> sockets;
    std::uint16_t port = 0;
};

[[nodiscard]] std::expected<Listeners, std::string> bind_listeners() {
    // A listener on 127.0.0.1 with a port the system picks.
    const auto bind_v4 = []() -> std::expected<Listeners, std::string> {
        auto v4 = listen_on(false, 0);
        if (!v4) {
            return std::unexpected(
                fmt::format("Impossible d'attendre le retour du navigateur : {}", errno_text(v4.error())));
        }
        const auto port = port_of(*v4);
        if (!port) {
            return std::unexpected(errno_text(port.error()));
        }
        Listeners out;
        out.port = *port;
        out.sockets.push_back(std::move(*v4));
        return out;
    };
    for (int attempt = 0; attempt < BIND_ATTEMPTS; ++attempt) {
        auto out = bind_v4();
        if (!out) {
            return out;
        }
        // The same port on ::1 too, for browsers that resolve localhost to IPv6 first.
        auto v6 = listen_on(true, out->port);
        if (v6) {
            out->sockets.push_back(std::move(*v6));
            return out;
        }
        if (v6.error() != EADDRINUSE) {
            return out;
        }
    }
    return bind_v4();
}

void write_http_response(const Socket& s, std::string_view status, std::string_view body) {
    const int fd = s.get();
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string data = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: "
        "no-store\r\nConnection: close\r\n\r\n{}",
        status, body.size(), body);
    std::size_t sent = 0;
    while (sent < data.size()) {
        const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

[[nodiscard]] std::string percent_decode_form(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return base::utf8_lossy(out);
}

struct CurlUrl {
    CURLU* url = curl_url();
    CurlUrl() = default;
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    ~CurlUrl() { curl_url_cleanup(url); }
};

// The path and raw query of a request target resolved against http://localhost/.
struct Target {
    std::string path;
    std::string query;
};
[[nodiscard]] std::optional<Target> resolve_target(std::string_view target) {
    CurlUrl u;
    if (u.url == nullptr || curl_url_set(u.url, CURLUPART_URL, "http://localhost/", 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const std::string text(target);
    if (curl_url_set(u.url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    Target out;
    char* part = nullptr;
    if (curl_url_get(u.url, CURLUPART_PATH, &part, 0) == CURLUE_OK && part != nullptr) {
        out.path = part;
    }
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u.url, CURLUPART_QUERY, &part, 0) == CURLUE_OK && part != nullptr) {
        out.query = part;
    }
    curl_free(part);
    return out;
}

[[nodiscard]] std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (percent_decode_form(pair.substr(0, eq)) == key) {
            return eq == std::string_view::npos ? std::string() : percent_decode_form(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

struct Pending {
    Socket socket;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
};

// Sends Finished once, when the wait for the browser ends or the sign-in is dropped.
class FinishedGuard {
public:
    FinishedGuard(const SignInEnv& env, std::string connection)
        : env_(env), connection_(std::move(connection)) {}
    FinishedGuard(const FinishedGuard&) = delete;
    FinishedGuard& operator=(const FinishedGuard&) = delete;
    ~FinishedGuard() { send(); }
    void send() {
        if (!sent_) {
            sent_ = true;
            if (env_.notifier) {
                env_.notifier(SignInFinished{connection_});
            }
        }
    }

private:
    const SignInEnv& env_;
    std::string connection_;
    bool sent_ = false;
};

}  // namespace

std::expected<std::string, std::string> random_base64url(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        return std::unexpected(fmt::format("Générateur aléatoire du système indisponible : {}",
                                           ERR_reason_error_string(ERR_get_error()) != nullptr
                                               ? ERR_reason_error_string(ERR_get_error())
                                               : "erreur inconnue"));
    }
    return base64url(raw);
}

std::string reply_page(std::string_view message) {
    std::string escaped;
    for (const char c : message) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped.push_back(c);
        }
    }
    return fmt::format(
        "<!doctype html><html lang=\"fr\"><head><meta "
        "charset=\"utf-8\"><title>quietLighthouse</title></head><body "
        "style=\"font-family: sans-serif; margin: 3em\"><h1>quietLighthouse</h1><p>{}</p></body></html>",
        escaped);
}

std::optional<std::string> query_param(std::string_view target, std::string_view key) {
    const auto resolved = resolve_target(target);
    if (!resolved) {
        return std::nullopt;
    }
    return query_value(resolved->query, key);
}

RedirectRequest read_redirect_request(std::string_view head_bytes) {
    RedirectRequest request;
    const std::string head = base::utf8_lossy(head_bytes);
    const std::string_view line = std::string_view(head).substr(0, head.find_first_of("\r\n"));
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < line.size();) {
        const auto start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        const auto end = line.find_first_of(" \t", start);
        words.push_back(line.substr(start, end - start));
        at = end == std::string_view::npos ? line.size() : end;
    }
    if (words.size() < 2 || words[0] != "GET") {
        return request;
    }
    request.get = true;
    const auto target = resolve_target(words[1]);
    if (!target) {
        return request;
    }
    request.code = query_value(target->query, "code");
    request.error = query_value(target->query, "error");
    request.ours = target->path == "/" && (request.code || request.error);
    request.state = query_value(target->query, "state");
    request.error_description = query_value(target->query, "error_description");
    return request;
}

void open_browser(const std::string& url) {
    try {
        std::thread([url] {
            base::SpawnRequest request;
            request.argv = {"xdg-open", url};
            const auto spawned = base::spawn_child(request);
            if (!spawned) {
                base::log_warn(LOG_TARGET, "Could not open the browser for the Entra ID sign-in: {}",
                               errno_text(spawned.error()));
                return;
            }
            const pid_t pid = *spawned;
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                base::log_warn(LOG_TARGET, "Could not open the browser for the Entra ID sign-in: {}",
                               WIFEXITED(status)
                                   ? fmt::format("xdg-open exited with status {}", WEXITSTATUS(status))
                                   : std::string("xdg-open was killed"));
            }
        }).detach();
    } catch (const std::system_error& e) {
        base::log_warn(LOG_TARGET, "Could not open the browser for the Entra ID sign-in: {}", e.what());
    }
}

std::expected<EntraTokens, std::string> interactive_sign_in(const std::string& connection,
                                                            const SignInParams& params, const SignInEnv& env,
                                                            const std::stop_token& stop) {
    auto listeners = bind_listeners();
    if (!listeners) {
        return std::unexpected(std::move(listeners.error()));
    }
    const std::string redirect_uri = fmt::format("http://localhost:{}", listeners->port);
    auto verifier = random_base64url(32);
    if (!verifier) {
        return std::unexpected(std::move(verifier.error()));
    }
    auto state = random_base64url(16);
    if (!state) {
        return std::unexpected(std::move(state.error()));
    }
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier->data()), verifier->size(), digest.data());
    const std::string challenge =
        base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    FormPairs query{{"client_id", params.client_id},
                    {"response_type", "code"},
                    {"redirect_uri", redirect_uri},
                    {"scope", params.scope},
                    {"code_challenge", challenge},
                    {"code_challenge_method", "S256"},
                    {"state", *state},
                    {"prompt", "select_account"}};
    if (params.login_hint) {
        query.emplace_back("login_hint", *params.login_hint);
    }
    const std::string url =
        fmt::format("{}?{}", authority_endpoint_url(params, "authorize"), form_urlencode(query));
    const bool custom = params.client_id != default_client_id();

    if (env.notifier) {
        env.notifier(SignInStarted{connection, url});
    }
    FinishedGuard finished(env, connection);
    if (env.browser) {
        env.browser(url);
    }
    const auto deadline = std::chrono::steady_clock::now() + env.browser_wait;

    // A stop request wakes the wait through this pipe.
    std::array<int, 2> wake_fds{-1, -1};
    if (::pipe2(wake_fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::unexpected(
            fmt::format("Impossible d'attendre le retour du navigateur : {}", errno_text(errno)));
    }
    const Socket wake_r(wake_fds[0]);
    const Socket wake_w(wake_fds[1]);
    std::stop_callback on_stop(stop, [fd = wake_w.get()] {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
    });

    std::vector<Pending> pending;
    std::optional<std::pair<std::string, Socket>> code_and_socket;
    while (!code_and_socket) {
        if (stop.stop_requested()) {
            return std::unexpected(std::string("Connexion annulée."));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return std::unexpected(sign_in_error(TimedOut{}, custom));
        }
        // Connections past their time limit are dropped without an answer.
        std::erase_if(pending, [&](const Pending& p) { return now >= p.deadline; });
        std::vector<pollfd> fds;
        fds.push_back({wake_r.get(), POLLIN, 0});
        for (const auto& l : listeners->sockets) {
            fds.push_back({l.get(), POLLIN, 0});
        }
        for (const auto& p : pending) {
            fds.push_back({p.socket.get(), POLLIN, 0});
        }
        auto next = deadline;
        for (const auto& p : pending) {
            next = std::min(next, p.deadline);
        }
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        const int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms, 1000)));
        if (ready <= 0) {
            continue;
        }
        const std::size_t first_conn = 1 + listeners->sockets.size();
        // Requests first, so a finished redirect is handled before new connections pile up.
        std::vector<std::size_t> done;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (fds[first_conn + i].revents == 0) {
                continue;
            }
            Pending& p = pending[i];
            std::array<char, READ_CHUNK> chunk{};
            const auto n = ::recv(p.socket.get(), chunk.data(), chunk.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            bool complete = n == 0;
            if (n > 0) {
                p.bytes.append(chunk.data(), static_cast<std::size_t>(n));
                complete = p.bytes.find("\r\n\r\n") != std::string::npos;
                if (!complete && p.bytes.size() > REQUEST_HEAD_LIMIT) {
                    done.push_back(i);  // too big: closed without an answer
                    continue;
                }
            }
            if (n < 0) {
                done.push_back(i);
                continue;
            }
            if (!complete) {
                continue;
            }
            done.push_back(i);
            const RedirectRequest request = read_redirect_request(p.bytes);
            if (!request.get) {
                continue;
            }
            if (!request.ours) {
                write_http_response(p.socket, "404 Not Found", "");
                continue;
            }
            if (request.state != *state) {
                write_http_response(p.socket, "400 Bad Request",
                                    reply_page(sign_in_error_text(StateMismatch{}, custom)));
                continue;
            }
            if (request.error) {
                const std::string description = request.error_description.value_or("");
                const SignInError failure = *request.error == "access_denied"
                                                ? SignInError(Cancelled{description})
                                                : SignInError(Refused{*request.error, description, {}});
                write_http_response(p.socket, "400 Bad Request",
                                    reply_page(sign_in_error_text(failure, custom)));
                finished.send();
                return std::unexpected(sign_in_error(failure, custom));
            }
            code_and_socket.emplace(*request.code, std::move(p.socket));
            break;
        }
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        if (code_and_socket) {
            break;
        }
        for (std::size_t i = 0; i < listeners->sockets.size(); ++i) {
            if (fds[1 + i].revents == 0) {
                continue;
            }
            const int fd =
                ::accept4(listeners->sockets[i].get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno != EAGAIN && errno != EINTR) {
                    base::log_warn(LOG_TARGET, "Sign-in redirect listener could not accept a connection: {}",
                                   errno_text(errno));
                    std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
                }
                continue;
            }
            if (pending.size() >= MAX_PENDING_CONNECTIONS) {
                pending.erase(pending.begin());
            }
            pending.push_back({Socket(fd), {}, std::chrono::steady_clock::now() + REQUEST_TIME_LIMIT});
        }
    }
    pending.clear();
    listeners->sockets.clear();
    finished.send();
    auto tokens = exchange_token(
        params, env, AuthorizationCodeGrant{code_and_socket->first, redirect_uri, *verifier}, stop);
    if (!tokens) {
        write_http_response(code_and_socket->second, "400 Bad Request",
                            reply_page(sign_in_error_text(tokens.error(), custom)));
        return std::unexpected(sign_in_error(tokens.error(), custom));
    }
    write_http_response(code_and_socket->second, "200 OK",
                        reply_page("Connexion réussie, vous pouvez fermer cet onglet."));
    return std::move(*tokens);
}

}  // namespace ql::engine::db
