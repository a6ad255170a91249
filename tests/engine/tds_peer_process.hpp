// A scripted TDS peer (tests/peers/tds_peer.py) run as a child process for one test: it
// answers the queries of a JSON scenario on a free loopback port and logs what it received.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ql::test {

class TdsPeerProcess {
public:
    // A whole scenario (server, login, queries) as the peer reads it.
    struct Scenario {
        nlohmann::json whole;
    };

    // `queries` is the scenario's query list; the peer accepts user "tester" with password
    // "Pw-mssql-1".
    explicit TdsPeerProcess(const nlohmann::json& queries)
        : TdsPeerProcess(Scenario{nlohmann::json{
              {"server", {{"name", "quietpeer"}, {"version", "16.0.1000"}, {"database", "master"}}},
              {"login", {{"user", "tester"}, {"password", "Pw-mssql-1"}}},
              {"queries", queries}}}) {}

    // `extra` goes to the peer's command line (e.g. --cert/--key, --encrypt).
    explicit TdsPeerProcess(const Scenario& scenario, const std::vector<std::string>& extra = {}) {
        namespace fs = std::filesystem;
        dir_ = fs::temp_directory_path() /
               ("ql-tdspeer-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "scenario.json") << scenario.whole.dump();
        std::vector<std::string> args{
            "python3",       std::string(QL_SOURCE_DIR) + "/tests/peers/tds_peer.py",
            "--scenario",    (dir_ / "scenario.json").string(),
            "--port-file",   (dir_ / "port").string(),
            "--log",         (dir_ / "log.jsonl").string(),
            "--max-seconds", "120"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 200 && pid_ > 0 && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const std::string text = read_file(dir_ / "port");
            if (!text.empty() && text.back() == '\n') {
                port_ = static_cast<std::uint16_t>(std::stoi(text));
            }
        }
    }
    ~TdsPeerProcess() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TdsPeerProcess(const TdsPeerProcess&) = delete;
    TdsPeerProcess& operator=(const TdsPeerProcess&) = delete;

    // Stops the peer now (a server going away under a client); the log stays readable.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

    // The log records of one kind ("login", "batch", "rpc", …), in arrival order.
    [[nodiscard]] std::vector<nlohmann::json> records(const std::string& kind) const {
        std::vector<nlohmann::json> out;
        for (auto& record : all_records()) {
            if (record.value("kind", "") == kind) {
                out.push_back(std::move(record));
            }
        }
        return out;
    }
    // The batches and sp_executesql statements, in arrival order: "batch: …" or "rpc: …".
    [[nodiscard]] std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& record : all_records()) {
            const std::string kind = record.value("kind", "");
            if (kind == "batch") {
                out.push_back("batch: " + record["text"].get<std::string>());
            } else if (kind == "rpc") {
                out.push_back("rpc: " + record["params"][0]["value"].get<std::string>());
            }
        }
        return out;
    }

private:
    [[nodiscard]] static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    [[nodiscard]] std::vector<nlohmann::json> all_records() const {
        std::vector<nlohmann::json> out;
        std::istringstream lines(read_file(dir_ / "log.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_discarded()) {
                out.push_back(std::move(record));
            }
        }
        return out;
    }

    static inline int counter_ = 0;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// A scenario entry: the batch `match` fails as SQL Server fails one that names column `bad`,
// which does not exist (error 207 on the batch's first line).
inline nlohmann::json invalid_column_batch(const std::string& match) {
    return nlohmann::json{{"kind", "batch"},
                          {"match", match},
                          {"reply",
                           {{{"token", "ERROR"}, {"number", 207}, {"state", 1}, {"class", 16},
                             {"message", "Invalid column name 'bad'."}, {"server", "quietpeer"}, {"procedure", ""},
                             {"line", 1}},
                            {{"token", "DONE"}, {"status", {"error"}}, {"curcmd", 193}}}}};
}

}  // namespace ql::test
