// The document editor of a MongoDB documents tab: the document as shell text, parsed on
// every change, and the replacement (by the document's _id) or insertion it submits.
#pragma once

#include "engine/nosql/mongo/bson_value.hpp"
#include "engine/nosql/mongo/edits.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace ql::gui::dialogs {

struct DocumentEditorDialog {
    std::string connection;
    std::string db;
    std::string collection;
    std::string text;
    std::optional<std::pair<std::string, std::size_t>> parse_error;  // message, byte position
    std::optional<std::string> error;
    std::optional<std::string> parsed_text;
    std::optional<engine::nosql::mongo::BsonValue> edited_id;  // none for a new document
    std::uint64_t tab_id = 0;
};

// The document as indented shell text.
[[nodiscard]] std::string document_shell_text(const engine::nosql::mongo::BsonDoc& document);
// A copy when `source` is given (its shell text), else an empty document to fill in.
[[nodiscard]] DocumentEditorDialog new_document_modal(std::string connection, std::string db, std::string collection,
                                                      std::uint64_t tab_id,
                                                      const engine::nosql::mongo::BsonDoc* source = nullptr);
[[nodiscard]] DocumentEditorDialog edit_document_modal(std::string connection, std::string db,
                                                       std::string collection, std::uint64_t tab_id,
                                                       const engine::nosql::mongo::BsonDoc& document);
// "{message} (ligne {}, colonne {})", the column counted in characters.
[[nodiscard]] std::string cursor_line_column(std::string_view text, std::string_view message, std::size_t position);
// Parses the text again when it changed since the last parse.
void reparse_document(DocumentEditorDialog& dialog);
// The write the editor submits, or the message it shows instead.
[[nodiscard]] std::expected<engine::nosql::mongo::DocumentEdit, std::string> document_editor_write(
    const DocumentEditorDialog& dialog);

}  // namespace ql::gui::dialogs
