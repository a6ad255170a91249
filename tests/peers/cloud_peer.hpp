// Scripted stand-ins for the cloud, written from the protocols: a test certificate
// authority, an HTTPS peer playing the Entra ID authorize/token endpoints and the managed
// identity endpoints, a test "browser" that walks to the loopback redirect listener, and
// stub command-line tools on the PATH.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ql::test {

namespace fs = std::filesystem;

inline fs::path fresh_dir(const std::string& what) {
    static std::atomic<int> counter{0};
    fs::path dir = fs::temp_directory_path() /
                   ("ql-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A CA and one server certificate (localhost, 127.0.0.1, ::1 and the public Entra ID login
// host), made with the openssl tool. Clients are told to trust it through SSL_CERT_FILE.
class TestCa {
public:
    TestCa() : dir_(fresh_dir("ca")) {
        const std::string d = dir_.string();
        std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,DNS:login.microsoftonline.com,"
                                           "IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\n"
                                           "extendedKeyUsage=serverAuth\n";
        const std::string quiet = " >/dev/null 2>&1";
        ok_ = std::system(
                  ("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                   "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=ql-test-ca" + quiet)
                      .c_str()) == 0 &&
              std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                           d + "/server.key -out " + d + "/server.csr -subj /CN=localhost" + quiet)
                              .c_str()) == 0 &&
              std::system(("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                           "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
                           "/ext.cnf" + quiet)
                              .c_str()) == 0;
    }
    ~TestCa() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] std::string ca() const { return (dir_ / "ca.pem").string(); }
    [[nodiscard]] std::string cert() const { return (dir_ / "server.pem").string(); }
    [[nodiscard]] std::string key() const { return (dir_ / "server.key").string(); }
    // Makes every TLS client of this process trust the CA.
    void trust() const { ::setenv("SSL_CERT_FILE", ca().c_str(), 1); }

private:
    fs::path dir_;
    bool ok_ = false;
};

// What the token endpoint answers to one request.
struct PeerAnswer {
    PeerAnswer(int status_code, std::string text, std::chrono::milliseconds wait = {},
               std::string target = {})
        : status(status_code), body(std::move(text)), delay(wait), location(std::move(target)) {}
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::string location;  // a redirect's target
};

// The HTTPS peer. Handlers can be replaced while it runs; every request is counted per path.
class CloudPeer {
public:
    using Handler = std::function<PeerAnswer(const httplib::Request&)>;

    explicit CloudPeer(const TestCa& ca) : server_(ca.cert().c_str(), ca.key().c_str()) {
        const auto route = [this](const std::string& kind) {
            return [this, kind](const httplib::Request& req, httplib::Response& res) {
                Handler handler;
                {
                    std::lock_guard lock(mutex_);
                    ++calls_[kind];
                    requests_.push_back({kind, req.body, req.params, req.headers});
                    handler = handlers_[kind];
                }
                const PeerAnswer answer = handler ? handler(req) : PeerAnswer{404, "{}", {}};
                if (answer.delay.count() > 0) {
                    std::this_thread::sleep_for(answer.delay);
                }
                res.status = answer.status;
                if (!answer.location.empty()) {
                    res.set_header("Location", answer.location);
                }
                res.set_content(answer.body, answer.location.empty() ? "application/json" : "text/html");
            };
        };
        server_.Post(R"(/[^/]+/oauth2/v2\.0/token)", route("token"));
        server_.Get(R"(/[^/]+/oauth2/v2\.0/authorize)", route("authorize"));
        server_.Get("/metadata/identity/oauth2/token", route("imds"));
        server_.Get("/msi/token", route("appservice"));
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~CloudPeer() {
        server_.stop();
        thread_.join();
    }
    CloudPeer(const CloudPeer&) = delete;
    CloudPeer& operator=(const CloudPeer&) = delete;

    void on(const std::string& kind, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_[kind] = std::move(handler);
    }
    [[nodiscard]] int calls(const std::string& kind) {
        std::lock_guard lock(mutex_);
        return calls_[kind];
    }
    struct Seen {
        std::string kind;
        std::string body;
        httplib::Params params;
        httplib::Headers headers;
    };
    [[nodiscard]] std::vector<Seen> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    [[nodiscard]] int port() const { return port_; }
    // Routes the public login host to this peer; the certificate is still checked.
    [[nodiscard]] std::vector<std::string> login_route() const {
        return {"login.microsoftonline.com:443:127.0.0.1:" + std::to_string(port_)};
    }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, int> calls_;
    std::vector<Seen> requests_;
};

// One HTTP request over a raw loopback socket; gives the whole answer ("" when the peer
// closed without answering).
inline std::string raw_http(int port, const std::string& request, bool v6 = false) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return "socket failed";
    }
    int rc = -1;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return "connect failed";
    }
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::size_t sent = 0;
    while (sent < request.size()) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    while (true) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// A stub executable `name` in `dir` running `script` (a POSIX sh body).
inline void write_stub(const fs::path& dir, const std::string& name, const std::string& script) {
    const fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << script;
    fs::permissions(path, fs::perms::owner_all);
}

// Puts `dir` first on PATH for the life of the guard.
class PathGuard {
public:
    explicit PathGuard(const fs::path& dir) {
        const char* old = std::getenv("PATH");
        old_ = old != nullptr ? old : "";
        ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
    }
    ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    std::string old_;
};

}  // namespace ql::test
