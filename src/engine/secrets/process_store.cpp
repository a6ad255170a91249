// The process-wide secret store: chosen once, on first use, by probing the keyring.
#include "base/log.hpp"
#include "engine/secrets/keyring.hpp"

namespace ql::engine::secrets {

OwnedSecretStore init_secret_store(std::unique_ptr<KeyringEntries> entries) {
    auto keyring =
        std::make_unique<KeyringSecretStore>(std::move(entries), KeyringSecretStore::DEFAULT_CHUNK_SIZE);
    constexpr std::string_view probe_account = "quietLighthouse:probe";
    auto probed = keyring->set(probe_account, "probe");
    if (probed) {
        probed = keyring->remove(probe_account);
    }
    if (probed) {
        return {std::move(keyring), true};
    }
    ql::base::log_warn(LOG_TARGET, "OS credential store unusable, secrets kept for this session: {}",
                       probed.error());
    return {std::make_unique<MemorySecretStore>(), false};
}

SecretStoreRef secret_store() {
    // One of the program's two singletons: the choice holds for the whole run, and a
    // function-local static gives the once-only, thread-safe creation it needs.
    static const OwnedSecretStore process_store = init_secret_store(secret_service_entries());
    return {*process_store.store, process_store.persistent};
}

}  // namespace ql::engine::secrets
