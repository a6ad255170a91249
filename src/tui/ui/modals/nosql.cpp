/*
 * Picks the popup that matches the open NoSQL dialog and passes it the state that dialog needs.
 * Each branch tests both the modal and its optional state before dereferencing it, so a modal
 * whose state is not set draws nothing. At most one popup is drawn per call.
 */
#include "tui/ui/modals/nosql.hpp"

#include "tui/ui/modals/nosql_parts.hpp"

namespace ql::tui {

using term::Rect;
using namespace nosql_parts;

void draw_nosql_modal(term::Buffer& buf, Rect area, const AppState& state) {
    if (state.modal == TuiModal::NoSqlConfirm && state.nosql.confirm) {
        draw_confirm(buf, area, *state.nosql.confirm);
    } else if (state.modal == TuiModal::ValueViewer && state.nosql.value_viewer) {
        draw_viewer(buf, area, *state.nosql.value_viewer);
    } else if (state.modal == TuiModal::IndexList && state.nosql.index_list) {
        draw_index_list(buf, area, *state.nosql.index_list);
    } else if (state.modal == TuiModal::NoSqlForm && state.nosql.form) {
        draw_form(buf, area, *state.nosql.form);
    } else if (state.modal == TuiModal::NoSqlTransfer && state.nosql.transfer) {
        draw_transfer(buf, area, *state.nosql.transfer);
    }
}

}  // namespace ql::tui
