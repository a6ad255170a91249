// Base64url decodes exactly what it encodes, and the readers of a token's payload (the
// tenant of an Entra ID token, the expiry of a Cloud SQL login token) take any text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/db/base64url.hpp"
#include "engine/db/entra_interactive.hpp"
#include "engine/db/gcp_iam.hpp"

namespace db = ql::engine::db;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Unpadded base64url has one spelling per byte string: decoding then encoding gives the
    // text back, and encoding then decoding gives the bytes back.
    if (const auto decoded = db::base64url_decode(text); decoded && db::base64url(*decoded) != text) {
        std::abort();
    }
    if (db::base64url_decode(db::base64url(text)) != std::string(text)) {
        std::abort();
    }

    // A token made of the input as its payload, and the input as a whole token.
    const std::string token = "e30." + db::base64url(text) + ".sig";
    for (const std::string_view t : {std::string_view(token), text}) {
        if (const auto tid = db::token_tenant(t); tid && tid->size() != 36) {
            std::abort();
        }
        const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
        const auto expiry = db::login_token_expiry(t, now, 1'700'000'000);
        (void)expiry;
    }
    return 0;
}
