// The real program in tmux on a private server, for the terminal scenarios: a session
// with its own configuration folder, keys and raw bytes sent in, and the screen read back.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "server_env.hpp"
#include "support.hpp"

namespace ql::tui::tmux {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    ::pclose(pipe);
    return out;
}

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

class TmuxSession {
public:
    TmuxSession(int width, int height, const std::string& args = "tui -na", const std::string& queries = "",
                const std::optional<std::string>& config = std::nullopt, const std::string& env = "") {
        static int counter = 0;
        socket_ = "ql-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        config_ = fs::temp_directory_path() / socket_;
        fs::create_directories(config_);
        std::ofstream(config_ / "config.toml")
            << config.value_or("[[connections]]\nname = \"alpha\"\ndb_type = \"Postgres\"\ndatabase = \"postgres\"\n\n"
               "[[connections]]\nname = \"beta\"\ndb_type = \"SQLite\"\ndatabase = \"/tmp/none.db\"\n"
               "folder = \"team\"\n");
        if (!queries.empty()) {
            std::ofstream(config_ / "queries.toml") << queries;
        }
        // The shell stays after the program, so the pane's modes can be read afterwards.
        const std::string inner = "env TERM=xterm-256color QUIETLIGHTHOUSE_CONFIG_DIR=" + config_.string() + " " +
                                  env + " " + QL_BINARY + " " + args + "; echo EXIT=$?; sleep 120";
        run(tmux() + " -f /dev/null new-session -d -s ql -x " + std::to_string(width) + " -y " +
            std::to_string(height) + " " + quote(inner) + " \\; set -g extended-keys on 2>&1");
    }
    ~TmuxSession() {
        run(tmux() + " kill-server 2>/dev/null");
        // The program may still be saving into the folder as it goes: never throw here.
        std::error_code ec;
        fs::remove_all(config_, ec);
    }
    // Quits the program and waits for its end, so nothing writes into the folder afterwards.
    // Ctrl+Q quits from the main screen; a dialog still open takes it for itself.
    void quit() {
        keys("C-q");
        EXPECT_TRUE(wait_text("EXIT=")) << "the program did not quit\n" << capture();
    }
    // Closes the dialog whose title is `title` with Esc and waits until it has gone: a key
    // sent right after a lone Esc would be read with it as one Alt key.
    bool close_dialog(const std::string& title) {
        keys("Escape");
        return wait_for([&](const std::string& screen) { return screen.find(title) == std::string::npos; });
    }
    // The server's socket lives in the session's own folder, so nothing is left behind.
    [[nodiscard]] std::string tmux() const { return "tmux -S " + (config_ / "tmux.sock").string(); }
    std::string capture(bool escapes = false) {
        return run(tmux() + " capture-pane -p" + (escapes ? " -e" : "") + " -t ql");
    }
    std::string flags() {
        auto f = run(tmux() + " display -p -t ql '#{alternate_on} #{mouse_sgr_flag} #{mouse_any_flag} #{cursor_flag}'");
        if (!f.empty() && f.back() == '\n') {
            f.pop_back();
        }
        return f;
    }
    void keys(const std::string& k) { run(tmux() + " send-keys -t ql " + k); }
    // Raw bytes, as a terminal would send them.
    void bytes(const std::string& raw) {
        std::string hex;
        char b[4];
        for (const unsigned char c : raw) {
            std::snprintf(b, sizeof b, "%02x", c);
            hex += std::string(" ") + b;
        }
        run(tmux() + " send-keys -t ql -H" + hex);
    }
    // The limit only bounds a failure: a loaded machine can take many seconds to start the
    // program or to draw, and each wait ends as soon as the screen shows what it waits for.
    bool wait_for(const std::function<bool(const std::string&)>& ok, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (ok(capture())) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool wait_text(const std::string& text) {
        return wait_for([&](const std::string& screen) { return screen.find(text) != std::string::npos; });
    }
    // After Enter on connection `name`: connected, and the tables panel's listing done (its
    // status starts with `listed`). Keys that come while the listing runs are dropped.
    bool wait_connected(const std::string& name, const std::string& listed = "Loaded ") {
        return wait_for([&](const std::string& screen) {
            return screen.find("Connected: " + name) != std::string::npos && screen.find(listed) != std::string::npos;
        });
    }
    // The program itself: the child of the pane's shell.
    std::string program_pid() {
        auto shell = run(tmux() + " display -p -t ql '#{pane_pid}'");
        auto pid = run("pgrep -P " + shell);
        return pid.substr(0, pid.find('\n'));
    }
    // Replaces the console's text by `sql` (clicking the editor at column `x` first) and runs it.
    void run_in_console(const std::string& sql, int x = 100) {
        const std::string col = std::to_string(x);
        bytes("\x1b[<0;" + col + ";6M\x1b[<0;" + col + ";6m");
        keys("C-a");
        keys("-l " + quote(sql));
        keys("F5");
    }
    // The tables panel has the keys and no work runs: keys sent while work runs act on
    // nothing, so each step waits for this before its key.
    bool tables_ready() {
        return wait_for([](const std::string& screen) {
            return screen.find("Space Expand") != std::string::npos && screen.find("Cancel query") == std::string::npos &&
                   screen.find("Quitter à la fin") == std::string::npos;
        });
    }
    // With the tables panel focused: filters it by `table`, unfolds the first schema that
    // matches and selects its first table.
    void select_table(const std::string& table) {
        const auto shown = [&](const std::string& screen) {
            std::size_t n = 0;
            for (auto at = screen.find(table); at != std::string::npos; at = screen.find(table, at + table.size())) ++n;
            return n;
        };
        keys("/");
        keys("-l " + table);
        keys("Enter");
        EXPECT_TRUE(tables_ready()) << capture();
        const std::size_t before = shown(capture());
        keys("Enter");  // unfolds the schema: the table's row shows
        EXPECT_TRUE(wait_for([&](const std::string& screen) { return shown(screen) > before; })) << capture();
        EXPECT_TRUE(tables_ready()) << capture();
        keys("Down");
    }
    [[nodiscard]] fs::path config_dir() const { return config_; }
    [[nodiscard]] std::string config_file() const {
        std::ifstream in(config_ / "config.toml");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void save(const std::string& name) {
        std::ofstream(std::string(QL_CAPTURE_DIR) + "/" + name + ".txt") << capture();
        std::ofstream(std::string(QL_CAPTURE_DIR) + "/" + name + ".ans") << capture(true);
    }

private:
    std::string socket_;
    fs::path config_;
};

inline constexpr const char* kRunning = "1 1 1 0";  // alternate screen, SGR mouse, all motion, cursor hidden
inline constexpr const char* kRestored = "0 0 0 1";

inline bool has_tmux() { return !run("command -v tmux").empty(); }

inline std::string connection_toml(const std::string& name, const std::string& type, const std::string& url,
                            const std::string& database, const std::string& extra = "") {
    auto parts = ql::test::split_url(url);
    EXPECT_TRUE(parts) << parts.error();
    return "[[connections]]\nname = \"" + name + "\"\ndb_type = \"" + type + "\"\nhost = \"" + parts->host +
           "\"\nport = " + std::to_string(parts->port) + "\nusername = \"" + parts->user + "\"\npassword = \"" +
           parts->password + "\"\ndatabase = \"" + database + "\"\n" + extra;
}

}  // namespace ql::tui::tmux
