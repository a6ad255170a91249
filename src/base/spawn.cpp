/*
 * Turns a request into a single posix_spawn or posix_spawnp call. The stream choices become file
 * actions and the session choice becomes a spawn attribute, both held in a scoped setup object.
 * Each step that fills them runs only while the earlier ones returned 0, so the first error code
 * is what the caller gets. The argument strings are copied because the C interface takes mutable
 * pointers, and the child receives this process's environment.
 */
#include "base/spawn.hpp"

#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;  // NOLINT: the process environment handed to the child

namespace ql::base {

namespace {

// Owns the spawn attributes and file actions for one call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    // A copy would make two destructors destroy the same attribute and action objects.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int add_stream(posix_spawn_file_actions_t& actions, const ChildStream& stream, int target) {
    switch (stream.kind) {
        case ChildStream::Kind::NullDevice:
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                    target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        case ChildStream::Kind::Fd:
            // The duplicate does not carry close-on-exec, so a pipe end opened with O_CLOEXEC
            // still reaches the child.
            return posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
        case ChildStream::Kind::Inherit:
            break;
    }
    return 0;
}

}  // namespace

std::expected<pid_t, int> spawn_child(const SpawnRequest& request) {
    if (request.argv.empty()) {
        return std::unexpected(EINVAL);
    }
    SpawnSetup setup;
    int rc = add_stream(setup.actions, request.in, STDIN_FILENO);
    if (rc == 0) {
        rc = add_stream(setup.actions, request.out, STDOUT_FILENO);
    }
    if (rc == 0) {
        rc = add_stream(setup.actions, request.err, STDERR_FILENO);
    }
    // After the streams are in place: the descriptors they came from go too.
    if (rc == 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    }
    if (rc == 0 && request.new_session) {
        rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID);
    }
    if (rc != 0) {
        return std::unexpected(rc);
    }
    std::vector<std::string> owned = request.argv;
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& arg : owned) {
        // These pointers reach into owned, which must stay alive and unmodified until the spawn
        // call returns.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string& program = request.program ? *request.program : owned.front();
    pid_t pid = 0;
    rc = request.search_path
             ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
             : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) {
        // posix_spawn returns its error code rather than setting errno, so rc is passed on
        // directly.
        return std::unexpected(rc);
    }
    return pid;
}

}  // namespace ql::base
