// The whole window over two SQLite connections whose names, tables and data are in several
// scripts, for screenshots at one size and theme:
//   gui_window_sheet DIR WIDTH HEIGHT dark|light [panel]
// The configuration comes from QUIETLIGHTHOUSE_CONFIG_DIR (the test writes it: connections
// "lite" and "本番", with tables 表格 and 帳簿). The sheet connects both, opens table 表格,
// a console on "lite" whose query fails with a long error, and one on "本番" that runs a
// long count, then the connection form of a MongoDB connection; for each phase ("data",
// "console", "running", "form") it saves
// DIR/window-PHASE-WIDTHxHEIGHT[-panel]-THEME.png, prints "overflow PHASE WINDOW CONTENT of
// ROOM" for each window whose content passes its right edge, then "shot PHASE", and closes.
#include "gui/frame.hpp"
#include "gui/app/table_data.hpp"
#include "gui/dialogs/connection_form/connection_form.hpp"
#include "gui/platform/host.hpp"
#include "gui/widgets/theme.hpp"

#include <imgui_internal.h>

#include <fmt/format.h>
#include <stb_image_write.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

const char* const kLongQuery =
    "select * from a_table_whose_name_is_long_enough_to_run_past_the_buttons_of_the_status_bar_and_of_the_tab_表格";
const char* const kSlowQuery =
    "with recursive c(x) as (select 1 union all select x + 1 from c where x < 2000000000) select count(*) from c";

struct Phase {
    std::string name;
    std::function<void(gui::app::App&)> start;        // once, when the phase begins
    std::function<bool(gui::app::App&)> ready;  // drawn and shot once this holds
};

class Sheet : public gui::platform::HostApp {
public:
    Sheet(std::unique_ptr<gui::App> app, std::string dir, std::string suffix, bool panel)
        : app_(std::move(app)), dir_(std::move(dir)), suffix_(std::move(suffix)) {
        phases_ = {
            {"data",
             [this, panel](gui::app::App& a) {
                 a.value_panel_visible = panel;
                 a.connect("lite");
                 a.connect("本番");
             },
             [this](gui::app::App& a) { return data_ready(a); }},
            {"console",
             [this](gui::app::App& a) {
                 failing_ = a.open_console_tab("lite", kLongQuery);
                 a.run_console(failing_);
             },
             [this](gui::app::App& a) {
                 const auto* tab = find(a, failing_);
                 return tab != nullptr && tab->console() != nullptr && !tab->console()->log.empty() &&
                        !tab->slots[gui::worker::Slot::Run];
             }},
            {"running",
             [this](gui::app::App& a) {
                 slow_ = a.open_console_tab("本番", kSlowQuery);
                 a.run_console(slow_);
                 slow_started_ = Clock::now();
             },
             [this](gui::app::App& a) {
                 const auto* tab = find(a, slow_);
                 return tab != nullptr && tab->console() != nullptr && tab->console()->run_started &&
                        Clock::now() - slow_started_ > std::chrono::seconds(2);
             }},
            // A dialog over it all: the connection form of a MongoDB connection given by URI.
            {"form",
             [](gui::app::App& a) {
                 auto form = gui::dialogs::new_connection_form({}, "");
                 form.db_type = engine::config::DbType::MongoDB;
                 form.uri_mode = true;
                 a.open_modal(std::move(form));
             },
             [](gui::app::App& a) { return a.modal && std::holds_alternative<gui::app::ConnectionForm>(*a.modal); }},
        };
    }

    void raw_input_hook(std::vector<gui::widgets::InputEvent>& events) override { app_->raw_input_hook(events); }

