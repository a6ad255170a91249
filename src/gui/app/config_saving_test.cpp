/*
 * Tests an App whose passwords are read apart from the configuration file, on another thread. A
 * fake storage holds load_secrets on a shared future until the test sets its promise, so a test
 * picks what happens before and what happens after the passwords come in. Results reach the
 * application through drain_events, so the tests call it in a loop until the state they expect
 * shows. Saves can be made off the test thread, so they are recorded under a mutex and read
 * without it only once the App has been destroyed.
 */
#include "gui/app/app.hpp"
#include "gui/app/config_saving.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/runtime.hpp"

namespace ql::gui::app {
namespace {

using namespace std::chrono_literals;

// A configuration whose passwords live in a store that blocks until the test lets it
// answer, as the keyring can; saves are recorded and can be made to fail.
class KeyringStorage : public Storage {
public:
    // The future is taken from the promise in release, so release must stay declared before
    // released. It is shared because more than one thread can wait on it: in the last test both
    // the App and a load started by hand do.
    KeyringStorage() : released(release.get_future().share()) {}

    std::expected<AppConfig, std::string> load_config() override {
        // A call here fails the test but still returns a configuration, so the rest of the test
        // can run on.
        ADD_FAILURE() << "the whole load blocks on the store";
        return file;
    }
    bool secrets_apart() const override { return true; }
    std::expected<AppConfig, std::string> load_config_file() override { return file; }
    // Blocks until the promise is set, then fails with secrets_error or fills passwords in by
    // connection name. A connection without an entry keeps what it had, while one with an entry is
    // overwritten. A password typed in the meantime therefore survives only if the application
    // merges this result with care, which the first test checks.
    std::expected<void, std::string> load_secrets(AppConfig& config) override {
        released.wait();
        if (secrets_error) {
            return std::unexpected(*secrets_error);
        }
        for (auto& connection : config.connections) {
            if (auto found = passwords.find(connection.name); found != passwords.end()) {
                connection.password = found->second;
            }
        }
        return {};
    }
    std::expected<void, std::string> save_config(const AppConfig& config) override {
        std::lock_guard lock(mutex);
        // Recorded before the error is looked at, so saved counts attempts, refused ones included.
        // An empty list means that no save was even tried.
        saved.push_back(config);
        if (save_error) {
            return std::unexpected(*save_error);
        }
        return {};
    }
    std::expected<QueryTabsState, std::string> load_consoles() override { return QueryTabsState{}; }
    std::expected<void, std::string> save_consoles(const QueryTabsState&) override { return {}; }
    std::expected<History, std::string> load_history() override { return History{}; }
    std::expected<void, std::string> save_history(const History&) override { return {}; }

    std::promise<void> release;
    std::shared_future<void> released;
    AppConfig file;
    std::map<std::string, std::string> passwords;
    std::optional<std::string> secrets_error;
    std::optional<std::string> save_error;
    std::mutex mutex;
    std::vector<AppConfig> saved;
};

// Runs each job on a thread of its own. Destroying a jthread requests a stop and then joins it, so
// letting go of the last pointer to a task waits for its body to return.
class ThreadSpawner : public worker::Spawner {
public:
    struct Running : worker::Task {
        std::jthread thread;
        std::atomic<bool> done{false};
        // This only asks: the body has to look at its token, and finished turns true after the
        // body has returned.
        void abort() override { thread.request_stop(); }
        [[nodiscard]] bool finished() const override { return done; }
    };
    worker::TaskPtr spawn(std::function<void(std::stop_token)> body) override {
        auto task = std::make_shared<Running>();
        task->thread = std::jthread([body = std::move(body), t = task.get()](std::stop_token stop) {
            body(stop);
            t->done = true;
        });
        return task;
    }
};

engine::config::ConnectionConfig connection(std::string name) {
    engine::config::ConnectionConfig c;
    c.name = std::move(name);
    return c;
}

// The App made by a test is a local of the test body, so it is destroyed before the storage and
// the spawner it was given.
struct SecretsApart : ::testing::Test {
    KeyringStorage storage;
    ThreadSpawner spawner;

