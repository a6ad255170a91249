#include "engine/db/sign_in_notifier.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ql::engine::db {

namespace {
struct Slot {
    std::shared_mutex lock;
    SignInNotifier notifier;
};
Slot& slot() {
    // Process-wide by design: the front end installs it once, any sign-in reaches it.
    static Slot the_slot;
    return the_slot;
}
}  // namespace

void notify_sign_in(SignInPrompt prompt) {
    Slot& s = slot();
    std::shared_lock lock(s.lock);
    if (s.notifier) {
        s.notifier(std::move(prompt));
    }
}

void set_sign_in_notifier(SignInNotifier notifier) {
    Slot& s = slot();
    SignInNotifier old;
    {
        std::unique_lock lock(s.lock);
        old = std::exchange(s.notifier, std::move(notifier));
    }
}

}  // namespace ql::engine::db
