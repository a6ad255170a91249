#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/config/config.hpp"
#include "engine/services/query_tabs.hpp"
#include "tui/state/app_state.hpp"
#include "tui/tui.hpp"

namespace ql::tui {
namespace {

namespace fs = std::filesystem;

// A configuration folder of the test's own.
class ConfigFolder {
    std::string previous_config_dir_;

public:
    ConfigFolder() {
        dir_ = fs::temp_directory_path() / ("ql-tui-state-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_);
        previous_config_dir_ = std::getenv("QUIETLIGHTHOUSE_CONFIG_DIR") ? std::getenv("QUIETLIGHTHOUSE_CONFIG_DIR") : "";
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir_.c_str(), 1);
    }
    ~ConfigFolder() {
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", previous_config_dir_.c_str(), 1);
        fs::remove_all(dir_);
    }
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
    [[nodiscard]] std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    fs::path dir_;
    static inline int counter_ = 0;
};

TEST(NewAppState, FreshFolderGivesTheStartingState) {
    ConfigFolder folder;
    const AppState state = new_app_state({}, false, false);
    ASSERT_EQ(state.query_tabs.size(), 1u);
    EXPECT_EQ(state.query_tabs[0].name, "Query 1");
    EXPECT_EQ(state.focus, Focus::Connections);
    EXPECT_EQ(state.status, "Press ? for help");
    EXPECT_EQ(state.left_width, 25);
    EXPECT_EQ(state.editor_height, 40);
    EXPECT_FALSE(state.tabs_load_error);
}

TEST(NewAppState, AConsoleFileThatFailsToLoadIsNeverSavedOver) {
    ConfigFolder folder;
    const std::string broken = "active_tab = \n[[tabs]\nname = 'mine'\n";
    folder.write("queries.toml", broken);
    AppState state = new_app_state({}, false, false);
    ASSERT_EQ(state.query_tabs.size(), 1u);
    EXPECT_EQ(state.query_tabs[0].name, "Query 1");
    ASSERT_TRUE(state.tabs_load_error);
    // Untouched default tab: nothing to save, nothing to report.
    EXPECT_TRUE(save_state_tabs(state));
    state.query_tabs[0].query = "select 1";
    const auto saved = save_state_tabs(state);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("queries.toml could not be read"), std::string::npos);
    EXPECT_EQ(folder.read("queries.toml"), broken);
}

TEST(NewAppState, AConfigurationThatFailedToLoadIsNeverSavedOver) {
    ConfigFolder folder;
    const std::string broken = "[[connections]\nname = 'prod'\n";
    folder.write("config.toml", broken);
    auto loaded = engine::config::load_config();
    ASSERT_FALSE(loaded);
    AppState state = new_app_state({}, false, false);
    state.config_load_error = loaded.error();
    EXPECT_TRUE(save_state_config(state));  // nothing changed during the run
    state.config.folders.push_back("new");
    EXPECT_FALSE(save_state_config(state));
    EXPECT_EQ(folder.read("config.toml"), broken);
    // Without a load error the same state is saved.
    state.config_load_error.reset();
    EXPECT_TRUE(save_state_config(state));
    EXPECT_NE(folder.read("config.toml"), broken);
}

TEST(TearDown, EveryStepRunsAndEveryFailureIsReported) {
    ConfigFolder folder;
    AppState state = new_app_state({}, false, false);
    state.config.folders.push_back("kept");
    state.query_tabs[0].query = "select 1";
    // The terminal could not be given back: the saves still happen.
    auto failures = tear_down(state, [] { return std::expected<void, std::string>(std::unexpected(std::string("restoring the terminal: EIO"))); });
    EXPECT_EQ(failures, std::vector<std::string>{"restoring the terminal: EIO"});
    EXPECT_NE(folder.read("config.toml").find("kept"), std::string::npos);
    EXPECT_NE(folder.read("queries.toml").find("select 1"), std::string::npos);

    // A configuration that may not be saved over does not cost the consoles their save.
    state.config_load_error = "broken";
    state.query_tabs[0].query = "select 2";
    failures = tear_down(state, [] { return std::expected<void, std::string>(); });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("config.toml could not be read"), std::string::npos);
    EXPECT_NE(folder.read("queries.toml").find("select 2"), std::string::npos);
}

TEST(AutosaveTabs, WritesChangedConsolesOncePauseComesAndReportsAFailureOnce) {
    ConfigFolder folder;
    AppState state = new_app_state({}, false, false);
    const auto t0 = std::chrono::steady_clock::now();
    state.query_tabs[0].query = "select 1";
    state.last_input_at = t0;
    EXPECT_FALSE(autosave_tabs(state, t0 + kAutosavePause / 2));  // still typing
    EXPECT_EQ(folder.read("queries.toml"), "");
    EXPECT_TRUE(autosave_tabs(state, t0 + kAutosavePause));
    EXPECT_NE(folder.read("queries.toml").find("select 1"), std::string::npos);
    state.last_input_at = t0;  // input that changed nothing: nothing to write
    EXPECT_FALSE(autosave_tabs(state, t0 + kAutosavePause));

    // A console file that did not load is never written over; the status says so once.
    folder.write("queries.toml", "[[tabs]\n");
    AppState broken = new_app_state({}, false, false);
    ASSERT_TRUE(broken.tabs_load_error);
    broken.query_tabs[0].query = "select 2";
    broken.last_input_at = t0;
    EXPECT_FALSE(autosave_tabs(broken, t0 + kAutosavePause));
    EXPECT_NE(broken.status.find("Queries not saved: "), std::string::npos);
    broken.status = "other";
    broken.last_input_at = t0;
    EXPECT_FALSE(autosave_tabs(broken, t0 + kAutosavePause));
    EXPECT_EQ(broken.status, "other");
    EXPECT_EQ(folder.read("queries.toml"), "[[tabs]\n");
}

}  // namespace
}  // namespace ql::tui
