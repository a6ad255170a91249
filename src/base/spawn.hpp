// Starting another program. Every child of this process starts through here, so that it
// gets its three standard streams and nothing else: a database session, a listener or a
// file this process holds never reaches a browser, a cloud tool or a relaunched copy.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ql::base {

// Where one standard stream of the child goes.
struct ChildStream {
    enum class Kind { NullDevice, Inherit, Fd };
    Kind kind = Kind::NullDevice;
    int fd = -1;  // for Kind::Fd: duplicated onto the stream

    static ChildStream null_device() { return {}; }
    static ChildStream inherit() { return {Kind::Inherit, -1}; }
    static ChildStream to(int fd) { return {Kind::Fd, fd}; }
};

struct SpawnRequest {
    std::vector<std::string> argv;        // argv[0] included; must not be empty
    std::optional<std::string> program;   // the file to run when it is not argv[0]
    bool search_path = true;              // look the program up in PATH (no shell either way)
    bool new_session = false;             // its own session: it outlives our window
    ChildStream in;
    ChildStream out;
    ChildStream err;
};

// Starts the child and gives its process id, or the errno of the failure. Descriptors 3 and
// above are closed in the child whatever their close-on-exec flag (client libraries open
// sockets without it).
[[nodiscard]] std::expected<pid_t, int> spawn_child(const SpawnRequest& request);

}  // namespace ql::base
