// The program's store of text secrets by account name: the desktop keyring (Secret
// Service, long values cut into numbered chunk entries) or, when the keyring cannot be
// used, a store in memory for the run. Every call may block: never call it on a window
// thread; put it on the runtime.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ql::engine::secrets {

inline constexpr std::string_view KEYRING_SERVICE = "quietLighthouse";
inline constexpr std::string_view LOG_TARGET = "quietLighthouse::engine::secrets";

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Nothing when no secret is stored under the account.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> get(
        std::string_view account) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set(std::string_view account,
                                                               std::string_view value) = 0;
    // Removing what is not there succeeds. (`delete` is a C++ keyword.)
    [[nodiscard]] virtual std::expected<void, std::string> remove(std::string_view account) = 0;
    // Reads every secret of the program at once where the store can, so that the gets of
    // a whole configuration that follow make no call of their own.
    [[nodiscard]] virtual std::expected<void, std::string> read_all() { return {}; }
};

// Secrets kept in memory until the process ends; used when the keyring is unusable.
class MemorySecretStore final : public SecretStore {
public:
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> get(
        std::string_view account) override;
    [[nodiscard]] std::expected<void, std::string> set(std::string_view account,
                                                       std::string_view value) override;
    [[nodiscard]] std::expected<void, std::string> remove(std::string_view account) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
};

struct SecretStoreRef {
    SecretStore& store;
    bool persistent;  // true: the desktop keyring; false: memory for this run only
};

// The process-wide store, created on first call by probing the keyring. Safe from any
// thread; concurrent first callers wait for the one probe.
[[nodiscard]] SecretStoreRef secret_store();

}  // namespace ql::engine::secrets
