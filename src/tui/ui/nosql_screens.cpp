/*
 * Draws the popups of the NoSQL screens: confirmation, value viewer, index list, input form and
 * transfer dialog. draw_nosql_modal picks one from the open modal and passes on its state, which
 * is read and not changed. Each popup is placed in the given area, cleared and framed by frame(),
 * then filled, so nothing may be written before that call. Text cursors are stored as byte offsets
 * and turned into character columns here. The lists keep no scroll offset of their own but derive
 * the first row from the selection on each draw.
 */
#include "tui/ui/nosql_screens.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "engine/nosql/mongo/print.hpp"

#include "lib/term/widgets.hpp"
#include "tui/nosql_transfer.hpp"
#include "tui/ui/frame.hpp"

namespace ql::tui {

using term::Line;
using term::Rect;
using term::Span;
using term::Style;

namespace {

// Values too large for a coordinate stop at 65535 instead of wrapping round to a small one that
// would land on the screen.
std::uint16_t u16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); }
// Stops at 0, so a popup narrower than its margins gives an empty width and not a huge one.
std::uint16_t minus(std::uint16_t a, std::uint16_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }
Style fg(term::Color c) { return Style{}.with_fg(c); }

// Clears the popup before drawing its border, so it wipes anything already drawn there. Callers
// keep their content one cell inside on each side.
void frame(term::Buffer& buf, Rect popup, std::string title, term::Color border) {
    term::clear(popup, buf);
    term::Block block;
    block.title = Line(std::move(title));
    block.border_style = fg(border);
    block.render(popup, buf);
}

void draw_confirm(term::Buffer& buf, Rect area, const NoSqlConfirmState& confirm) {
    const Rect popup = centered_rect(60, 30, area);
    frame(buf, popup, " Confirmation ", term::kRed);
    const Rect text{u16(popup.x + 2), u16(popup.y + 1), minus(popup.width, 4), minus(popup.height, 2)};
    std::vector<Line> lines;
    lines.emplace_back(fmt::format("⚠ {}", confirm.title), Style{}.with_fg(term::kYellow).with(term::kBold));
    const std::size_t room = text.height >= 4 ? text.height - 3u : 0;
    for (std::size_t i = 0; i < confirm.lines.size() && i < room; ++i) {
        lines.emplace_back(fmt::format("  {}", confirm.lines[i]), fg(term::kWhite));
    }
    if (confirm.lines.size() > room) {
        lines.emplace_back(fmt::format("  … et {} autre(s)", confirm.lines.size() - room), fg(term::kDarkGray));
    }
    lines.emplace_back("");
    // These keys are painted text, so a change of key binding has to be made here as well.
    lines.push_back(Line(std::vector<Span>{
        {" o ", Style{}.with_fg(term::kWhite).with_bg(term::kRed).with(term::kBold)},
        {" Oui  ", fg(term::kGray)},
        {" N/Entrée/Échap ", Style{}.with_fg(term::kWhite).with_bg(term::kDarkGray).with(term::kBold)},
        {" Non", fg(term::kGray)}}));
    term::Paragraph p;
    p.text = std::move(lines);
    p.wrap_trim = false;
    p.render(text, buf);
}

// Follows the same steps as nosql_parts::draw_viewer but is a separate function; draw_nosql_modal
// below calls this one, and a change to one does not reach the other.
void draw_viewer(term::Buffer& buf, Rect area, const ValueViewerState& viewer) {
    const Rect popup = centered_rect(70, 80, area);
    const std::size_t visible = minus(popup.height, 2);
    const std::size_t count = viewer.lines.size();
    // The range counts from 1 and its end stops at the line count: 25 lines, 20 visible and scroll
    // 5 give [6-25/25].
    const std::string position =
        count > visible ? fmt::format(" [{}-{}/{}]", viewer.scroll + 1, std::min(viewer.scroll + visible, count), count)
                        : std::string();
    frame(buf, popup, fmt::format(" {}{} (↑/↓ défiler, Échap fermer) ", viewer.title, position), term::kCyan);
    // Two rows go to the border, so a lower popup has no row for text.
    if (popup.height < 3) {
        return;
    }
    for (std::size_t i = 0; i < visible && viewer.scroll + i < count; ++i) {
        buf.set_string(u16(popup.x + 1), u16(popup.y + 1 + i), viewer.lines[viewer.scroll + i], {},
                       minus(popup.width, 2));
    }
}

