// The one-line notice shown while a browser sign-in is awaited: what is going on, the link
// to copy in case no browser opened, and a cancel where the wait can be stopped.
#pragma once

#include "gui/widgets/ui.hpp"

#include <string_view>

namespace ql::gui::dialogs {

// True when its cancel button was clicked this frame.
bool sign_in_notice(widgets::Ui& ui, std::string_view connection, std::string_view address, bool show_cancel);

}  // namespace ql::gui::dialogs
