/*
 * Performs one blocking GET with libcurl and returns the whole body or a failure that tells
 * whether the head had arrived. http_get sets up the handle and an Exchange on its stack, and curl
 * calls on_header, on_body and on_progress with a pointer to it while curl_easy_perform runs.
 * Those callbacks collect the body, note the head's arrival and stop the transfer when a limit is
 * passed, leaving their reason in own_error.
 */
#include "updater/http.hpp"

#include "updater/updater.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#ifndef QL_UPDATE_MANIFEST_URL
#error "QL_UPDATE_MANIFEST_URL must be set by the build"
#endif

namespace ql::updater {

namespace {

std::once_flag curl_init_once;

// State of one transfer. The callbacks run on the thread inside curl_easy_perform, so it needs no
// lock.
struct Exchange {
    CURL* curl = nullptr;
    const HttpLimits* limits = nullptr;
    std::string body;
    bool head_done = false;
    std::string own_error;  // set when a callback stops the transfer
    std::chrono::steady_clock::time_point started;
};

// Called once for each header line; the empty line marks the end of a head. After a 302 and then a
// 200, only the second one sets head_done, so the head limit spans the redirects.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
        // Interim and redirect heads are followed by another; an error status fails.
        if (code >= 200 && code < 300) {
            ex->head_done = true;
        }
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    ex->head_done = true;
    // Tested before appending, so the stored body never exceeds max_body; a body of exactly that
    // size passes.
    if (ex->body.size() + n > ex->limits->max_body) {
        ex->own_error = fmt::format("the body is larger than {} bytes", ex->limits->max_body);
        // Taking fewer bytes than offered makes curl stop with a write error.
        return 0;
    }
    ex->body.append(data, n);
    return n;
}

// curl calls this even while no data arrives, so a silent server is noticed. A result other than 0
// stops the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    if (!ex->head_done && ex->limits->head.count() > 0 &&
        std::chrono::steady_clock::now() - ex->started > ex->limits->head) {
        ex->own_error =
            fmt::format("no response within {:g} s", std::chrono::duration<double>(ex->limits->head).count());
        return 1;
    }
    return 0;
}

}  // namespace

std::string manifest_url() {
    const char* override_url = std::getenv(MANIFEST_URL_VAR.data());
    if (override_url != nullptr && *override_url != '\0') {
        return override_url;
    }
    return QL_UPDATE_MANIFEST_URL;
}

// Repeated calls do nothing, so http_get can call it each time.
void http_global_init() {
    std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<std::string, HttpFailure> http_get(std::string_view url, const HttpLimits& limits) {
    http_global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
        return std::unexpected(HttpFailure{HttpFailure::Stage::Request, "could not create an HTTP client"});
    }
    CURL* curl = handle.get();
    Exchange ex;
    ex.curl = curl;
    ex.limits = &limits;
    // curl needs a terminated string, which a string_view does not promise.
    const std::string url_text(url);
    const std::string agent = fmt::format("quietLighthouse/{}", VERSION);
    // Zeroed so that an empty first byte means curl wrote no text. It must outlive the transfer.
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
    // A manifest or an asset fetched in the clear could be swapped on the way: HTTPS
    // only, for the first request and for every redirect.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // This checks the certificate chain; the value 2 below also requires the certificate to match
    // the host name.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv(CA_FILE_VAR.data()); ca != nullptr && *ca != '\0') {
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
        // Without this curl could still accept certificates from its default CA directory.
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    // Turns a status of 400 or more into an error code instead of returning the error page as a
    // body.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Keeps curl from using signals for time-outs, which matters because fetches also run on
    // secondary threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
    // Progress calls are off by default; without this line on_progress would not run and the head
    // limit would have no effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    ex.started = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        return std::move(ex.body);
    }
    // Our own reason goes first: after a callback stops the transfer, curl's text only says that
    // it was stopped.
    std::string message = !ex.own_error.empty()     ? ex.own_error
                          : error_buffer[0] != '\0' ? std::string(error_buffer)
                                                    : std::string(curl_easy_strerror(code));
    return std::unexpected(HttpFailure{ex.head_done ? HttpFailure::Stage::Body : HttpFailure::Stage::Request,
                                       std::move(message)});
}

}  // namespace ql::updater