std::string document_shell_text(const engine::nosql::mongo::BsonDoc& doc) {
    namespace mongo = engine::nosql::mongo;
    // The value made by from_doc lives until the end of this statement, so what get() returns can
    // be used during the call but must not be kept.
    return mongo::format_shell_value(mongo::BsonValue::from_doc(doc).get(), mongo::ShellPrintMode::Compact);
}

void draw_index_list(term::Buffer& buf, Rect area, const IndexListState& list) {
    const Rect popup = centered_rect(70, 60, area);
    frame(buf, popup,
          fmt::format(" Index de {}.{} (n nouveau, d supprimer, r recharger, Échap fermer) ", list.database,
                      list.collection),
          term::kCyan);
    const std::uint16_t width = minus(popup.width, 2);
    std::uint16_t y = u16(popup.y + 1);
    // Counts the rows that entries cannot use: the two border rows, and a third for an error
    // message.
    std::size_t header = 2;
    // An error does not hide the list: indexes still held are drawn under the message. The note
    // for an empty list appears only when there is no error.
    if (list.error) {
        buf.set_string(u16(popup.x + 1), y++, fmt::format("Erreur : {}", *list.error), fg(term::kRed), width);
        header = 3;
    } else if (list.indexes.empty()) {
        buf.set_string(u16(popup.x + 1), y, "Aucun index", fg(term::kDarkGray), width);
        return;
    }
    // Ensures at least one visible row, and keeps the subtraction below from wrapping.
    if (popup.height <= header) {
        return;
    }
    const std::size_t visible = popup.height - header;
    // The selected entry becomes the last row once it would fall out of view. A popup 12 high has
    // 10 rows, so entry 12 gives first 3; with an error there are 9 rows and first is 4.
    const std::size_t first = list.selected + 1 > visible ? list.selected + 1 - visible : 0;
    for (std::size_t i = first; i < list.indexes.size() && i < first + visible; ++i) {
        const auto& index = list.indexes[i];
        std::vector<std::string> options;
        if (index.unique) {
            options.emplace_back("unique");
        }
        if (index.sparse) {
            options.emplace_back("sparse");
        }
        // Tests whether a lifetime is present, not its value, so an index that expires after 0
        // seconds still shows "TTL 0 s".
        if (index.expire_after_seconds) {
            options.push_back(fmt::format("TTL {} s", *index.expire_after_seconds));
        }
        if (index.partial_filter_expression) {
            options.push_back(fmt::format("partiel {}", document_shell_text(*index.partial_filter_expression)));
        }
        if (index.hidden) {
            options.emplace_back("caché");
        }
        std::string line = fmt::format("{}  {}", index.name, document_shell_text(index.key));
        // The brackets appear only when some option is set, for example [unique, TTL 60 s].
        if (!options.empty()) {
            line += fmt::format("  [{}]", fmt::join(options, ", "));
        }
        const Style style = i == list.selected ? Style{}.with_fg(term::kBlack).with_bg(term::kCyan).with(term::kBold)
                                               : Style{};
        buf.set_string(u16(popup.x + 1), y++, line, style, width);
    }
}

// Gives the grey text for an empty field. The result points at a literal or into the field itself,
// so it must not outlive the form; draw_form copies it at once.
std::string_view value_placeholder(const NoSqlFormState& form, const FormField& field) {
    // The value field is recognised by its exact label, so renaming the label also switches off
    // the hints that depend on the type.
    if (field.label != "Valeur") {
        return field.placeholder;
    }
    // Only a new-key form has a type to go by. The size test protects the read of fields[1] below.
    if (!std::holds_alternative<form_kind::NewKey>(form.kind) || form.fields.size() < 2) {
        return {};
    }
    // The type is read from the second field, so the order of the fields in a new-key form
    // matters.
    const std::string& type = form.fields[1].value;
    if (type == "set" || type == "list") {
        return R"(["a", "b"])";
    }
    if (type == "zset") {
        return R"({"membre": 1.5})";
    }
    if (type == "hash") {
        return R"({"champ": "valeur"})";
    }
    if (type == "stream") {
        return R"({"champ": "valeur"} (une entrée))";
    }
    // Any type not matched above, including an empty one, is treated as plain text.
    return "texte";
}