    SecretsApart() {
        storage.file.connections = {connection("a"), connection("b")};
        storage.passwords = {{"a", "pw-a"}, {"b", "pw-b"}};
    }
    std::unique_ptr<App> make(base::Runtime* runtime = nullptr) {
        return std::make_unique<App>(storage, spawner, runtime);
    }
    // Drains until `done` holds (the secrets come in on another thread).
    static void drain_until(App& app, const std::function<bool()>& done) {
        // Gives up after 2000 rounds of at least 1 ms, about two seconds, and does so without
        // failing. Callers must check the condition again afterwards.
        for (int i = 0; i < 2000 && !done(); ++i) {
            app.drain_events();
            std::this_thread::sleep_for(1ms);
        }
    }
};

// The window is built and saves while the store still blocks; the secrets join the
// configuration when they come in, and the early save keeps them instead of dropping them.
TEST_F(SecretsApart, NothingWaitsForTheStoreAndAnEarlySaveKeepsThePasswords) {
    auto app = make();
    ASSERT_EQ(app->config.connections.size(), 2U);
    EXPECT_EQ(app->config.connections[0].password, std::nullopt);
    // Stands for an edit made by the user before the stored "pw-b" arrives; the typed value has to
    // win.
    app->config.connections[1].password = "typed meanwhile";
    app->cycle_theme();  // posted: returns at once although the store blocks
    app->drain_events();
    EXPECT_EQ(app->config.connections[0].password, std::nullopt);
    {
        // The save asked for by cycle_theme must not have reached the storage yet: written now, it
        // would carry no password for "a".
        std::lock_guard lock(storage.mutex);
        EXPECT_TRUE(storage.saved.empty());
    }

    storage.release.set_value();
    drain_until(*app, [&] { return app->config.connections[0].password.has_value(); });
    EXPECT_EQ(app->config.connections[0].password, "pw-a");
    EXPECT_EQ(app->config.connections[1].password, "typed meanwhile");
    EXPECT_EQ(app->status_text, "Prêt");

    app->persist_on_close();
    app.reset();
    // One save comes from cycle_theme and one from persist_on_close. The App is already gone, so
    // nothing can add to the list while it is read.
    ASSERT_EQ(storage.saved.size(), 2U);
    for (const auto& saved : storage.saved) {
        EXPECT_EQ(saved.connections[0].password, "pw-a");
        EXPECT_EQ(saved.connections[1].password, "typed meanwhile");
    }
    EXPECT_EQ(storage.saved[0].theme, "dark");
}

// A connection form opened before the passwords came in gets the stored one when they
// arrive, so saving it does not clear the password.
TEST_F(SecretsApart, AFormOpenedEarlyGetsThePasswordWhenItArrives) {
    auto app = make();
    app->open_connection_form(std::string("a"));
    ASSERT_TRUE(app->modal && std::holds_alternative<ConnectionForm>(*app->modal));
    EXPECT_EQ(std::get<ConnectionForm>(*app->modal).password, "");
    storage.release.set_value();
    drain_until(*app, [&] { return app->config.connections[0].password.has_value(); });
    EXPECT_EQ(std::get<ConnectionForm>(*app->modal).password, "pw-a");
}

// Secrets that cannot be read are reported and nothing is saved over them.
TEST_F(SecretsApart, AStoreThatFailsAtStartIsReportedAndNeverSavedOver) {
    // Set before the App is made, so that the thread reading the secrets cannot race with this
    // write.
    storage.secrets_error = "keyring locked";
    auto app = make();
    app->cycle_theme();  // before the failure is known
    storage.release.set_value();
    drain_until(*app, [&] { return app->config_load_failed; });
    ASSERT_TRUE(app->config_load_failed);
    drain_until(*app, [&] { return app->status_text.starts_with("Impossible d'enregistrer"); });
    EXPECT_EQ(app->status_text.rfind("Impossible d'enregistrer la configuration : config.toml n'a pas pu", 0), 0U)
        << app->status_text;
    EXPECT_EQ(app->status_kind, StatusKind::Error);
    // The first change was made before the failure was known, this one after it. Both must be
    // refused with the same message.
    app->cycle_theme();
    EXPECT_EQ(app->status_text.rfind("Impossible d'enregistrer la configuration : config.toml n'a pas pu", 0), 0U);
    app->persist_on_close();
    app.reset();
    EXPECT_TRUE(storage.saved.empty());
}

TEST_F(SecretsApart, AFailedSaveOnTheWriterThreadReachesTheStatusLine) {
    storage.save_error = "disk full";
    // Released before the App exists, so the secrets do not block and only the save can fail.
    storage.release.set_value();
    auto app = make();
    // Atomic because the waker may be called from another thread. The test asks for at least one
    // call, as the exact number is not fixed.
    std::atomic<int> wakes{0};
    app->set_waker([&] { ++wakes; });
    app->cycle_theme();
    drain_until(*app, [&] { return app->status_kind == StatusKind::Error; });
    EXPECT_EQ(app->status_text, "Impossible d'enregistrer la configuration : disk full");
    EXPECT_GE(wakes.load(), 1);
}

// A connect asked for before the secrets are in waits for them in its job, then connects;
// stopped or failed reads end the job with an error instead.
TEST_F(SecretsApart, AConnectWaitsForTheSecretsInItsJob) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("ql-secrets-apart-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    base::Runtime runtime(1, 2);
    auto sqlite = connection("lite");
    sqlite.db_type = engine::config::DbType::SQLite;
    sqlite.database = (dir / "db.sqlite").string();
    std::ofstream(sqlite.database).flush();  // SQLite opens an existing file only

    base::Channel<worker::WorkerEvent> events;
    auto blocked = engine::config::SecretsLoad::start(engine::config::AppConfig{},
                                                      [&](AppConfig&) -> std::expected<void, std::string> {
                                                          storage.released.wait();
                                                          return {};
                                                      });
    auto body = connect_after_secrets(blocked, sqlite, runtime, 1, events.sender());
    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return body(stop.get_token()); });
    // A timeout after 50 ms shows that the body is still blocked. Since the promise is not set
    // until later, the stop request alone must end it.
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);  // waits for the store
    stop.request_stop();
    auto event = stopped.get();
    ASSERT_TRUE(std::holds_alternative<worker::ConnectFailed>(event));
    EXPECT_EQ(std::get<worker::ConnectFailed>(event).error, "Connexion annulée");

    auto failing = engine::config::SecretsLoad::start(
        engine::config::AppConfig{},
        [](AppConfig&) -> std::expected<void, std::string> { return std::unexpected(std::string("keyring locked")); });
    event = connect_after_secrets(failing, sqlite, runtime, 2, events.sender())(std::stop_token{});
    ASSERT_TRUE(std::holds_alternative<worker::ConnectFailed>(event));
    EXPECT_EQ(std::get<worker::ConnectFailed>(event).error, "keyring locked");

    storage.file.connections.push_back(sqlite);
    auto app = make(&runtime);
    app->connect("lite");
    // Leaves time for a connect that did not wait to finish, so that the check below would notice
    // it.
    std::this_thread::sleep_for(20ms);
    app->drain_events();
    EXPECT_TRUE(app->connecting.contains("lite"));  // still waiting for the store
    storage.release.set_value();
    drain_until(*app, [&] { return app->connections.contains("lite"); });
    EXPECT_TRUE(app->connections.contains("lite"));
    (void)blocked->wait();
    // The application goes before the directory, since it holds the connection to the database
    // file in there.
    app.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ql::gui::app
