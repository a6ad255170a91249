// Redis test server: AUTH and PING over a plain socket and over TLS, speaking just enough RESP
// for one-line and bulk replies.
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <expected>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server_env.hpp"
#include "support.hpp"

namespace {

// Takes the oldest entry off this thread's OpenSSL error queue. The queue can be empty after a
// failure, for instance when the socket timed out, hence the fallback text.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return "unknown TLS error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// One connection, plain or TLS. Commands are written as RESP arrays of bulk strings.
class RespLink {
public:
    RespLink() = default;
    RespLink(const RespLink&) = delete;
    RespLink& operator=(const RespLink&) = delete;
    // The TLS close notice travels over the socket, so it goes out before close. The SSL object is
    // freed only afterwards, with the members.
    ~RespLink() {
        if (ssl_) {
            SSL_shutdown(ssl_.get());
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // `ca_file` null: plain; otherwise TLS with the chain checked against it and the host
    // name (or address) checked against the certificate.
    [[nodiscard]] std::expected<void, std::string> open(const ql::test::UrlParts& url, const char* ca_file) {
        // Call open once per link: the connect loop runs only while fd_ is negative. On failure
        // the destructor still releases whatever was acquired.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(url.port);
        if (const int rc = getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
            return std::unexpected(std::string{"resolve: "} + gai_strerror(rc));
        }
        const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addrs{found, &freeaddrinfo};
        // Tries each resolved address, IPv4 or IPv6, until one connects. A failed attempt puts fd_
        // back to -1, which keeps the loop going and stops the destructor from closing the
        // descriptor twice.
        for (const addrinfo* a = addrs.get(); a != nullptr && fd_ < 0; a = a->ai_next) {
            fd_ = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (fd_ >= 0 && connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
                close(fd_);
                fd_ = -1;
            }
        }
        if (fd_ < 0) {
            return std::unexpected("connect to " + url.host + ":" + port + " failed");
        }
        // a silent server must fail the test, not hang it
        const timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // ssl_ stays null on a plain link, and that is what write_all and read_line test to pick
        // the channel.
        if (ca_file == nullptr) {
            return {};
        }

        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx_ || SSL_CTX_load_verify_locations(ctx_.get(), ca_file, nullptr) != 1) {
            return std::unexpected("CA file " + std::string{ca_file} + ": " + openssl_error());
        }
        // An OpenSSL client doesn't verify the peer by default; without this the handshake would
        // succeed whatever CA was given. It is set before SSL_new because the new object copies
        // its settings from the context.
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        ssl_.reset(SSL_new(ctx_.get()));
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) {
            return std::unexpected(openssl_error());
        }
        // in6_addr is large enough for both address families; only the parse result matters, not
        // the bytes.
        in6_addr ignored{};
        const bool is_address = inet_pton(AF_INET, url.host.c_str(), &ignored) == 1 ||
                                inet_pton(AF_INET6, url.host.c_str(), &ignored) == 1;
        const bool name_set =
            is_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), url.host.c_str()) == 1
                       : SSL_set1_host(ssl_.get(), url.host.c_str()) == 1 &&
                             SSL_set_tlsext_host_name(ssl_.get(), url.host.c_str()) == 1;
        if (!name_set) {
            return std::unexpected(openssl_error());
        }
        if (SSL_connect(ssl_.get()) != 1) {
            return std::unexpected("TLS handshake: " + openssl_error());
        }
        return {};
    }

    // Sends one command; gives the reply's first line, or a bulk string's content.
    [[nodiscard]] std::expected<std::string, std::string> command(
        std::initializer_list<std::string_view> args) {
        // The sizes count bytes: {"AUTH", "abc"} becomes "*2\r\n$4\r\nAUTH\r\n$3\r\nabc\r\n".
        std::string out = "*" + std::to_string(args.size()) + "\r\n";
        for (const std::string_view arg : args) {
            out += "$" + std::to_string(arg.size()) + "\r\n";
            out += arg;
            out += "\r\n";
        }
        if (!write_all(out)) {
            return std::unexpected("write failed");
        }
        auto line = read_line();
        // A bulk reply such as "$8\r\ntestuser\r\n" takes two reads: the length line is dropped
        // and "testuser" returned. "$-1" is a null bulk with no content line after it, so a second
        // read would wait until the timeout. Other replies keep their type mark, as in "+OK" or
        // "-NOAUTH ...".
        if (line && line->starts_with('$') && *line != "$-1") {
            return read_line();
        }
        return line;
    }

