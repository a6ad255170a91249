// The help the global keys put in the status line, as the frame shows it.
#include <gtest/gtest.h>

#include <string>

#include "lib/term/screen.hpp"
#include "tui/key_handlers/global.hpp"
#include "tui/ui/frame.hpp"
#include "tui/ui/frame_test_support.hpp"

namespace ql::tui {
namespace {

namespace cfg = ql::engine::config;

using namespace frame_testing;

// A newcomer at 80x24 sees how to add a connection and how to quit; the help of every
// engine fits, its end ("q=quit", "q=quitter") included.
TEST(DrawTui, FirstStartAndHelpFitAt80x24) {
    AppState state = fresh_state();
    std::string all;
    for (const auto& row : draw(state, 80, 24).buf.rows()) {
        all += row + "\n";
    }
    EXPECT_NE(all.find("Press n to add a"), std::string::npos) << all;
    for (const auto type : {cfg::DbType::Postgres, cfg::DbType::MongoDB, cfg::DbType::Redis}) {
        AppState help = fresh_state();
        help.active_connection = conn("srv", type);
        help.focus = Focus::Tables;
        help.status = "";
        handle_global_key(help, term::KeyEvent{term::Key::Char, U'?', 0, 0});
        ASSERT_FALSE(help.status.empty());
        std::string screen;
        for (const auto& row : draw(help, 80, 24).buf.rows()) {
            screen += row + "\n";
        }
        const std::string end = type == cfg::DbType::Postgres ? "q=quit" : "q=quitter";
        EXPECT_NE(screen.find(end), std::string::npos) << screen;
        EXPECT_LE(status_line_height(help, 80), kStatusRowsMax);
    }
}

}  // namespace
}  // namespace ql::tui
