// The secrets of a configuration read on a thread of their own: a front end shows the
// configuration from its file at once, and nothing drawn waits for the keyring.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/config/config.hpp"

namespace ql::engine::config {

class SecretsLoad {
public:
    // Given the configuration read from the file, puts its secrets in (blocking).
    using Fill = std::function<std::expected<void, std::string>(AppConfig&)>;

    // Starts reading the secrets of `config` with `fill` on a new thread.
    [[nodiscard]] static std::shared_ptr<SecretsLoad> start(AppConfig config, Fill fill);

    // Runs `done` once the secrets are in: at once (on this thread) when they already
    // are, else on the reading thread. Replaces an earlier one.
    void on_done(std::function<void()> done);
    [[nodiscard]] bool ready() const;
    // Waits for the secrets (and for `done` to have run): the configuration with them, or
    // the store's error. Null when `stop` is requested first.
    [[nodiscard]] const std::expected<AppConfig, std::string>* wait(std::stop_token stop = {}) const;

private:
    SecretsLoad() = default;
    void finish(std::expected<AppConfig, std::string> result);

    mutable std::mutex mutex_;
    mutable std::condition_variable_any ready_cv_;
    std::optional<std::expected<AppConfig, std::string>> result_;
    std::function<void()> done_;
    bool finished_ = false;  // the result is in and `done` has run
};

}  // namespace ql::engine::config
