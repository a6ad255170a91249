// The real window frame over a Redis keys tab and a MongoDB documents tab (test servers):
// the first scan and the first page start by themselves when the tab is drawn, and the
// answers show in the next frames.
#include "gui/app.hpp"

#include "gui/tabs/central_view.hpp"
#include "gui/widgets/headless.hpp"
#include "gui/app_fixtures.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace ql::gui {
namespace {

using namespace std::chrono_literals;

struct NosqlWindow : ::testing::Test {
    widgets::HeadlessUi ui;
    std::unique_ptr<App> app;

    void start(engine::config::ConnectionConfig config) {
        ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
        auto storage = std::make_unique<app::testing::MemoryStorage>();
        storage->config.connections = {config};
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        app = std::make_unique<App>(context, nullptr, std::move(storage));
        app->state().connect(config.name);
        ASSERT_TRUE(frames_until([&] { return app->state().connections.contains(config.name); }))
            << app->state().status_text;
    }
    void frame() {
        ui.frame([this](widgets::Ui& u) { app->update(u); });
    }
    template <typename Pred>
    bool frames_until(Pred pred) {
        for (int i = 0; i < 400; ++i) {
            frame();
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(NosqlWindow, AKeysTabScansWhenDrawnAndShowsTheChosenValue) {
    QL_REQUIRE_REDIS_CONFIG(config);
    test::FixtureLock lock("redis-db15");
    start(*config);
    auto& state = app->state();
    state.start_nosql_op("redis", worker::nosql_op::FlushDb{15});
    ASSERT_TRUE(frames_until([&] { return state.status_text == "Base db15 vidée"; }));
    state.start_nosql_op(
        "redis", worker::nosql_op::CreateKey{{"user:1", {}, std::nullopt, engine::nosql::redis::HashValue{{{"f", "v"}}}}, 15});
    ASSERT_TRUE(frames_until([&] { return state.status_text == "Clé user:1 créée"; }));

    const worker::TabId id = state.open_keys_tab("redis", 15, std::string("user:1"));
    ASSERT_TRUE(frames_until([&] {
        const auto* keys = state.find_tab(id)->keys();
        return keys->scanned && keys->value.has_value();
    }));
    const auto* keys = state.find_tab(id)->keys();
    ASSERT_EQ(keys->keys.size(), 1U);
    EXPECT_EQ(keys->value_grid.rows.size(), 1U);
    EXPECT_EQ(state.find_tab(id)->title, "db15");
    state.start_nosql_op("redis", worker::nosql_op::FlushDb{15});
    ASSERT_TRUE(frames_until([&] { return state.find_tab(id)->keys()->keys.empty(); }));
}

TEST_F(NosqlWindow, ADocumentsTabLoadsItsFirstPageWhenDrawnAndRunsItsPipeline) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    start(app::testing::mongo_test_config(url));
    auto& state = app->state();
    const std::string db = fmt::format("qlview_{}", ::getpid());
    state.start_nosql_op("mongo", worker::nosql_op::CreateCollection{db, "c"});
    ASSERT_TRUE(frames_until([&] { return state.status_text.starts_with("Collection "); }));
    const worker::TabId id = state.open_documents_tab("mongo", db, "c");
    ASSERT_TRUE(frames_until([&] {
        const auto* docs = state.find_tab(id)->documents();
        return docs->documents.has_value() && docs->row_count.has_value();
    }));
    state.find_tab(id)->documents()->mode = tabs::DocumentsMode::Aggregation;
    frame();
    state.run_documents_pipeline(id);
    ASSERT_TRUE(frames_until([&] { return state.find_tab(id)->documents()->aggregation.has_value(); }));
    state.start_nosql_op("mongo", worker::nosql_op::DropDatabase{db});
    ASSERT_TRUE(frames_until([&] { return state.status_text == fmt::format("Base {} supprimée", db); }));
}

}  // namespace
}  // namespace ql::gui
