/*
 * Draws the popup for exporting or importing NoSQL data, or exporting a result.
 * transfer_form_fields decides which fields appear and in what order, and the loop turns each into
 * one line. On the way it notes where the Items line is and where the text cursor belongs, both as
 * indexes into lines. The collection list, CSV notes and a closing status or help line are
 * appended after the fields, so those indexes stay valid. The paragraph is rendered first and the
 * cursor drawn over it.
 */
#include "tui/ui/modals/nosql_parts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui::nosql_parts {

void draw_transfer(term::Buffer& buf, Rect area, const TuiNosqlTransfer& t) {
    using F = TransferField;
    const Rect popup = centered_rect(60, 70, area);
    const char* title = t.mode == TransferMode::ResultExport ? " Exporter le résultat "
                        : t.mode == TransferMode::Export     ? " Exporter "
                                                             : " Importer ";
    frame(buf, popup, title, term::kCyan);
    const Rect content{u16(popup.x + 2), u16(popup.y + 1), minus(popup.width, 4), minus(popup.height, 2)};
    const bool mongo = t.engine == engine::config::DbType::MongoDB;
    const auto fields = transfer_form_fields(t);
    std::vector<Line> lines;
    // Stays empty when the form has no Items field. It then switches off the collection list and
    // also affects which key help is shown.
    std::optional<std::size_t> items_line;
    std::optional<std::pair<std::size_t, std::size_t>> cursor;  // (line, column)
    const auto check = [](bool on) { return std::string(on ? "[x]" : "[ ]"); };
    for (const F f : fields) {
        std::string label, value;
        switch (f) {
            case F::Format: label = "Format"; value = fmt::format("◀ {} ▶", transfer_format_name(t.format)); break;
            case F::Path:
                // A MongoDB transfer names a folder here, while a result export or another engine
                // names a single file.
                label = mongo && t.mode != TransferMode::ResultExport ? "Dossier" : "Fichier";
                value = t.path;
                break;
            case F::Database:
                label = "Base";
                // An index past the end, as with an empty database list, shows "-" instead of
                // reading outside the vector.
                value = t.database_index < t.databases.size() ? fmt::format("◀ {} ▶", t.databases[t.database_index])
                                                              : std::string("-");
                break;
            case F::Pattern: label = "Motif"; value = t.pattern; break;
            // Filter and Pattern edit the same string, t.pattern, and share pattern_cursor. They
            // differ here only in their label.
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
                // Taken before the line is pushed, so it is the index this line is about to get.
                items_line = lines.size();
                break;
            }
        }
        const Style style = f == t.focus ? Style{}.with_fg(term::kCyan).with(term::kBold) : fg(term::kGray);
        // Only these three fields hold typed text, so the others never set a cursor.
        if (f == t.focus && (f == F::Path || f == F::Pattern || f == F::Filter)) {
            const std::string& text = f == F::Path ? t.path : t.pattern;
            const std::size_t at = std::min(f == F::Path ? t.path_cursor : t.pattern_cursor, text.size());
            // The column is counted from the start of the line, with 2 for ": ". For "Motif" with
            // the cursor after 3 characters it is 5 + 2 + 3 = 10.
            cursor = std::pair{lines.size(), base::char_count(label) + 2 + base::char_count(std::string_view(text).substr(0, at))};
        }
        lines.push_back(Line(std::vector<Span>{{fmt::format("{}: ", label), style}, {value, style}}));
    }
    if (items_line) {
        const long room = static_cast<long>(content.height) - static_cast<long>(*items_line + 4);
        if (room > 0) {
            const auto rows = static_cast<std::size_t>(room);
            // Keeps the current item in view. With 5 rows, item 4 leaves first at 0, while item 7
            // gives 7 - 5 + 1 = 3 and shows items 3 to 7.
            const std::size_t first = t.item_index < rows ? 0 : t.item_index - rows + 1;
            for (std::size_t i = first; i < t.items.size() && i < first + rows; ++i) {
                const auto& item = t.items[i];
                // The current item is highlighted only while the list has the focus, though its
                // position still decides the scrolling.
                const Style style = i == t.item_index && t.focus == F::Items
                                        ? Style{}.with_fg(term::kBlack).with_bg(term::kCyan)
                                        : Style{};
                // The mark tells whether an item's file was found, which is shown for imports
                // only.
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
    // Progress comes before the overwrite question, and both come before the key help, so one of
    // these lines is shown at a time. current counts from 0 and is shown from 1.
    if (t.progress) {
        lines.emplace_back(fmt::format("En cours : {} ({}/{})", t.progress->label, t.progress->current + 1, t.progress->total),
                           Style{}.with_fg(term::kYellow).with(term::kBold));
    } else if (!t.existing_files.empty()) {
        // Only the first existing file is named, even when there are several.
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
        // The last column of the content: a popup 60 wide has 56 columns of content, so 55. Below
        // 5 columns it is 0, which avoids an unsigned wrap.
        const std::size_t last = popup.width >= 5 ? popup.width - 5u : 0u;
        // The line index serves directly as the row, which relies on every line before it taking
        // exactly one row.
        draw_text_cursor(buf, u16(content.x + std::min(cursor->second, last)), u16(content.y + cursor->first));
    }
}

}  // namespace ql::tui::nosql_parts