void draw_form(term::Buffer& buf, Rect area, const NoSqlFormState& form) {
    const Rect popup = centered_rect(60, 40, area);
    frame(buf, popup, fmt::format(" {} (Tab champ suivant, Entrée valider, Échap annuler) ", form.title), term::kCyan);
    const std::uint16_t width = minus(popup.width, 4);
    for (std::size_t i = 0; i < form.fields.size(); ++i) {
        // Each field takes two rows, the second left blank.
        const std::size_t y = popup.y + 1 + 2 * i;
        // Stops before the bottom border. In a popup 8 high at y 0, fields go on rows 1, 3 and 5;
        // a fourth would fall on row 7, the border, and is not drawn.
        if (y + 1 >= popup.bottom()) {
            break;
        }
        const auto& f = form.fields[i];
        const bool focused = i == form.focus;
        const Style style = fg(focused ? term::kCyan : term::kGray);
        std::vector<Span> spans{{fmt::format("{}: ", f.label), style}, {f.value, style}};
        // A focused choice field shows its arrows even when it is empty; otherwise an empty value
        // shows its placeholder.
        if (focused && !f.choices.empty()) {
            spans.push_back({" (←/→)", fg(term::kDarkGray)});
        } else if (f.value.empty()) {
            spans.push_back({std::string(value_placeholder(form, f)), fg(term::kDarkGray)});
        }
        buf.set_line(u16(popup.x + 2), u16(y), Line(std::move(spans)), width);
        if (focused && f.choices.empty()) {
            // The 4 is the margin of two plus the ": " after the label. The cursor offset counts
            // bytes, so the part before it is cut out and its characters counted. With x 10, label
            // "Valeur" and offset 3 in "été", two characters precede the cursor and the column is
            // 22.
            const std::size_t col = popup.x + 4 + base::char_count(f.label) +
                                    base::char_count(std::string_view(f.value).substr(0, std::min(form.cursor, f.value.size())));
            // A value longer than the row leaves the cursor on the last cell of the text area
            // instead of over the border.
            draw_text_cursor(buf, u16(std::min<std::size_t>(col, popup.x + 2 + (width > 0 ? width - 1 : 0))), u16(y));
        }
    }
}

