/*
 * A save whose configuration lacks the secrets and a connect job both block on a SecretsLoad, then
 * merge what it read into their own copy. If that read failed, neither goes on: the save writes
 * nothing and reports `refused`, the job returns ConnectFailed.
 */
#include "gui/app/config_saving.hpp"

#include "base/log.hpp"
#include "gui/app/app.hpp"

#include <utility>

namespace ql::gui::app {

void save_config_apart(Storage& storage, ConfigSaving& saving, const ConfigSave& save, const std::string& refused) {
    std::expected<void, std::string> saved;
    if (!save.secrets_applied && saving.secrets) {
        const auto* loaded = saving.secrets->wait();
        if (!*loaded) {
            saved = std::unexpected(refused);
        } else {
            // `save` is const, so the secrets go into a copy and the caller's snapshot stays
            // without them.
            auto config = save.config;
            engine::config::merge_secrets(config, **loaded);
            saved = storage.save_config(config);
        }
    } else {
        saved = storage.save_config(save.config);
    }
    if (saved) {
        return;
    }
    base::log_error(APP_TARGET, "saving config: {}", saved.error());
    // Copied under the lock but called after its release, so a waker that locks `saving.mutex`
    // cannot deadlock.
    worker::Waker waker;
    {
        const std::lock_guard lock(saving.mutex);
        saving.error = saved.error();
        waker = saving.waker;
    }
    if (waker) {
        waker();
    }
}

worker::JobBody connect_after_secrets(std::shared_ptr<engine::config::SecretsLoad> secrets,
                                      engine::config::ConnectionConfig config, base::Runtime& runtime,
                                      worker::JobId job_id, worker::EventSender extra) {
    // `runtime` is captured by reference and must outlive the job. The body moves its captures
    // out, so it can connect only once.
    return [secrets = std::move(secrets), config = std::move(config), &runtime, job_id,
            extra = std::move(extra)](std::stop_token stop) mutable -> worker::WorkerEvent {
        const auto* loaded = secrets->wait(stop);
        // Null means the wait was stopped, so test it before dereferencing.
        if (loaded == nullptr) {
            return worker::ConnectFailed{config.name, "Connexion annulée", job_id};
        }
        if (!*loaded) {
            return worker::ConnectFailed{config.name, loaded->error(), job_id};
        }
        engine::config::merge_secrets(config, **loaded);
        return worker::job_connect_and_list(std::move(config), runtime, job_id, std::move(extra))(stop);
    };
}

}  // namespace ql::gui::app
