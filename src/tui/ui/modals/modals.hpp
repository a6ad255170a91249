// The popups of the dialogs the frame draws itself: the connection form, the row
// deletion question, the structure dialog, the folder prompt and the row editor. Each
// lives in the file named after its dialog; the export, import and emptying dialogs are
// in transfer.hpp, the MongoDB and Redis ones in nosql.hpp.
#pragma once

#include <vector>

#include "lib/term/buffer.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

// The connection form inside `popup` (NewConnection, EditConnection), its frame included.
void draw_connection_form(term::Buffer& buf, term::Rect popup, const AppState& state);
// The deletion question: the table and connection, the row's key, and the answers.
[[nodiscard]] std::vector<term::Line> delete_question_lines(const AppState& state);
void draw_delete_row(term::Buffer& buf, term::Rect popup, const AppState& state);
// These find their popup in the whole screen `area` themselves.
void draw_schema_dialog(term::Buffer& buf, term::Rect area, const AppState& state);
void draw_folder_prompt(term::Buffer& buf, term::Rect area, const AppState& state);
void draw_row_editor(term::Buffer& buf, term::Rect area, const AppState& state);

}  // namespace ql::tui