private:
    bool write_all(std::string_view data) {
        // One write may take only part of the data, so the accepted prefix is removed and the rest
        // is sent again.
        while (!data.empty()) {
            const long n = ssl_ ? SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()))
                                : write(fd_, data.data(), data.size());
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    std::expected<std::string, std::string> read_line() {
        // The whole buffer is searched after each read, so a "\r\n" split across two chunks is
        // still found. Bytes past the line stay in buffer_ for the next call.
        for (;;) {
            if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            char chunk[512];
            const long n = ssl_ ? SSL_read(ssl_.get(), chunk, sizeof chunk) : read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                return std::unexpected("connection closed or timed out");
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // -1 means no socket; open and the destructor both rely on it.
    int fd_ = -1;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, &SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
    std::string buffer_;
};

// AUTH as the URL says: the password alone logs in the default user.
std::expected<std::string, std::string> auth(RespLink& link, const ql::test::UrlParts& url) {
    return url.user.empty() ? link.command({"AUTH", url.password})
                            : link.command({"AUTH", url.user, url.password});
}

// `name` is the test-name suffix; `tls` both decides whether open gets a CA and fixes the URL
// scheme expected.
struct RedisCase {
    const char* name;
    const char* var;
    bool tls;
    const char* user;  // who the URL logs in as
};

// ctest shows the case by its variable, not as raw bytes.
void PrintTo(const RedisCase& c, std::ostream* os) {
    *os << c.var;
}

class RedisRoundTrip : public ::testing::TestWithParam<RedisCase> {};

TEST_P(RedisRoundTrip, AuthenticatesAndPings) {
    const RedisCase& c = GetParam();
    QL_REQUIRE_SERVER_ENV(url, c.var);
    // The plain cases need this variable too, although only the TLS case passes its value on.
    QL_REQUIRE_SERVER_ENV(ca, "QL_TEST_CA");
    const auto parts = ql::test::split_url(url);
    ASSERT_TRUE(parts) << parts.error();
    // open ignores the scheme and goes by ca_file alone, so a URL that disagrees with the case is
    // caught here.
    EXPECT_EQ(parts->scheme, c.tls ? "rediss" : "redis");

    RespLink link;
    const auto opened = link.open(*parts, c.tls ? ca.c_str() : nullptr);
    ASSERT_TRUE(opened) << opened.error();
    // PING before AUTH must be refused; otherwise the later "+OK" would not show that a login was
    // needed. A transport error becomes "?" and fails the comparison as well.
    EXPECT_EQ(link.command({"PING"}).value_or("?").substr(0, 7), "-NOAUTH");
    EXPECT_EQ(auth(link, *parts), "+OK");
    EXPECT_EQ(link.command({"PING"}), "+PONG");
    // The reply is a bulk string, so the name comes without a leading "+".
    EXPECT_EQ(link.command({"ACL", "WHOAMI"}), c.user);
}

// The Password case expects "default" because a login without a user name goes to that account.
INSTANTIATE_TEST_SUITE_P(Urls, RedisRoundTrip,
                         ::testing::Values(RedisCase{"Password", "QL_TEST_REDIS_URL", false, "default"},
                                           RedisCase{"AclUser", "QL_TEST_REDIS_URL_ACL", false, "testuser"},
                                           RedisCase{"Tls", "QL_TEST_REDIS_URL_TLS", true, "testuser"}),
                         [](const auto& param_info) { return std::string{param_info.param.name}; });

TEST(Redis, TlsRefusesServerNotSignedByTheGivenCa) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_REDIS_URL_TLS");
    const auto parts = ql::test::split_url(url);
    ASSERT_TRUE(parts) << parts.error();
    RespLink link;
    const auto opened = link.open(*parts, ql::test::foreign_ca_file);
    ASSERT_FALSE(opened);
    // Checking the text keeps a failed connect or an unreadable CA file from passing as a
    // certificate refusal.
    EXPECT_NE(opened.error().find("certificate verify failed"), std::string::npos) << opened.error();
}

}  // namespace
