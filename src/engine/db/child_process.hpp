// Running a command-line tool (gcloud, az) as a child process: no shell, standard input
// from /dev/null, both outputs captured (bounded), a time limit, and a kill when the
// caller's stop token fires.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace ql::engine::db {

struct ChildRun {
    int spawn_error = 0;  // errno of a failed start (ENOENT: not found)
    bool timed_out = false;
    bool stopped = false;
    std::optional<int> exit_code;  // none when killed by a signal
    std::string out;
    std::string err;
};

// argv[0] is looked up on PATH. Each output keeps at most its first 4 MiB.
[[nodiscard]] ChildRun run_child(const std::vector<std::string>& argv, const std::stop_token& stop,
                                 std::chrono::milliseconds limit);

}  // namespace ql::engine::db
