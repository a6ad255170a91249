// What the frame's tests share: a fresh state, a saved connection, and one frame drawn
// into a buffer with its click areas.
#pragma once

#include <cstdint>
#include <string>

#include "lib/term/screen.hpp"
#include "tui/ui/frame.hpp"

namespace ql::tui::frame_testing {

namespace cfg = ql::engine::config;

inline AppState fresh_state() {
    return new_app_state({}, false, false, cfg::QueryTabsState{});
}

inline cfg::ConnectionConfig conn(std::string name, cfg::DbType type = cfg::DbType::Postgres) {
    cfg::ConnectionConfig c;
    c.name = std::move(name);
    c.db_type = type;
    return c;
}

struct Drawn {
    term::Buffer buf;
    SharedHitAreas hits = new_hit_area_list();
};

inline Drawn draw(AppState& state, std::uint16_t w, std::uint16_t h) {
    Drawn d{term::Buffer(term::Rect{0, 0, w, h})};
    term::Frame frame{d.buf};
    draw_tui(frame, d.buf.area(), state, *d.hits);
    return d;
}

}  // namespace ql::tui::frame_testing
