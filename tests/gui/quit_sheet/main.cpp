// The window application as the program runs it, with a PostgreSQL connection open, as
// closing sees it. With $QL_QUIT_TABLE the connection is in manual mode and its
// transaction already holds two statements, so closing must ask first; the centre of the
// quit dialog's confirm button is written to $QL_QUIT_PROBE while it shows. With
// $QL_QUIT_SLEEPERS=N, N consoles run pg_sleep on it instead, so closing must stop them.
#include "engine/db/connector.hpp"
#include "engine/ops/tx.hpp"
#include "gui/frame.hpp"
#include "gui/platform/host.hpp"
#include "../sheet_window.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace ql;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Forwards to the window application and reports where its dialog's button is.
class Probe : public gui::platform::HostApp {
public:
    Probe(std::unique_ptr<gui::App> app, std::string probe) : app_(std::move(app)), probe_(std::move(probe)) {}
    void raw_input_hook(std::vector<gui::widgets::InputEvent>& events) override { app_->raw_input_hook(events); }
    void update(gui::widgets::Ui& ui) override {
        app_->update(ui);
        if (app_->state().modal) {
            const ImVec2 c = app_->dialog_confirm_centre();
            // Written aside and renamed: the test reads it at any moment, never half written.
            const std::string aside = probe_ + ".tmp";
            std::ofstream(aside) << static_cast<int>(c.x) << ' ' << static_cast<int>(c.y) << '\n';
            std::rename(aside.c_str(), probe_.c_str());
        }
    }
    void on_exit() override { app_->on_exit(); }
    gui::App& app() { return *app_; }

private:
    std::unique_ptr<gui::App> app_;
    std::string probe_;
};

}  // namespace

int main() {
    engine::config::ConnectionConfig config;
    config.name = "pg";
    config.db_type = engine::config::DbType::Postgres;
    config.host = env("QL_TEST_PG_HOST");
    config.port = static_cast<std::uint16_t>(std::stoi(env("QL_TEST_PG_PORT")));
    config.username = env("QL_TEST_PG_USER");
    config.password = env("QL_TEST_PG_PASSWORD");
    config.database = env("QL_TEST_PG_DB");
    config.ssl_mode = engine::config::SslMode::Disable;

    base::Runtime runtime;
    auto shared = engine::db::connect(std::nullopt, config, {}, runtime);
    if (!shared) {
        std::fprintf(stderr, "connect: %s\n", shared.error().text.c_str());
        return 2;
    }
    std::shared_ptr<engine::ops::ManualTransaction> tx;
    if (const std::string table = env("QL_QUIT_TABLE"); !table.empty()) {
        auto opened = engine::ops::open_manual_transaction(config, *shared, {}, runtime);
        if (!opened) {
            std::fprintf(stderr, "transaction: %s\n", opened.error().c_str());
            return 2;
        }
        tx = *opened;
        const std::vector<std::string> statements{fmt::format("create table {} (x int)", table),
                                                  fmt::format("insert into {} values (1)", table)};
        for (const auto& outcome : engine::ops::execute_in_transaction(10, statements, *tx, {})) {
            if (!outcome.result) {
                std::fprintf(stderr, "statement: %s\n", outcome.result.error().c_str());
                return 2;
            }
        }
    }
    const int sleepers = env("QL_QUIT_SLEEPERS").empty() ? 0 : std::stoi(env("QL_QUIT_SLEEPERS"));

    const gui::NativeOptions options = gui::testing::sheet_window_options();
    auto slot = std::make_shared<updater::PendingUpdateSlot>();
    const auto create = gui::create_app(slot);
    auto ran = gui::platform::run_host(options, [&](gui::CreationContext& context) {
        auto probe = std::make_unique<Probe>(create(context), env("QL_QUIT_PROBE"));
        auto& state = probe->app().state();
        auto& open = state.connections["pg"];
        open.config = config;
        open.engine = std::make_shared<engine::db::DbConnection>(std::move(*shared));
        if (tx) {
            open.tx_mode = gui::app::TxMode::Manual;
            open.tx_connection = tx;
        }
        for (int i = 0; i < sleepers; ++i) {
            state.run_console(state.add_console("pg", fmt::format("Console {}", i + 1), "select pg_sleep(3600)"));
        }
        return probe;
    });
    if (!ran) {
        std::fprintf(stderr, "window: %s\n", ran.error().c_str());
        return 1;
    }
    std::puts("closed");
    return 0;
}
