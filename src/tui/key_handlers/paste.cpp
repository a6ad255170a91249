/*
 * Inserts pasted text at the cursor of whatever takes text. handle_paste tries an open dialog
 * first, then the tables filter, the results filter and last the editor, and stops at the first
 * that applies. For dialogs, focused_dialog_text returns pointers straight into the state, so the
 * insertion edits the field in place. One-line fields get the text through one_line, while the
 * editor keeps its line breaks.
 */
#include "tui/key_handlers/paste.hpp"

#include <algorithm>

#include "tui/actions/console.hpp"

namespace ql::tui {

namespace {

namespace st = schema_stage;

// One line for a one-line field: line breaks and tabs become spaces, other control
// characters go.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The "\r" of a "\r\n" pair is skipped and its "\n" gives the space, so "a\r\nb" becomes
        // "a b" with one space, not two.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        if (c == '\n' || c == '\r' || c == '\t') {
            out += ' ';
        } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
            // The cast matters where char is signed: the bytes of UTF-8 letters beyond ASCII would
            // be negative, fail the test against 0x20 and be lost.
            out += c;
        }
    }
    return out;
}

// The cursor is a byte offset. One past the end is pulled back first, since std::string::insert
// throws beyond size(); afterwards it stands just behind the inserted text.
void insert_at(std::string& text, std::size_t& cursor, std::string_view insert) {
    cursor = std::min(cursor, text.size());
    text.insert(cursor, insert);
    cursor += insert.size();
}

// At least one of the two pointers must be set, because modify is dereferenced when add is null. A
// null result means that the paste is dropped.
std::string* schema_form_text(st::AddColumn* add, st::ModifyColumn* modify, std::size_t field) {
    auto& column = add != nullptr ? add->column : modify->column;
    switch (field) {
        case 0: return modify != nullptr ? nullptr : &column.name;  // a changed column keeps its name
        case 1: return &column.data_type;
        default: return nullptr;
    }
}

// The path field of an export or import dialog, when the dialog's focus is on it.
template <typename Dialog>
FocusedText path_field(std::optional<Dialog>& dialog, int field, std::string Dialog::*text) {
    // Dialogs number their fields differently, so the caller passes the number of the path field:
    // 1 for the exports, 0 for the imports.
    if (!dialog || dialog->focus != field) {
        return {};
    }
    return {&((*dialog).*text), &dialog->cursor};
}

}  // namespace

FocusedText focused_dialog_text(AppState& state) {
    switch (state.modal) {
        case TuiModal::NewConnection:
        case TuiModal::EditConnection: {
            auto& form = state.connection_form;
            if (!is_text_field(form.focus)) {
                return {};
            }
            // The port sets digits_only, so a pasted "54 32" arrives as "5432".
            return {const_cast<std::string*>(field_text(form, form.focus)), &form.cursor,
                    form.focus == ConnectionField::Port};
        }
        case TuiModal::EditRow:
        case TuiModal::AddRow: {
            // The row values can be absent or the field index out of range; both are checked
            // before the element's address is taken.
            if (!state.row_values || state.row_field >= state.row_values->size()) {
                return {};
            }
            // Columns in auto_columns take no text while a row is added. When an existing row is
            // edited they do.
            const bool automatic = state.modal == TuiModal::AddRow &&
                                   std::find(state.auto_columns.begin(), state.auto_columns.end(), state.row_field) !=
                                       state.auto_columns.end();
            if (automatic) {
                return {};
            }
            return {&(*state.row_values)[state.row_field], &state.row_cursor};
        }
        case TuiModal::FolderPrompt:
            if (!state.folder_prompt) {
                return {};
            }
            return {&state.folder_prompt->input, &state.folder_prompt->cursor};
        case TuiModal::SchemaDialog: {
            if (!state.schema_stage) {
                return {};
            }
            if (auto* rename = std::get_if<st::RenameColumn>(&*state.schema_stage)) {
                return {&rename->new_name, &state.schema_cursor};
            }
            auto* add = std::get_if<st::AddColumn>(&*state.schema_stage);
            auto* modify = std::get_if<st::ModifyColumn>(&*state.schema_stage);
            if (add == nullptr && modify == nullptr) {
                return {};
            }
            if (std::string* text = schema_form_text(add, modify, state.schema_selected)) {
                return {text, &state.schema_cursor};
            }
            return {};
        }
        case TuiModal::Export: return path_field(state.export_state, 1, &ExportState::path);
        case TuiModal::Import: return path_field(state.import_state, 0, &ImportState::file);
        case TuiModal::BatchExport: return path_field(state.batch_export, 1, &BatchExportState::folder);
        case TuiModal::BatchImport: return path_field(state.batch_import, 0, &BatchImportState::folder);
        case TuiModal::NoSqlForm: {
            auto& form = state.nosql.form;
            // A field with choices is refused, so a paste cannot give it a value outside its list.
            if (!form || form->focus >= form->fields.size() || !form->fields[form->focus].choices.empty()) {
                return {};
            }
            return {&form->fields[form->focus].value, &form->cursor};
        }
        case TuiModal::NoSqlTransfer: {
            auto& t = state.nosql.transfer;
            // A running transfer must not have its path or pattern changed, so it takes no paste.
            if (!t || t->progress) {
                return {};
            }
            if (t->focus == TransferField::Path) {
                return {&t->path, &t->path_cursor};
            }
            if (t->focus == TransferField::Pattern || t->focus == TransferField::Filter) {
                return {&t->pattern, &t->pattern_cursor};
            }
            return {};
        }
        default:
            // Questions and viewers take no text: a paste must not answer them.
            return {};
    }
}

void handle_paste(AppState& state, const term::PasteEvent& paste) {
    if (state.modal != TuiModal::None) {
        // With a dialog open, a paste that finds no text field ends here and does not fall through
        // to the filters or the editor behind it.
        const FocusedText field = focused_dialog_text(state);
        if (field.text == nullptr) {
            return;
        }
        std::string line = one_line(paste.text);
        if (field.digits_only) {
            // Filtering comes after one_line, so the spaces it put in place of line breaks go as
            // well.
            std::erase_if(line, [](char c) { return c < '0' || c > '9'; });
        }
        insert_at(*field.text, *field.cursor, line);
        return;
    }
    if (state.table_filter_active) {
        insert_at(state.table_filter, state.table_filter_cursor, one_line(paste.text));
        // The filter now matches other tables, so the list starts again from the top.
        state.tables_scroll = 0;
        return;
    }
    if (state.result_filter_active) {
        insert_at(state.result_filter, state.result_filter_cursor, one_line(paste.text));
        state.result_offset = 0;
        return;
    }
    if (state.focus == Focus::Editor) {
        // A paste over a selection replaces it, as typing does.
        (void)delete_editor_selection(state);
        auto& tab = state.query_tabs[state.active_tab];
        // The position is limited while still 64 bits wide and only then narrowed to size_t. It is
        // read after the selection was deleted, as that can shorten the text and move the cursor.
        std::size_t cursor = static_cast<std::size_t>(std::min<std::uint64_t>(tab.cursor_position, tab.query.size()));
        insert_at(tab.query, cursor, paste.text);
        tab.cursor_position = cursor;
        tab.is_modified = true;
        // Offsets of an old selection would no longer fit the changed text.
        state.editor_selection = {};
    }
}

}  // namespace ql::tui