void draw_transfer(term::Buffer& buf, Rect area, const TuiNosqlTransfer& t) {
    using F = TransferField;
    const Rect popup = centered_rect(60, 70, area);
    const char* title = t.mode == TransferMode::ResultExport ? " Exporter le résultat "
                        : t.mode == TransferMode::Export     ? " Exporter "
                                                             : " Importer ";
    frame(buf, popup, title, term::kCyan);
    const Rect content{u16(popup.x + 2), u16(popup.y + 1), minus(popup.width, 4), minus(popup.height, 2)};
    const bool mongo = t.engine == engine::config::DbType::MongoDB;
    // This list decides which rows exist and in what order; the switch below only supplies their
    // label and value.
    const auto fields = transfer_form_fields(t);
    std::vector<Line> lines;
    // Holds the index of the collections row, and by being set also tells later steps that the
    // form has such a row.
    std::optional<std::size_t> items_line;
    std::optional<std::pair<std::size_t, std::size_t>> cursor;  // (line, column)
    const auto check = [](bool on) { return std::string(on ? "[x]" : "[ ]"); };
    for (const F f : fields) {
        std::string label, value;
        switch (f) {
            case F::Format: label = "Format"; value = fmt::format("◀ {} ▶", transfer_format_name(t.format)); break;
            case F::Path:
                label = mongo && t.mode != TransferMode::ResultExport ? "Dossier" : "Fichier";
                value = t.path;
                break;
            case F::Database:
                label = "Base";
                // An index past the end, as with an empty list, shows a dash instead of reading
                // the list.
                value = t.database_index < t.databases.size() ? fmt::format("◀ {} ▶", t.databases[t.database_index])
                                                              : std::string("-");
                break;
            case F::Pattern: label = "Motif"; value = t.pattern; break;
            // Shares t.pattern with the pattern field, so both labels show and edit the same text.
            case F::Filter: label = "Filtre (une collection)"; value = t.pattern; break;
            case F::Overwrite:
                label = mongo ? "Remplacer les documents de même _id" : "Écraser les clés existantes";
                value = check(t.overwrite);
                break;
            case F::KeepText: label = "Tout garder en texte"; value = check(t.keep_text); break;
            case F::IsoDates: label = "Reconnaître les dates ISO"; value = check(t.iso_dates); break;
            case F::Items: {
                label = "Collections";
                const auto checked = std::count_if(t.items.begin(), t.items.end(), [](const auto& i) { return i.checked; });
                value = fmt::format("{}/{} choisie(s)", checked, t.items.size());
                // Taken before this row is added, so the current size is the index it will get.
                items_line = lines.size();
                break;
            }
        }
        const Style style = f == t.focus ? Style{}.with_fg(term::kCyan).with(term::kBold) : fg(term::kGray);
        if (f == t.focus && (f == F::Path || f == F::Pattern || f == F::Filter)) {
            const std::string& text = f == F::Path ? t.path : t.pattern;
            // The offset is held within the text, since substr throws when its start is past the
            // end and the count must match real characters.
            const std::size_t at = std::min(f == F::Path ? t.path_cursor : t.pattern_cursor, text.size());
            // The column is the label, two cells for ": ", then the characters before the cursor.
            // Label "Fichier" with offset 5 in "/tmp/x" gives 7 + 2 + 5 = 14.
            cursor = std::pair{lines.size(), base::char_count(label) + 2 + base::char_count(std::string_view(text).substr(0, at))};
        }
        lines.push_back(Line(std::vector<Span>{{fmt::format("{}: ", label), style}, {value, style}}));
    }
    if (items_line) {
        // Worked out with signed numbers, because a low popup gives a negative result, which then
        // means no list. Height 20 with the collections row at index 4 leaves 12 rows.
        const long room = static_cast<long>(content.height) - static_cast<long>(*items_line + 4);
        if (room > 0) {
            const auto rows = static_cast<std::size_t>(room);
            // The window follows item_index even when another field has the focus: with 12 rows
            // and item 15, items 4 to 15 are shown.
            const std::size_t first = t.item_index < rows ? 0 : t.item_index - rows + 1;
            for (std::size_t i = first; i < t.items.size() && i < first + rows; ++i) {
                const auto& item = t.items[i];
                const Style style = i == t.item_index && t.focus == F::Items
                                        ? Style{}.with_fg(term::kBlack).with_bg(term::kCyan)
                                        : Style{};
                // The mark tells whether a file was found for the collection, which matters on
                // import alone.
                const char* found = t.mode != TransferMode::Import ? "" : item.file_found ? " ✓" : " ✗";
                lines.emplace_back(
                    fmt::format("  {} {}.{}{}", check(item.checked), item.database, item.collection, found), style);
            }
        }
    }
    if (t.format == engine::nosql::mongo::TransferFormat::Csv && mongo) {
        lines.emplace_back("CSV : null et champ absent s'exportent tous deux vides ", fg(term::kDarkGray));
        lines.emplace_back("une chaîne vide s'écrit \"\" ", fg(term::kDarkGray));
        lines.emplace_back("à l'import, vide = champ absent, null = valeur nulle.", fg(term::kDarkGray));
    }
    lines.emplace_back("");
    // One status line is chosen by priority: running work first, then a question about an existing
    // file, then the keys. The order hides the key help while an answer or the end of the work is
    // awaited.
    if (t.progress) {
        // current counts from 0, so the first of three steps reads 1/3.
        lines.emplace_back(fmt::format("En cours : {} ({}/{})", t.progress->label, t.progress->current + 1, t.progress->total),
                           Style{}.with_fg(term::kYellow).with(term::kBold));
    } else if (!t.existing_files.empty()) {
        // Asks about one file at a time, the first in the list.
        lines.emplace_back(fmt::format("{} existe déjà : y remplace, autre touche garde", t.existing_files.front()),
                           Style{}.with_fg(term::kYellow).with(term::kBold));
    } else if (t.mode == TransferMode::ResultExport) {
        lines.emplace_back("←/→ format | Entrée exporter | Échap annuler", fg(term::kDarkGray));
    } else if (items_line) {
        lines.emplace_back("Tab champ | Espace cocher | a/n tout/rien | Entrée lancer | Échap annuler", fg(term::kDarkGray));
    } else {
        lines.emplace_back("Tab champ | ←/→ changer | Entrée lancer | Échap annuler", fg(term::kDarkGray));
    }
    term::Paragraph p;
    p.text = std::move(lines);
    p.render(content, buf);
    if (cursor) {
        // The content is four cells narrower than the popup, so its last column is width - 5:
        // column 55 in a popup 60 wide.
        const std::size_t last = popup.width >= 5 ? popup.width - 5u : 0u;
        // Drawn after the paragraph, which would otherwise paint over it. The line index recorded
        // above serves as the row within the content.
        draw_text_cursor(buf, u16(content.x + std::min(cursor->second, last)), u16(content.y + cursor->first));
    }
}

}  // namespace

// The open modal and its state must both be present. If the state is missing, nothing is drawn and
// the screen below stays as it is.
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
