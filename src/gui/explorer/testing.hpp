// Test support for the explorer: an application over in-memory files, a spawner that
// keeps the jobs it is given without running them, and a file chooser that waits for the
// test to answer.
#pragma once

#include "gui/explorer/actions.hpp"
#include "gui/widgets/headless.hpp"

#include <memory>
#include <mutex>

namespace ql::gui::explorer::testing {

// Keeps what the application saves in public fields and gives copies back on load. A test can fill
// the fields before creating the application and read them afterwards; neither loading nor saving
// ever reports an error.
class MemoryStorage : public app::Storage {
public:
    std::expected<AppConfig, std::string> load_config() override { return config; }
    std::expected<void, std::string> save_config(const AppConfig& c) override {
        std::lock_guard lock(mutex);
        config = c;
        // Counts calls, so saving an unchanged configuration counts too.
        ++config_saves;
        return {};
    }
    std::expected<engine::config::QueryTabsState, std::string> load_consoles() override { return consoles; }
    std::expected<void, std::string> save_consoles(const engine::config::QueryTabsState& s) override {
        consoles = s;
        return {};
    }
    std::expected<engine::services::History, std::string> load_history() override { return history; }
    std::expected<void, std::string> save_history(const engine::services::History& h) override {
        history = h;
        return {};
    }
    std::mutex mutex;
    AppConfig config;
    engine::config::QueryTabsState consoles;
    engine::services::History history;
    std::size_t config_saves = 0;
};

// Stores jobs in the order they were spawned. A test that wants a job's effects calls the entry in
// bodies itself, with a stop token of its choice.
class RecordingSpawner : public worker::Spawner {
public:
    // Stays unfinished for good, even after abort() or after the test has run the body, so waiting
    // for it to finish would never end.
    struct Pending : worker::Task {
        void abort() override {}
        [[nodiscard]] bool finished() const override { return false; }
    };
    worker::TaskPtr spawn(std::function<void(std::stop_token)> body) override {
        bodies.push_back(std::move(body));
        return std::make_shared<Pending>();
    }
    std::vector<std::function<void(std::stop_token)>> bodies;
};

// Holds one request at a time; a second replaces the first and its callback. The test reads asked
// and answers through done, and waiting() stays true for as long as done holds a callback.
class FakeFileDialogs : public widgets::FileDialogs {
public:
    void request(widgets::FileRequest r, widgets::FileDone d) override {
        asked = std::move(r);
        done = std::move(d);
    }
    [[nodiscard]] bool waiting() const override { return static_cast<bool>(done); }
    void draw(widgets::Ui&) override {}
    widgets::FileRequest asked;
    widgets::FileDone done;
};

// Sets only the name and folder; a test fills in further fields, such as the database type, on the
// result.
inline ConnectionConfig connection(std::string name, std::optional<std::string> folder = std::nullopt) {
    ConnectionConfig c;
    c.name = std::move(name);
    c.folder = std::move(folder);
    return c;
}

// The application is declared after the storage, spawner and runtime it is given, so it is
// destroyed before them; keep that order.
struct ExplorerHarness {
    MemoryStorage storage;
    RecordingSpawner spawner;
    base::Runtime runtime{0, 4};
    std::unique_ptr<app::App> app;
    ExplorerState state;

    ExplorerHarness() { reload(); }
    // A new application over what the storage holds (as after a restart).
    void reload() {
        // Only the application is replaced: the explorer state and the recorded jobs carry over.
        app = std::make_unique<app::App>(storage, spawner, &runtime);
        // Saves made while the application is constructed are left out, so saves() counts from
        // here.
        storage.config_saves = 0;
    }
    void apply(ExplorerAction action, const ExplorerEnv& env = {}) {
        apply_explorer_action(*app, state, env, std::move(action));
    }
    [[nodiscard]] std::size_t saves() const { return storage.config_saves; }
};

}  // namespace ql::gui::explorer::testing
