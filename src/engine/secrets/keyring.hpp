// The keyring side of the secret store: the entry layer (one keyring item per account
// name), the store that cuts values into numbered chunk entries over it, and the probe
// that picks the process-wide store.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/secrets/secrets.hpp"

namespace ql::engine::secrets {

// One keyring item per (service "quietLighthouse", account). Every call blocks.
class KeyringEntries {
public:
    virtual ~KeyringEntries() = default;
    // The entry's secret as UTF-8 text; nothing when there is no such entry.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> get_password(
        std::string_view account) = 0;
    // Creates the entry or replaces its secret.
    [[nodiscard]] virtual std::expected<void, std::string> set_password(std::string_view account,
                                                                        std::string_view value) = 0;
    // True when an entry was removed, false when there was none.
    [[nodiscard]] virtual std::expected<bool, std::string> delete_entry(std::string_view account) = 0;
    // Every entry of the service with its secret, in as few calls as the keyring allows;
    // nothing when these entries cannot be listed at once.
    [[nodiscard]] virtual std::expected<std::optional<std::map<std::string, std::string, std::less<>>>,
                                        std::string>
    all_passwords() {
        return std::nullopt;
    }
};

// The desktop keyring through libsecret (Secret Service over the D-Bus session bus).
// Also sends GLib's log records to debug.log (route_glib_log_records).
[[nodiscard]] std::unique_ptr<KeyringEntries> secret_service_entries();
// GLib's and libsecret's log records go to debug.log through the program's filter, never
// to standard error. Process-wide; calling it again changes nothing.
void route_glib_log_records();

struct ChunkHeader {
    std::size_t count;
    std::string_view chunk0;
};

// Splits a base entry value "<count>:<chunk 0>" at its first colon. Nothing when there is
// no colon or the count is not a decimal number of at least 1 (one leading "+" allowed).
[[nodiscard]] std::optional<ChunkHeader> parse_chunk_header(std::string_view base_value);

// Cuts a value into chunks of at most `chunk_size` bytes, each ending on a UTF-8
// character boundary. Always at least one chunk (the empty value gives one empty chunk).
[[nodiscard]] std::vector<std::string_view> split_chunks(std::string_view value, std::size_t chunk_size);

// The account name of chunk `index` (1 and up) of `account`.
[[nodiscard]] std::string chunk_account(std::string_view account, std::size_t index);

class KeyringSecretStore final : public SecretStore {
public:
    static constexpr std::size_t DEFAULT_CHUNK_SIZE = 2048;

    explicit KeyringSecretStore(std::unique_ptr<KeyringEntries> entries,
                                std::size_t chunk_size = DEFAULT_CHUNK_SIZE);

    [[nodiscard]] std::expected<std::optional<std::string>, std::string> get(
        std::string_view account) override;
    [[nodiscard]] std::expected<void, std::string> set(std::string_view account,
                                                       std::string_view value) override;
    [[nodiscard]] std::expected<void, std::string> remove(std::string_view account) override;
    [[nodiscard]] std::expected<void, std::string> read_all() override;

    [[nodiscard]] std::size_t chunk_size() const noexcept { return chunk_size_; }

private:
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> get_uncached(
        std::string_view account);
    [[nodiscard]] std::expected<void, std::string> remove_uncached(std::string_view account);
    // Whether the account is known to hold no secret (mutex_ held).
    [[nodiscard]] bool known_empty(std::string_view account) const;

    std::unique_ptr<KeyringEntries> entries_;
    std::size_t chunk_size_;
    // What this process last read or wrote per account, so that a save of unchanged
    // secrets makes no call at all. After read_all(), an account not here has no secret.
    std::mutex mutex_;
    std::map<std::string, std::optional<std::string>, std::less<>> known_;
    std::set<std::string, std::less<>> listed_;  // every entry read_all() saw
    bool known_all_ = false;
};

struct OwnedSecretStore {
    std::unique_ptr<SecretStore> store;
    bool persistent;
};

// Probes the keyring behind `entries` (writes then deletes "quietLighthouse:probe"): on
// success a KeyringSecretStore, persistent; otherwise logs the reason and gives an empty
// MemorySecretStore, not persistent.
[[nodiscard]] OwnedSecretStore init_secret_store(std::unique_ptr<KeyringEntries> entries);

}  // namespace ql::engine::secrets