    void update(gui::widgets::Ui& ui) override {
        auto& s = app_->state();
        if (phase_ < phases_.size() && !started_) {
            phases_[phase_].start(s);
            started_ = true;
            phase_began_ = Clock::now();
        }
        if (phase_ < phases_.size() && Clock::now() - phase_began_ > std::chrono::seconds(60)) {
            say("timeout " + phases_[phase_].name);
            phase_ = phases_.size();
        }
        if (phase_ >= phases_.size() && !closing_) {
            closing_ = true;
            if (slow_ != 0) {
                s.cancel_console_run(slow_);
            }
            s.modal.reset();
            ui.request_close();
        }
        app_->update(ui);
        ui.repaint();  // the sheet polls its phases
        overflow_.clear();
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (!w->WasActive || w->Hidden || (w->Flags & ImGuiWindowFlags_HorizontalScrollbar) != 0 ||
                (w->Flags & ImGuiWindowFlags_Tooltip) != 0) {
                continue;
            }
            const float room = w->ContentRegionRect.GetWidth();
            if (w->ContentSize.x > room + 1.0F) {
                overflow_.push_back(fmt::format("{} {:.0f} of {:.0f}", w->Name, w->ContentSize.x, room));
            }
        }
    }

    void on_exit() override { app_->on_exit(); }
    gui::App& app() { return *app_; }

    void capture(int width, int height) {
        if (phase_ >= phases_.size() || !started_) {
            return;
        }
        if (!phases_[phase_].ready(app_->state())) {
            frames_ready_ = 0;
            return;
        }
        // A few frames after it holds: what came with it is laid out and drawn.
        if (++frames_ready_ < 6) {
            return;
        }
        const std::string name = phases_[phase_].name;
        const std::vector<unsigned char> rgb = gui::platform::read_frame_rgb(width, height);
        stbi_write_png(fmt::format("{}/window-{}-{}.png", dir_, name, suffix_).c_str(), width, height, 3, rgb.data(),
                       width * 3);
        for (const auto& o : overflow_) {
            say(fmt::format("overflow {} {}", name, o));
        }
        say("shot " + name);
        ++phase_;
        started_ = false;
        frames_ready_ = 0;
    }

private:
    static const gui::tabs::Tab* find(const gui::app::App& a, gui::worker::TabId id) {
        for (const auto& t : a.tabs) {
            if (t.id == id) {
                return &t;
            }
        }
        return nullptr;
    }

    bool data_ready(gui::app::App& a) {
        const auto lite = a.connections.find("lite");
        const auto other = a.connections.find("本番");
        if (lite == a.connections.end() || other == a.connections.end() || lite->second.tables.empty() ||
            other->second.tables.empty()) {
            return false;
        }
        if (data_ == 0) {
            data_ = gui::app::open_table_tab(a, "lite", "表格").value_or(0);
        }
        const auto it = a.data_tabs.find(data_);
        if (it == a.data_tabs.end() || !it->second.loaded || it->second.loading) {
            return false;
        }
        // The emoji cell, so that the value panel shows it.
        it->second.grid.cursor = {gui::grid::RowKind::Row, 0, 1};
        return true;
    }

    std::unique_ptr<gui::App> app_;
    std::string dir_;
    std::string suffix_;
    std::vector<Phase> phases_;
    std::size_t phase_ = 0;
    bool started_ = false;
    bool closing_ = false;
    int frames_ready_ = 0;
    Clock::time_point phase_began_;
    Clock::time_point slow_started_;
    gui::worker::TabId data_ = 0;
    gui::worker::TabId failing_ = 0;
    gui::worker::TabId slow_ = 0;
    std::vector<std::string> overflow_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("usage: gui_window_sheet DIR WIDTH HEIGHT dark|light [panel]\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    const int width = std::stoi(argv[2]);
    const int height = std::stoi(argv[3]);
    const std::string theme = argv[4];
    const bool panel = argc > 5 && std::string(argv[5]) == "panel";
    const std::string suffix = fmt::format("{}x{}{}-{}", width, height, panel ? "-panel" : "", theme);

    gui::platform::HostConfig config;
    config.title = "quietLighthouse";
    config.app_id = "quietLighthouse";
    config.inner_width = width;
    config.inner_height = height;
    auto slot = std::make_shared<updater::PendingUpdateSlot>();
    const auto create = gui::create_app(slot);
    Sheet* sheet = nullptr;
    gui::platform::HostHooks hooks;
    hooks.after_render = [&](int w, int h) {
        if (sheet != nullptr) sheet->capture(w, h);
    };
    const auto ran = gui::platform::run_host(
        config,
        [&](gui::CreationContext& context) {
            auto made = std::make_unique<Sheet>(create(context), dir, suffix, panel);
            auto& state = made->app().state();
            state.theme = theme == "light" ? gui::widgets::Theme::Light : gui::widgets::Theme::Dark;
            gui::widgets::apply_theme(context.ui.theme(), state.theme);
            sheet = made.get();
            return made;
        },
        hooks);
    if (!ran) {
        std::fprintf(stderr, "window: %s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}
