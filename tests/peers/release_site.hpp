// A release site on loopback for the updater's tests: an HTTPS server with a certificate
// from a throwaway CA (generated with the openssl tool), serving routes set per test, and
// a plain HTTP twin that only counts the requests it gets.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace ql::testing {

// The handler in ReleaseSite looks at location first: when it is set, only the status and the
// Location header are given and the body is ignored. Otherwise a zero chunk_delay sends the body
// whole and any other value sends it in pieces. head_delay applies to all of these.
struct Route {
    int status = 200;
    std::string body;
    std::string location;                      // a redirect when not empty
    std::chrono::milliseconds head_delay{0};   // before the response head
    std::chrono::milliseconds chunk_delay{0};  // between body chunks (chunked body)

    static Route ok(std::string body) {
        Route r;
        r.body = std::move(body);
        return r;
    }
    static Route late_head(std::string body, std::chrono::milliseconds delay) {
        Route r = ok(std::move(body));
        r.head_delay = delay;
        return r;
    }
    static Route slow_body(std::string body, std::chrono::milliseconds delay) {
        Route r = ok(std::move(body));
        r.chunk_delay = delay;
        return r;
    }
    static Route moved(std::string location) {
        Route r;
        r.status = 302;
        r.location = std::move(location);
        return r;
    }
};

// Both servers answer from the same routes_ and add to the same user_agents_; only the plain one
// counts into plain_hits_. Handlers run on server threads while the test calls set() or
// user_agents(), so those two containers are touched only under mutex_.
class ReleaseSite {
public:
    ReleaseSite() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ql-release-site-XXXXXX").string();
        // mkdtemp writes the real name over the X's in pattern, so dir_ can be taken from it only
        // after the call.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        dir_ = pattern;
        // The order matters: sign_server_cert() reads ca.pem and ca.key, and the SSLServer
        // constructor then loads the server.pem and server.key it wrote.
        make_ca("ca");
        make_ca("other-ca");
        sign_server_cert();
        https_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(),
                                                      (dir_ / "server.key").c_str());
        install(*https_, true);
        install(plain_, false);
        // Binding happens here, before the listener threads start, so both ports are known by the
        // time url() and plain_url() can be called.
        https_port_ = https_->bind_to_any_port("127.0.0.1");
        http_port_ = plain_.bind_to_any_port("127.0.0.1");
        https_thread_ = std::thread([this] { https_->listen_after_bind(); });
        http_thread_ = std::thread([this] { plain_.listen_after_bind(); });
        // stop() is a no-op on a server whose loop has not started yet: a site dropped at
        // once would leave its listener thread running forever.
        while (!https_->is_running() || !plain_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~ReleaseSite() {
        // Stopping lets the listen calls return, so the joins can finish. Both must come before
        // the members go away: handlers use this object, and destroying a joinable std::thread
        // ends the process.
        https_->stop();
        plain_.stop();
        https_thread_.join();
        http_thread_.join();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ReleaseSite(const ReleaseSite&) = delete;
    ReleaseSite& operator=(const ReleaseSite&) = delete;

    // The path follows the port directly, so it must start with a slash: with port 5000, "/a"
    // gives "5000/a" but "a" would give "5000a".
    [[nodiscard]] std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(https_port_) + path;
    }
    [[nodiscard]] std::string plain_url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(http_port_) + path;
    }
    // The CA that signed the server's certificate, and one that did not.
    [[nodiscard]] std::string ca_file() const { return (dir_ / "ca.pem").string(); }
    [[nodiscard]] std::string other_ca_file() const { return (dir_ / "other-ca.pem").string(); }

    // Can be called while the servers run. It replaces an earlier route for the path; a request
    // that has already looked its route up finishes with its own copy.
    void set(const std::string& path, Route route) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(route);
    }
    void redirect(const std::string& path, const std::string& location) { set(path, Route::moved(location)); }

    // Returns a copy taken under the lock. It holds one entry per GET handled on either server,
    // 404 answers included, and an empty string where the header was absent.
    [[nodiscard]] std::vector<std::string> user_agents() const {
        std::lock_guard lock(mutex_);
        return user_agents_;
    }
    [[nodiscard]] int plain_hits() const { return plain_hits_; }

private:
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            throw std::runtime_error("failed: " + command);
        }
    }

    void make_ca(const std::string& name) {
        const auto d = dir_.string();
        // The name serves as both the subject and the file stem. -nodes leaves the key without a
        // passphrase, so signing with it later does not stop to ask for one.
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
            name +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
            " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".pem");
    }

    void sign_server_cert() {
        const auto d = dir_.string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl reads it. The IP entry is needed because url() uses the numeric address, which a
        // client checks against IP names, not DNS ones.
        std::ofstream(dir_ / "ext")
            << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
            "-keyout " +
            d + "/server.key -out " + d + "/server.csr");
        run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -extfile " + d + "/ext -out " + d + "/server.pem");
    }

    void install(httplib::Server& server, bool secure) {
        server.Get(".*", [this, secure](const httplib::Request& req, httplib::Response& res) {
            if (!secure) {
                ++plain_hits_;
            }
            Route route;
            {
                std::lock_guard lock(mutex_);
                user_agents_.push_back(req.get_header_value("User-Agent"));
                auto found = routes_.find(req.path);
                if (found == routes_.end()) {
                    res.status = 404;
                    return;
                }
                // Copied so that the lock is released before the sleep below; a delayed route
                // would otherwise hold up other requests and set().
                route = found->second;
            }
            std::this_thread::sleep_for(route.head_delay);
            res.status = route.status;
            if (!route.location.empty()) {
                res.set_header("Location", route.location);
                return;
            }
            if (route.chunk_delay.count() == 0) {
                res.set_content(route.body, "application/octet-stream");
                return;
            }
            // The provider runs after this handler has returned, hence the captured copy of route.
            // offset is what has been sent so far: a 40-byte body goes out as 16, 16 and 8 bytes
            // with a pause before each, and the fourth call, at offset 40, ends the response. An
            // empty body ends at once, without a pause.
            res.set_chunked_content_provider("application/octet-stream", [route](std::size_t offset,
                                                                                 httplib::DataSink& sink) {
                if (offset >= route.body.size()) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(route.chunk_delay);
                sink.write(route.body.data() + offset, std::min<std::size_t>(16, route.body.size() - offset));
                return true;
            });
        });
    }

    std::filesystem::path dir_;
    std::unique_ptr<httplib::SSLServer> https_;
    httplib::Server plain_;
    int https_port_ = 0;
    int http_port_ = 0;
    std::thread https_thread_;
    std::thread http_thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> user_agents_;
    std::atomic<int> plain_hits_{0};
};

}  // namespace ql::testing
