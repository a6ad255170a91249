// The one-way channel from the sign-in code to whichever front end is running: a
// process-wide slot holding one notifier, and the prompts handed to it.
#pragma once

#include <functional>
#include <string>
#include <variant>

namespace ql::engine::db {

struct SignInStarted {
    std::string connection;
    std::string url;  // the authorize address, to open or copy
};
struct SignInFinished {
    std::string connection;
};
struct SignInNotice {
    std::string connection;
    std::string message;
};
using SignInPrompt = std::variant<SignInStarted, SignInFinished, SignInNotice>;

// Called on the sign-in's thread while the slot is read-locked: hand the prompt over and
// return at once.
using SignInNotifier = std::function<void(SignInPrompt)>;

// Hands the prompt to the installed notifier, or drops it when there is none.
void notify_sign_in(SignInPrompt prompt);
// Installs the front end's notifier, dropping the previous one.
void set_sign_in_notifier(SignInNotifier notifier);

}  // namespace ql::engine::db
