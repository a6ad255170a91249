// The release manifest comes from the network: any bytes must give a manifest or the
// reader's message, and every version that parses must print back to itself and compare
// consistently with the running one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/config/persisted.hpp"
#include "updater/semver.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void check_version(std::string_view text) {
    auto version = ql::updater::parse_semver(ql::updater::strip_leading_v(text));
    if (!version) {
        check(!version.error().empty());
        return;
    }
    const std::string canonical = ql::updater::semver_text(*version);
    auto again = ql::updater::parse_semver(canonical);
    check(again && *again == *version);
    const auto running = ql::updater::parse_semver("0.23.0");
    const int forward = ql::updater::compare_precedence(*version, *running);
    check(forward == -ql::updater::compare_precedence(*running, *version));
    check(ql::updater::compare_precedence(*version, *version) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_version(bytes);
    if (auto manifest = ql::engine::config::manifest_from_json(bytes)) {
        check_version(manifest->version);
    }
    return 0;
}
