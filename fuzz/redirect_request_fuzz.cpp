// The sign-in redirect listener reads request heads from anyone on the loopback: any bytes
// give an answer without crashing, and every decoded parameter is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "engine/db/entra_interactive.hpp"

namespace db = ql::engine::db;

namespace {

void check_text(const std::optional<std::string>& text) {
    if (text && !ql::base::is_valid_utf8(*text)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    const db::RedirectRequest request = db::read_redirect_request(head);
    if (request.ours && (!request.get || (!request.code && !request.error))) {
        std::abort();
    }
    for (const auto* text : {&request.code, &request.error, &request.error_description, &request.state}) {
        check_text(*text);
    }
    // The same decoding as the test browser and the window use on a whole address.
    for (const std::string_view key : {"code", "state", "redirect_uri"}) {
        check_text(db::query_param(head, key));
    }
    return 0;
}
