// Small records of the window application: the status line's kind, a running progress
// entry, and the writer that saves a file off the window thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ql::gui::app {

enum class StatusKind : std::uint8_t { Info, Success, Error };

struct ProgressEntry {
    std::uint64_t job = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string label;

    bool operator==(const ProgressEntry&) const = default;
};

// Writes the newest payload on a thread of its own; posts during a write coalesce into
// one more write, so a burst costs at most one write in flight and one pending.
template <typename Payload>
class BackgroundWriter {
public:
    using Save = std::function<void(const Payload&)>;

    explicit BackgroundWriter(Save save) : shared_(std::make_shared<Shared>()), save_(std::make_shared<Save>(std::move(save))) {}

    void post(Payload payload) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->pending = std::move(payload);
            if (shared_->busy) {
                return;
            }
            shared_->busy = true;
        }
        std::thread([shared = shared_, save = save_] { loop(*shared, *save); }).detach();
    }

    // Returns once no write runs and nothing is pending.
    void wait_idle() {
        std::unique_lock lock(shared_->mutex);
        shared_->idle.wait(lock, [&] { return !shared_->busy; });
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable idle;
        std::optional<Payload> pending;
        bool busy = false;
    };

    static void loop(Shared& shared, const Save& save) {
        for (;;) {
            std::optional<Payload> payload;
            {
                std::lock_guard lock(shared.mutex);
                payload.swap(shared.pending);
                if (!payload) {
                    shared.busy = false;
                    shared.idle.notify_all();
                    return;
                }
            }
            save(*payload);
        }
    }

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Save> save_;
};

}  // namespace ql::gui::app
