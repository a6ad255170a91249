#include "updater/updater.hpp"

#include <fmt/format.h>

namespace ql::updater {

namespace {
constexpr std::string_view NOT_BUILT = "the self-update is not built yet";

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
}  // namespace

std::string pending_update_name(const PendingUpdate& update) {
    return std::visit(
        Overloaded{
            [](const pending_update::Relaunch&) { return std::string("Relaunch"); },
            [](const pending_update::RunMsi& u) { return fmt::format("RunMsi(\"{}\")", u.path.string()); },
            [](const pending_update::RunMsiThenRelaunch& u) {
                return fmt::format("RunMsiThenRelaunch(\"{}\")", u.path.string());
            },
        },
        update);
}

std::expected<std::optional<ReleaseInfo>, std::string> check_for_update() {
    return std::unexpected(std::string(NOT_BUILT));
}

std::expected<InstallOutcome, std::string> download_and_install(const ReleaseInfo& /*release*/) {
    return std::unexpected(std::string(NOT_BUILT));
}

std::expected<void, std::string> apply_pending_update(const PendingUpdate& /*update*/) {
    return std::unexpected(std::string(NOT_BUILT));
}

void remove_stale_staging_dirs() {}

}  // namespace ql::updater
