// The replies a server sends to the federated-authentication probe (PRELOGIN reply, login
// reply tokens) must never crash the reader nor read out of bounds; an answer with
// information always carries both texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/db/fedauth_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)ql::engine::db::probe_prelogin_wants_fedauth(bytes);
    const auto reply = ql::engine::db::parse_login_reply(bytes);
    if (reply && *reply && ((*reply)->sts_url.empty() || (*reply)->spn.empty())) {
        std::abort();
    }
    return 0;
}
