/*
 * Draws the list of a collection's indexes, one per row, with its name, key and options. Documents
 * such as the key and the partial filter are turned into compact shell text by
 * document_shell_text. The list scrolls just far enough to keep the selected index in view, and an
 * error takes a row of its own above it. Rows are written straight into the buffer, with y moving
 * down as each is drawn.
 */
#include "tui/ui/modals/nosql_parts.hpp"

#include "engine/nosql/mongo/print.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui::nosql_parts {

namespace {

// The value made from the document is a temporary that lives until the whole return expression is
// done, so the pointer from get() must not be kept beyond it.
std::string document_shell_text(const engine::nosql::mongo::BsonDoc& doc) {
    namespace mongo = engine::nosql::mongo;
    return mongo::format_shell_value(mongo::BsonValue::from_doc(doc).get(), mongo::ShellPrintMode::Compact);
}

}  // namespace

void draw_index_list(term::Buffer& buf, Rect area, const IndexListState& list) {
    const Rect popup = centered_rect(70, 60, area);
    frame(buf, popup,
          fmt::format(" Index de {}.{} (n nouveau, d supprimer, r recharger, Échap fermer) ", list.database,
                      list.collection),
          term::kCyan);
    const std::uint16_t width = minus(popup.width, 2);
    std::uint16_t y = u16(popup.y + 1);
    // Counts the rows that cannot hold an index: the two borders, and a third when an error is
    // shown.
    std::size_t header = 2;
    // An error does not end the drawing, so indexes already in the list still appear below it. The
    // "Aucun index" text is for an empty list without an error.
    if (list.error) {
        buf.set_string(u16(popup.x + 1), y++, fmt::format("Erreur : {}", *list.error), fg(term::kRed), width);
        header = 3;
    } else if (list.indexes.empty()) {
        buf.set_string(u16(popup.x + 1), y, "Aucun index", fg(term::kDarkGray), width);
        return;
    }
    // Must come before the subtraction below, which is unsigned and would wrap to a huge row
    // count.
    if (popup.height <= header) {
        return;
    }
    const std::size_t visible = popup.height - header;
    // With 10 visible rows, selecting index 9 keeps first at 0, while selecting index 12 gives 13
    // - 10 = 3 and shows 3 to 12.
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
        // Tests whether a value is present, not its size, so a TTL of 0 seconds is listed too.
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
        if (!options.empty()) {
            line += fmt::format("  [{}]", fmt::join(options, ", "));
        }
        const Style style = i == list.selected ? Style{}.with_fg(term::kBlack).with_bg(term::kCyan).with(term::kBold)
                                               : Style{};
        buf.set_string(u16(popup.x + 1), y++, line, style, width);
    }
}

}  // namespace ql::tui::nosql_parts
