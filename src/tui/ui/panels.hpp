// The four panels: connections, tables, the console editor and the results, each drawn
// from the state into its rectangle with the hit areas of what it shows.
#pragma once

#include "lib/term/buffer.hpp"
#include "tui/state/app_state.hpp"
#include "tui/state/hit_areas.hpp"

namespace ql::tui {

void draw_connections(term::Buffer& buf, term::Rect area, const AppState& state, HitAreaList& hits);
void draw_tables(term::Buffer& buf, term::Rect area, const AppState& state, HitAreaList& hits);
void draw_editor(term::Buffer& buf, term::Rect area, const AppState& state, HitAreaList& hits);
void draw_results(term::Buffer& buf, term::Rect area, AppState& state, HitAreaList& hits);

}  // namespace ql::tui
