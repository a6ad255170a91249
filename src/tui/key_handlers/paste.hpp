// A paste is text for the focused text field, wherever it is (the editor, a filter, a
// field of a dialog); it never acts as keys, and where no text field has the focus it is
// dropped.
#pragma once

#include "lib/term/input.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

void handle_paste(AppState& state, const term::PasteEvent& paste);

// The text and cursor of the dialog field that has the focus, when it takes text.
struct FocusedText {
    std::string* text = nullptr;
    std::size_t* cursor = nullptr;
    bool digits_only = false;
};
[[nodiscard]] FocusedText focused_dialog_text(AppState& state);

}  // namespace ql::tui
