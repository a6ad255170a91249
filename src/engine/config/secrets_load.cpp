#include "engine/config/secrets_load.hpp"

#include <thread>
#include <utility>

namespace ql::engine::config {

std::shared_ptr<SecretsLoad> SecretsLoad::start(AppConfig config, Fill fill) {
    std::shared_ptr<SecretsLoad> load(new SecretsLoad());
    std::thread([load, config = std::move(config), fill = std::move(fill)]() mutable {
        std::expected<AppConfig, std::string> result;
        if (auto filled = fill(config); filled) {
            result = std::move(config);
        } else {
            result = std::unexpected(std::move(filled.error()));
        }
        load->finish(std::move(result));
    }).detach();
    return load;
}

void SecretsLoad::finish(std::expected<AppConfig, std::string> result) {
    std::function<void()> done;
    {
        const std::lock_guard lock(mutex_);
        result_ = std::move(result);
        done = done_;
    }
    // Waiters are let go only after `done` has run, so that whoever waits before tearing
    // down what `done` touches (a window's waker) never has it run afterwards.
    if (done) {
        done();
    }
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
    }
    ready_cv_.notify_all();
}

void SecretsLoad::on_done(std::function<void()> done) {
    {
        const std::lock_guard lock(mutex_);
        if (!result_) {
            done_ = std::move(done);
            return;
        }
    }
    if (done) {
        done();
    }
}

bool SecretsLoad::ready() const {
    const std::lock_guard lock(mutex_);
    return result_.has_value();
}

const std::expected<AppConfig, std::string>* SecretsLoad::wait(std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    if (!ready_cv_.wait(lock, stop, [this] { return finished_; })) {
        return nullptr;
    }
    // Written once and never again: the reference stays valid without the lock.
    return &*result_;
}

}  // namespace ql::engine::config
