// The token endpoint's and the managed-identity endpoint's answers are read from any status
// and body without crashing; a token answer that is accepted keeps the promises its record
// makes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/db/azure.hpp"
#include "engine/db/entra_interactive.hpp"

namespace db = ql::engine::db;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first two bytes pick the status: mostly around 200 and 400, sometimes anything.
    const long status = data[0] < 128 ? 200 + data[1] % 3 : (data[0] < 224 ? 400 + data[1] % 4 : data[1] * 3);
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

    const auto tokens = db::read_token_answer(status, body, now);
    if (tokens) {
        if (tokens->refresh_token && tokens->refresh_token->empty()) {
            std::abort();  // never empty when present
        }
    } else {
        (void)db::sign_in_error_text(tokens.error(), false);
        (void)db::sign_in_error_text(tokens.error(), true);
    }

    const db::HttpAnswer answer{status, std::string(body)};
    (void)db::read_managed_identity_answer(answer, std::nullopt);
    (void)db::read_managed_identity_answer(answer, std::string("0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b"));
    return 0;
}
