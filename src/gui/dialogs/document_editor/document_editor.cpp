/*
 * Turns a MongoDB document into editable shell text, and the edited text into an insertion or a
 * replacement. The functions that open the dialog fill in its text, and edited_id, set only when
 * editing, later decides which write is made. reparse_document keeps the current syntax error for
 * display, while document_editor_write parses the text itself and so does not depend on an earlier
 * reparse.
 */
#include "gui/dialogs/document_editor/document_editor.hpp"

#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ql::gui::dialogs {

namespace {

namespace mongo = engine::nosql::mongo;

std::optional<mongo::BsonValue> id_of(const mongo::BsonDoc& document) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, &document.get(), "_id")) {
        return mongo::BsonValue(*bson_iter_value(&it));
    }
    return std::nullopt;
}

// Same BSON type and value; a NaN is never equal, not even to itself.
bool same_id(const mongo::BsonValue& a, const mongo::BsonValue& b) {
    // Tested before the general comparison, so a document whose _id is NaN is refused when its
    // text still holds that _id.
    if (a.type() == BSON_TYPE_DOUBLE && b.type() == BSON_TYPE_DOUBLE &&
        (std::isnan(a.get().value.v_double) || std::isnan(b.get().value.v_double))) {
        return false;
    }
    // The type counts as well as the number: 7 and NumberLong(7) are different ids.
    return a.type() == b.type() && a == b;
}

}  // namespace

std::string document_shell_text(const mongo::BsonDoc& document) {
    bson_value_t value{};
    value.value_type = BSON_TYPE_DOCUMENT;
    // The value borrows the document's bytes without copying them, so it must not outlive the
    // document nor be given to bson_value_destroy, which would free them. The cast is there
    // because the field is a non-const pointer.
    value.value.v_doc.data = const_cast<std::uint8_t*>(bson_get_data(&document.get()));
    value.value.v_doc.data_len = document.get().len;
    return mongo::format_shell_value(value, mongo::ShellPrintMode::Indented);
}

DocumentEditorDialog new_document_modal(std::string connection, std::string db, std::string collection,
                                        std::uint64_t tab_id, const mongo::BsonDoc* source) {
    DocumentEditorDialog dialog;
    dialog.connection = std::move(connection);
    dialog.db = std::move(db);
    dialog.collection = std::move(collection);
    dialog.tab_id = tab_id;
    std::string copy = source != nullptr ? document_shell_text(*source) : std::string();
    dialog.text = copy.empty() ? std::string("{\n  \n}") : std::move(copy);
    return dialog;
}

DocumentEditorDialog edit_document_modal(std::string connection, std::string db, std::string collection,
                                         std::uint64_t tab_id, const mongo::BsonDoc& document) {
    auto dialog = new_document_modal(std::move(connection), std::move(db), std::move(collection), tab_id, &document);
    // A document without an _id leaves this empty, and the write is then an insertion.
    dialog.edited_id = id_of(document);
    return dialog;
}

// Lines and columns count from 1, while the position is a byte offset from 0. In "{\n a: 1,\n é:
// x\n}", byte 14 is the x: the third line starts at byte 9, and the five bytes before the x make
// four characters, hence column 5.
std::string cursor_line_column(std::string_view text, std::string_view message, std::size_t position) {
    // A position past the end means the end of the text: 99 in "ab" gives column 3.
    std::size_t at = std::min(position, text.size());
    // Bytes of the form 10xxxxxx continue a UTF-8 character. The size test keeps the loop from
    // reading at the end of the text.
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) {
        --at;  // back to the start of the character
    }
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::size_t column = 1;
    for (std::size_t i = line_start; i < at; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
            ++column;
        }
    }
    return fmt::format("{} (ligne {}, colonne {})", message, line, column);
}

void reparse_document(DocumentEditorDialog& dialog) {
    // Before the first parse parsed_text holds no value, which differs from any string, so even an
    // empty text gets parsed once.
    if (dialog.parsed_text == dialog.text) {
        return;
    }
    // Recorded before the result is known, so a text that fails is not parsed again until it
    // changes.
    dialog.parsed_text = dialog.text;
    auto parsed = mongo::parse_shell_document(dialog.text);
    if (parsed) {
        dialog.parse_error.reset();
    } else {
        dialog.parse_error = std::pair{parsed.error().message, parsed.error().position};
    }
}

std::expected<mongo::DocumentEdit, std::string> document_editor_write(const DocumentEditorDialog& dialog) {
    auto parsed = mongo::parse_shell_document(dialog.text);
    if (!parsed) {
        return std::unexpected(cursor_line_column(dialog.text, parsed.error().message, parsed.error().position));
    }
    if (!dialog.edited_id) {
        return mongo::edit::InsertDocument{std::move(*parsed)};
    }
    if (const auto id = id_of(*parsed)) {
        if (!same_id(*id, *dialog.edited_id)) {
            return std::unexpected(std::string("_id ne peut pas changer : dupliquez le document pour en créer un autre"));
        }
        return mongo::edit::ReplaceDocument{std::move(*parsed), *dialog.edited_id};
    }
    // A text that lost its _id line still replaces the document it came from.
    mongo::BsonDoc with_id;
    // The _id goes in first so that it leads the document; -1 lets libbson measure the key. The
    // parsed fields follow, and none of them is an _id, as id_of found none.
    bson_append_value(with_id.raw(), "_id", -1, &dialog.edited_id->get());
    bson_concat(with_id.raw(), &parsed->get());
    return mongo::edit::ReplaceDocument{std::move(with_id), *dialog.edited_id};
}

}  // namespace ql::gui::dialogs
