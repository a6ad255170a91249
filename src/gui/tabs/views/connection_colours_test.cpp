/*
 * Checks the colour lookup by name, first on a plain list and then through the closure made from
 * an App.
 */
#include "gui/tabs/views/connection_colours.hpp"

#include "gui/explorer/testing.hpp"
#include "gui/widgets/theme.hpp"

#include <gtest/gtest.h>

namespace ql::gui::tabs {
namespace {

TEST(StatusBar, AConnectionsColourIsItsFirstSavedNamesElseGrey) {
    auto coloured = [](std::string name, std::optional<engine::config::Rgb> colour) {
        engine::config::ConnectionConfig c;
        c.name = std::move(name);
        c.color = colour;
        return c;
    };
    // "pg" is there twice with different colours to show that the first wins, and "PG" differs by
    // case alone.
    const std::vector<engine::config::ConnectionConfig> saved{
        coloured("pg", engine::config::Rgb{10, 20, 30}), coloured("lite", std::nullopt),
        coloured("pg", engine::config::Rgb{200, 200, 200}), coloured("PG", engine::config::Rgb{1, 2, 3})};
    // Written out in numbers, so a change of the theme's grey makes the test fail.
    const std::uint32_t grey = widgets::rgb(160, 160, 160);
    EXPECT_EQ(connection_colour_by_name(saved, "pg"), widgets::rgb(10, 20, 30));  // the first, opaque
    EXPECT_EQ(connection_colour_by_name(saved, "lite"), grey);                    // no colour
    EXPECT_EQ(connection_colour_by_name(saved, "gone"), grey);
    EXPECT_EQ(connection_colour_by_name(saved, "PG"), widgets::rgb(1, 2, 3));  // byte for byte

    explorer::testing::MemoryStorage storage;
    storage.config.connections = saved;
    explorer::testing::RecordingSpawner spawner;
    app::App app(storage, spawner, nullptr);
    // Made before the list is cleared: a closure that read the App's live list would answer grey
    // below.
    const auto lookup = connection_colour_closure(app);
    app.config.connections.clear();  // the lookup keeps what it was given
    EXPECT_EQ(lookup("pg"), widgets::rgb(10, 20, 30));
}

}  // namespace
}  // namespace ql::gui::tabs
