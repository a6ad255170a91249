// Small helpers of the round-trip tests: splitting the test servers' URLs for client libraries
// that take separate settings, and a CA bundle that did not sign the test servers.
#pragma once

#include <charconv>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace ql::test {

// The parts of scheme://[user[:password]@]host[:port][/path][?key=value&...]. No
// percent-decoding: the test servers' names and passwords are plain letters and digits.
struct UrlParts {
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    unsigned port = 0;
    std::string path;
    std::map<std::string, std::string, std::less<>> query;
};

[[nodiscard]] inline std::expected<UrlParts, std::string> split_url(std::string_view url) {
    UrlParts parts;
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::unexpected("no scheme in " + std::string{url});
    }
    parts.scheme = url.substr(0, scheme_end);
    std::string_view rest = url.substr(scheme_end + 3);

    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        while (!query.empty()) {
            const auto amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            const auto eq = pair.find('=');
            parts.query.insert_or_assign(
                std::string{pair.substr(0, eq)},
                eq == std::string_view::npos ? std::string{} : std::string{pair.substr(eq + 1)});
            query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        }
    }
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        parts.path = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        const auto colon = userinfo.find(':');
        parts.user = userinfo.substr(0, colon);
        if (colon != std::string_view::npos) {
            parts.password = userinfo.substr(colon + 1);
        }
        rest = rest.substr(at + 1);
    }
    const auto colon = rest.rfind(':');
    parts.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = rest.substr(colon + 1);
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), parts.port);
        if (ec != std::errc{} || end != port.data() + port.size() || parts.port == 0 || parts.port > 65535) {
            return std::unexpected("bad port in " + std::string{url});
        }
    }
    if (parts.host.empty()) {
        return std::unexpected("no host in " + std::string{url});
    }
    return parts;
}

// Debian's bundle of public roots: a real CA file that must not validate the test servers.
inline constexpr const char* foreign_ca_file = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace ql::test
