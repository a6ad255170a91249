/*
 * Sends one blocking HTTP request through a fresh libcurl easy handle and turns the outcome into
 * either an answer or a described failure. During the transfer curl calls back into two functions:
 * one collects the body in a capped `Sink`, the other polls the stop token. Either can abort, and
 * curl then reports a generic error, so the code after the transfer consults the sink and the
 * token to find the real reason. Form bodies are encoded separately and passed in by the caller.
 */
#include "engine/db/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace ql::engine::db {

namespace {

// Lives on the stack of `http_request` and reaches `on_data` through curl's user pointer.
// `too_big` records why the transfer was aborted, which curl's own return code does not tell.
struct Sink {
    std::string body;
    std::size_t max = 0;
    bool too_big = false;
};

// curl may deliver the body in several pieces, so the limit is checked against the running total
// before appending. A body of exactly `max` bytes passes; one byte more fails.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > sink->max) {
        sink->too_big = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, n);
    return n;
}

// Any non-zero result makes curl abort the transfer, which is how a stop request interrupts the
// blocking call.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// An empty variable counts as unset, so that it does not replace curl's default certificate
// location with an empty path.
[[nodiscard]] const char* env_text(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

// Pairs keep their order and duplicate keys are kept. For example {"a b", "x&y"} becomes
// "a+b=x%26y".
std::string form_urlencode(const FormPairs& pairs) {
    const auto encode = [](std::string_view text) {
        std::string out;
        for (const char c : text) {
            const auto u = static_cast<unsigned char>(c);
            // `isalnum` needs the unsigned value, since bytes of UTF-8 text can be negative as
            // char. Such bytes are escaped one at a time: "é" becomes "%C3%A9".
            if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '*') {
                out.push_back(c);
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out += fmt::format("%{:02X}", u);
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Testing for empty output is enough to find the first pair, because each pair writes at
        // least its "=".
        if (!out.empty()) {
            out.push_back('&');
        }
        out += encode(key);
        out.push_back('=');
        out += encode(value);
    }
    return out;
}

std::expected<HttpAnswer, HttpFailure> http_request(std::string_view method, const std::string& url,
                                                    const std::vector<std::string>& headers,
                                                    std::string_view body, const HttpOptions& options,
                                                    const std::stop_token& stop) {
    static std::once_flag init;
    // Global initialisation must come before any handle is used and must not run concurrently;
    // `call_once` makes parallel first requests wait for it.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return std::unexpected(HttpFailure{"client HTTP indisponible", false, false});
    }
    CURL* h = easy.get();
    Sink sink{{}, options.max_body, false};
    std::unique_ptr<curl_slist, ListDeleter> header_list;
    for (const auto& header : headers) {
        // `curl_slist_append` returns the head of the list, normally the same pointer it was
        // given. Releasing first keeps `reset` from freeing the list that is being stored again.
        header_list.reset(curl_slist_append(header_list.release(), header.c_str()));
    }
    std::unique_ptr<curl_slist, ListDeleter> routes;
    for (const auto& route : options.connect_to) {
        routes.reset(curl_slist_append(routes.release(), route.c_str()));
    }
    const std::string method_text(method);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed, so a 3xx status comes back to the caller as an answer.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which would be unsuitable in a multithreaded
    // process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name, in addition to the chain check
    // above.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* file = env_text("SSL_CERT_FILE")) {
        curl_easy_setopt(h, CURLOPT_CAINFO, file);
    }
    if (const char* dir = env_text("SSL_CERT_DIR")) {
        curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // Progress callbacks are off by default; without this line `on_progress` would not run and a
    // stop request would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
    // curl keeps a pointer to the list rather than a copy, so the list has to live until the
    // transfer is over.
    if (header_list) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    }
    if (routes) {
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, routes.get());
    }
    if (method_text == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // curl does not copy the body, so the caller's buffer must stay valid through the
        // transfer. The explicit size is needed because a string_view may lack a terminating NUL
        // and may contain one.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(h);
    // Checked before `rc`, because refusing the data also makes curl return a write error, which
    // would hide the size limit.
    if (sink.too_big) {
        return std::unexpected(
            HttpFailure{fmt::format("réponse de plus de {} octets", options.max_body), false, true});
    }
    if (rc != CURLE_OK) {
        const bool unreachable = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
                                 rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_RESOLVE_PROXY;
        // An abort requested through the token is reported as an interruption, and never as
        // unreachable, even if a time limit expired at the same moment.
        if (stop.stop_requested()) {
            return std::unexpected(HttpFailure{"interrompu", false, false});
        }
        return std::unexpected(HttpFailure{curl_easy_strerror(rc), unreachable, false});
    }
    HttpAnswer answer;
    // curl writes a long through this pointer, so the type of `status` must remain long.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.body);
    return answer;
}

}  // namespace ql::engine::db
