/*
 * Finds a saved connection's drawing colour by its name, either directly or through a closure.
 */
#include "gui/tabs/views/connection_colours.hpp"

#include "gui/widgets/theme.hpp"

namespace ql::gui::tabs {

std::uint32_t connection_colour_by_name(const std::vector<engine::config::ConnectionConfig>& saved,
                                        std::string_view name) {
    for (const auto& c : saved) {
        // The first match ends the search, so one without a colour gives grey even if a later
        // namesake has one.
        if (c.name == name) {
            return c.color ? widgets::rgb((*c.color)[0], (*c.color)[1], (*c.color)[2]) : widgets::kNoColourGrey;
        }
    }
    return widgets::kNoColourGrey;
}

std::function<std::uint32_t(std::string_view)> connection_colour_closure(const app::App& app) {
    return [saved = app.config.connections](std::string_view name) { return connection_colour_by_name(saved, name); };
}

}  // namespace ql::gui::tabs
