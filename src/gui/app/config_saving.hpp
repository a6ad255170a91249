// The configuration's secrets off the window thread: where they are kept apart (the
// keyring), the window shows the file at once, reads the secrets on a thread of their
// own, saves on a writer thread, and a connection needing its secret before they are in
// waits for them in its connect job.
#pragma once

#include "engine/config/config.hpp"
#include "engine/config/secrets_load.hpp"
#include "gui/worker/worker.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ql::gui::app {

class Storage;

struct ConfigSave {
    engine::config::AppConfig config;
    // False when taken before the secrets read at start were put into the window's
    // configuration: the save then adds them, so that it cannot remove them.
    bool secrets_applied = true;
};

// What the window and its writer thread share.
struct ConfigSaving {
    std::shared_ptr<engine::config::SecretsLoad> secrets;  // null: secrets come with the file
    std::mutex mutex;
    std::optional<std::string> error;  // the last failed save, for the status line
    worker::Waker waker;
};

// Writes the configuration (blocking); a failure is logged, kept in `saving.error` and
// the window woken. `refused` is the error when the secrets could not be read at start.
void save_config_apart(Storage& storage, ConfigSaving& saving, const ConfigSave& save, const std::string& refused);

// The connect job of a connection whose secrets are still being read: waits for them,
// then connects with them.
[[nodiscard]] worker::JobBody connect_after_secrets(std::shared_ptr<engine::config::SecretsLoad> secrets,
                                                    engine::config::ConnectionConfig config, base::Runtime& runtime,
                                                    worker::JobId job_id, worker::EventSender extra);

}  // namespace ql::gui::app
