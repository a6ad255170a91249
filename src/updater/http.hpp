// The updater's one HTTP exchange: a blocking GET over HTTPS only (redirects included),
// verified against the system's trust store, with time and size limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace ql::updater {

// Overrides for tests and private mirrors: the manifest address and a CA bundle that
// replaces the system's trust store.
inline constexpr std::string_view MANIFEST_URL_VAR = "QUIETLIGHTHOUSE_UPDATE_URL";
inline constexpr std::string_view CA_FILE_VAR = "QUIETLIGHTHOUSE_UPDATE_CA_FILE";

// The manifest address: the override when set and not empty, else the build setting.
[[nodiscard]] std::string manifest_url();

struct HttpLimits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds head{0};  // 0: only the total limit applies
    std::chrono::milliseconds total{30'000};
    std::size_t max_body = 10'485'760;
};

struct HttpFailure {
    // Request: no usable response (connection, TLS, redirect, status 400 or more, no
    // head in time). Body: the response came but its body could not be read whole.
    enum class Stage { Request, Body } stage = Stage::Request;
    std::string message;
};

// The whole body of a successful response.
// curl's process-wide set-up, done once. It is not thread-safe against the process's exit
// clean-up either: call it on the main thread before any thread may fetch.
void http_global_init();

[[nodiscard]] std::expected<std::string, HttpFailure> http_get(std::string_view url,
                                                               const HttpLimits& limits);

}  // namespace ql::updater
