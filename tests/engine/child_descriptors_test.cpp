// A child started while a MariaDB session is open (the cloud tools, the browser) gets its
// three standard streams and nothing else: Connector/C opens its socket without
// close-on-exec, and a child holding it would hold a live, signed-in session.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "../peers/cloud_peer.hpp"
#include "base/runtime.hpp"
#include "engine/db/child_process.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/entra_interactive.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::engine::db {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The shell lists its own descriptors through a separate ls, one "<fd> -> <target>" a line.
const std::string LIST_FDS = "ls -l /proc/$$/fd/";

std::vector<std::string> sockets_in(const std::string& listing) {
    std::vector<std::string> found;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("-> socket:") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// Sockets this process holds that a plain exec would hand on.
int inheritable_sockets() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec).string();
        const int fd = std::atoi(entry.path().filename().c_str());
        if (!ec && target.starts_with("socket:") && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            ++count;
        }
    }
    return count;
}

TEST(ChildDescriptors, ChildrenNeverHoldAnOpenMariaDbSession) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MYSQL_URL");
    auto parts = test::split_url(url);
    ASSERT_TRUE(parts) << parts.error();
    config::ConnectionConfig config;
    config.name = "children";
    config.db_type = config::DbType::MySQL;
    config.host = parts->host;
    config.port = static_cast<std::uint16_t>(parts->port);
    config.username = parts->user;
    config.password = parts->password;
    config.database = parts->path;
    base::Runtime runtime{0, 4};
    auto session = connect(std::nullopt, config, {}, runtime);
    ASSERT_TRUE(session) << session.error().text;
    ASSERT_TRUE(execute_query(std::nullopt, *session, "SELECT 1", {}));
    // What a child would get without the closing: the session's socket is open to exec.
    RecordProperty("inheritable_sockets", inheritable_sockets());

    // The cloud tools' road (az, gcloud).
    const ChildRun tool = run_child({"/bin/sh", "-c", LIST_FDS + "; true"}, {}, 30s);
    ASSERT_EQ(tool.spawn_error, 0);
    EXPECT_NE(tool.out.find(" 1 -> pipe:"), std::string::npos) << tool.out;
    EXPECT_EQ(sockets_in(tool.out), std::vector<std::string>{}) << tool.out;

    // The browser of the sign-in (xdg-open, detached).
    const fs::path dir = test::fresh_dir("children");
    const fs::path listing = dir / "listing";
    test::write_stub(dir, "xdg-open",
                     LIST_FDS + " > '" + listing.string() + ".tmp'; mv '" + listing.string() + ".tmp' '" +
                         listing.string() + "'\n");
    {
        const test::PathGuard path(dir);
        open_browser("https://login.example/");
        for (int i = 0; i < 600 && !fs::exists(listing); ++i) {
            std::this_thread::sleep_for(50ms);
        }
    }
    std::ifstream in(listing);
    std::stringstream browser;
    browser << in.rdbuf();
    EXPECT_NE(browser.str().find(" 0 -> /dev/null"), std::string::npos) << browser.str();
    EXPECT_EQ(sockets_in(browser.str()), std::vector<std::string>{}) << browser.str();

    close_connection(std::move(*session));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ql::engine::db
