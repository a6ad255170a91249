// What the cloud tools print is read without crashing: the JSON of `az account
// get-access-token`, the token and the error output of `gcloud`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/persisted.hpp"
#include "engine/db/gcp_iam.hpp"

namespace db = ql::engine::db;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)ql::engine::config::cli_token_from_json(text);

    // A token is one printable word: it goes into a connection string as is.
    if (const auto token = db::token_from_gcloud_output(text)) {
        if (token->empty()) {
            std::abort();
        }
        for (const char c : *token) {
            if (c < '!' || c > '~') {
                std::abort();
            }
        }
    }
    (void)db::gcloud_failure_text(text, std::nullopt, "someone@example.com");
    (void)db::gcloud_failure_text(text, 1, "sa@project.iam.gserviceaccount.com");
    return 0;
}
