// The NoSQL write dialogs drawn in the dialog frame.
#pragma once

#include "gui/dialogs/nosql_forms/nosql_forms.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"

namespace ql::gui::dialogs {

// One frame of each; the primary button (and, for the forms, Enter) gives code 1.
[[nodiscard]] FrameResult show_confirm(ModalContext& context, const ConfirmDialog& dialog);
[[nodiscard]] FrameResult show_name_input(ModalContext& context, NameInputDialog& dialog);
[[nodiscard]] FrameResult show_new_key(ModalContext& context, NewRedisKeyDialog& dialog);

}  // namespace ql::gui::dialogs
