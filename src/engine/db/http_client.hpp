// A small blocking HTTPS client for token endpoints: bounded answers, time limits, the
// system's trusted roots (or SSL_CERT_FILE / SSL_CERT_DIR), cancellable with a stop token.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ql::engine::db {

struct HttpOptions {
    std::chrono::milliseconds total = std::chrono::seconds(30);
    std::chrono::milliseconds connect = std::chrono::seconds(10);
    // Answers are a few kilobytes; a bigger body is refused rather than held.
    std::size_t max_body = std::size_t{1} << 20;
    // "host:port:other-host:other-port" routes, for test peers that play a cloud endpoint;
    // the certificate is still checked against the original name.
    std::vector<std::string> connect_to;
};

struct HttpAnswer {
    long status = 0;
    std::string body;
};

struct HttpFailure {
    std::string text;
    bool unreachable = false;  // name resolution, connection or time limit: nothing answered
    bool too_big = false;      // the answer went past max_body
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, a space as "+".
[[nodiscard]] std::string form_urlencode(const FormPairs& pairs);

// One request; every HTTP status is an answer.
[[nodiscard]] std::expected<HttpAnswer, HttpFailure> http_request(
    std::string_view method, const std::string& url, const std::vector<std::string>& headers,
    std::string_view body, const HttpOptions& options, const std::stop_token& stop);

}  // namespace ql::engine::db
