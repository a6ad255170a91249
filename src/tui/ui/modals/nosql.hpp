// The popups of the MongoDB and Redis dialogs: the confirmation before destructive work
// and the value viewer.
#pragma once

#include <optional>

#include "lib/term/buffer.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

// The open NoSQL dialog's popup over the whole screen `area`; nothing for other modals.
void draw_nosql_modal(term::Buffer& buf, term::Rect area, const AppState& state);

}  // namespace ql::tui
