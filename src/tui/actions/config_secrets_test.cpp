/*
 * Checks what happens between the start of the terminal and the arrival of its passwords. The
 * fixture gives each test a temporary configuration folder and a secret read that blocks on a
 * promise, so a test can type, open a form, save or connect first and release the passwords
 * afterwards. The tests then look at the configuration, the form, the stored file or the
 * connection.
 */
#include "tui/actions/config_secrets.hpp"
#include "tui/actions/connection_form.hpp"
#include "tui/state/connection_form.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tui/actions/connect.hpp"

namespace ql::tui {
namespace {

namespace cfg = engine::config;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets only the name, so a password seen later has come from the secret read or from the test
// itself.
cfg::ConnectionConfig connection(std::string name) {
    cfg::ConnectionConfig c;
    c.name = std::move(name);
    return c;
}

// A configuration folder of its own, and a secret read that answers when told to.
struct SecretsLater : ::testing::Test {
    fs::path dir;
    std::string previous_config_dir_;
    std::promise<void> release;
    // A shared future can be copied into the reading function, which then needs no reference to
    // the fixture. The promise can be fulfilled once, so each test releases it a single time.
    std::shared_future<void> released = release.get_future().share();
    AppState state = new_app_state({}, false, true, cfg::QueryTabsState{});

    void SetUp() override {
        // mkdtemp writes the folder's real name over the six X characters, so it needs a
        // modifiable string.
        std::string pattern = (fs::temp_directory_path() / "ql-tui-secrets-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // Copied into a string because the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        previous_config_dir_ = std::getenv("QUIETLIGHTHOUSE_CONFIG_DIR") ? std::getenv("QUIETLIGHTHOUSE_CONFIG_DIR") : "";
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir.c_str(), 1);
        state.config.connections = {connection("a"), connection("b")};
    }
    void TearDown() override {
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", previous_config_dir_.c_str(), 1);
        std::error_code ec;
        // This overload reports through ec instead of throwing, so a folder that cannot be removed
        // does not fail the test.
        fs::remove_all(dir, ec);
    }
    // Once released, the read either fails with the given error or gives each connection the
    // password "pw-" and its name, so "a" gets "pw-a".
    void start(std::optional<std::string> error = std::nullopt) {
        state.config_secrets = cfg::SecretsLoad::start(
            state.config, [released = released, error](cfg::AppConfig& config) -> std::expected<void, std::string> {
                released.wait();
                if (error) {
                    return std::unexpected(*error);
                }
                for (auto& c : config.connections) {
                    c.password = "pw-" + c.name;
                }
                return {};
            });
    }
};

TEST_F(SecretsLater, TheyJoinTheConfigurationOnceInAndWhatWasTypedStays) {
    start();
    // Nothing has been released yet, so this call must return at once and leave the configuration
    // alone.
    apply_config_secrets(state);
    EXPECT_EQ(state.config.connections[0].password, std::nullopt);
    state.config.connections[1].password = "typed meanwhile";
    release.set_value();
    (void)state.config_secrets->wait();
    apply_config_secrets(state);
    EXPECT_EQ(state.config_secrets, nullptr);
    EXPECT_EQ(state.config.connections[0].password, "pw-a");
    EXPECT_EQ(state.config.connections[1].password, "typed meanwhile");
}

// A connection form opened before the secrets came in gets the stored password when they
// arrive, so saving it does not clear it.
TEST_F(SecretsLater, AFormOpenedEarlyGetsThePasswordWhenTheyArrive) {
    start();
    open_edit_connection(state, 0);
    ASSERT_EQ(state.modal, TuiModal::EditConnection);
    EXPECT_EQ(state.connection_form.password, "");
    release.set_value();
    (void)state.config_secrets->wait();
    apply_config_secrets(state);
    EXPECT_EQ(state.connection_form.password, "pw-a");
}

// A save made before the secrets came in waits for them and keeps them.
TEST_F(SecretsLater, AnEarlySaveKeepsThePasswords) {
    start();
    // Saved from another thread because the save blocks until the passwords are in; on this thread
    // the release below would not be reached. The timeout after 30 ms shows that it is waiting.
    auto saved = std::async(std::launch::async, [&] { return save_state_config(state); });
    EXPECT_EQ(saved.wait_for(30ms), std::future_status::timeout);
    release.set_value();
    ASSERT_TRUE(saved.get());
    // Loads the configuration afresh, so the passwords are checked as stored and not as held in
    // memory.
    const auto reloaded = cfg::load_config();
    ASSERT_TRUE(reloaded) << reloaded.error();
    ASSERT_EQ(reloaded->connections.size(), 2U);
    EXPECT_EQ(reloaded->connections[0].password, "pw-a");
    EXPECT_EQ(reloaded->connections[1].password, "pw-b");
}

TEST_F(SecretsLater, AStoreThatFailsIsReportedAndNeverSavedOver) {
    start("keyring locked");
    release.set_value();
    (void)state.config_secrets->wait();
    apply_config_secrets(state);
    EXPECT_EQ(state.config_load_error, "keyring locked");
    EXPECT_EQ(state.status, "config.toml could not be read (keyring locked); it will not be saved over");
    // Once the load error is set, a save has to be refused, and the missing file shows that
    // nothing was written.
    EXPECT_FALSE(save_state_config(state));
    EXPECT_FALSE(fs::exists(dir / "config.toml"));
}

// A connect asked for meanwhile waits in its task, then connects with what came in.
TEST_F(SecretsLater, AConnectWaitsForThemInItsTask) {
    base::Runtime runtime(0, 4);
    state.runtime = &runtime;
    auto lite = connection("lite");
    lite.db_type = cfg::DbType::SQLite;
    lite.database = (dir / "db.sqlite").string();
    std::ofstream(lite.database).flush();  // SQLite opens an existing file only
    // Set before start, which hands this configuration to the secret read.
    state.config.connections = {lite};
    start();
    start_connect(state);
    std::this_thread::sleep_for(30ms);
    // The task is still waiting for the passwords, so there is no outcome to apply.
    EXPECT_FALSE(poll_connect(state));
    release.set_value();
    // Gives the task about two seconds or more. A failed attempt ends the loop too, and the check
    // below then prints the status text.
    for (int i = 0; i < 2000 && !poll_connect(state); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(state.connection.has_value()) << state.status;
    if (state.connection) {
        // Closed here, while the runtime still exists: it is a local of this test and goes away at
        // its end.
        engine::db::close_connection(std::move(*state.connection));
        state.connection.reset();
    }
}

}  // namespace
}  // namespace ql::tui
