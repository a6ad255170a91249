// Secrets held in a map for the run, for desktops whose keyring cannot be used.
#include "engine/secrets/secrets.hpp"

namespace ql::engine::secrets {

std::expected<std::optional<std::string>, std::string> MemorySecretStore::get(std::string_view account) {
    // Held until the result has been copied out, so another thread cannot replace or erase the
    // string meanwhile.
    const std::lock_guard lock(mutex_);
    if (const auto found = values_.find(account); found != values_.end()) {
        return found->second;
    }
    // An absent account is a success without a value, not an error.
    return std::nullopt;
}

std::expected<void, std::string> MemorySecretStore::set(std::string_view account, std::string_view value) {
    const std::lock_guard lock(mutex_);
    // Both views are copied into owned strings, since the caller's buffers may not outlive the
    // call.
    values_.insert_or_assign(std::string(account), std::string(value));
    return {};
}

std::expected<void, std::string> MemorySecretStore::remove(std::string_view account) {
    const std::lock_guard lock(mutex_);
    // Removing an absent account changes nothing and succeeds.
    if (const auto found = values_.find(account); found != values_.end()) {
        values_.erase(found);
    }
    return {};
}

}  // namespace ql::engine::secrets
