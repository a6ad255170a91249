// Asking the window for a frame from any thread: sets a flag and wakes the event loop.
#pragma once

#include <atomic>
#include <memory>

namespace ql::gui::platform {

class RepaintHandle {
public:
    RepaintHandle() : state_(std::make_shared<State>()) {}
    // Safe from any thread, also after the window has gone (then it does nothing).
    void request() const;
    // Read and cleared by the window's loop.
    [[nodiscard]] bool take() const { return state_->requested.exchange(false); }
    // The loop stops the wake-ups before the window system goes away.
    void close() const { state_->open.store(false); }

private:
    struct State {
        std::atomic<bool> requested{false};
        std::atomic<bool> open{true};
    };
    std::shared_ptr<State> state_;
};

}  // namespace ql::gui::platform
