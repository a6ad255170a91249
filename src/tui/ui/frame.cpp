/*
 * Lays out and paints one whole frame from the state: four panels, the status rows, the key-hint
 * line, then the open dialog on top. The layout comes first and depends on the text, since
 * panel_areas asks status_line_height how many rows the status needs and gives the panels the
 * rest. draw_status later builds the same rows again, so counting and painting have to follow the
 * same wrapping rules. The hit areas are emptied at the start of a frame and filled again while
 * the panels draw, so they match what is on screen.
 */
#include "tui/ui/frame.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tui/ui/widgets/widgets.hpp"
#include "base/text.hpp"
#include "lib/term/widgets.hpp"
#include "engine/db/engine_label.hpp"
#include "engine/nosql/redis/connection.hpp"
#include "tui/ui/modals/modals.hpp"
#include "tui/ui/modals/nosql.hpp"
#include "tui/ui/modals/transfer.hpp"
#include "tui/ui/panels.hpp"

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace cfg = ql::engine::config;

namespace {

// Paints the wrapped status text first and the sign-in address below it. The height of the area
// was worked out by status_line_height, so a row added here must be counted there too, or it has
// no room.
void draw_status(term::Buffer& buf, Rect area, const AppState& state) {
    term::Paragraph p;
    p.text = status_rows(state, area.width);
    if (state.sign_in_notice) {
        // The whole sign-in address stays visible: cut by characters, not words.
        const std::string& address = state.sign_in_notice->address;
        // At least one character per piece: with a piece of zero the inner loop would not move
        // `end`, and the outer loop would run forever.
        const std::size_t piece = area.width < 2 ? 1 : area.width;
        std::size_t pos = 0;
        while (pos < address.size()) {
            std::size_t end = pos;
            // Steps over whole UTF-8 characters, so a character of several bytes is not cut in
            // two. An address of 100 characters at width 80 gives one row of 80 and one of 20.
            for (std::size_t n = 0; n < piece && end < address.size(); ++n) {
                char32_t cp = 0;
                bool truncated = false;
                end += base::decode_utf8(address, end, cp, truncated);
            }
            p.text.push_back(Line(address.substr(pos, end - pos), fg(term::kCyan)));
            pos = end;
        }
    }
    p.style = Style{}.with_bg(term::kDarkGray);
    p.render(area, buf);
}

// Handles just the dialogs for which modal_popup_area gives a rectangle; for the others it returns
// at once and draw_tui's later calls draw them. A dialog added here needs its case in
// modal_popup_area as well.
void draw_modal(term::Buffer& buf, Rect area, const AppState& state) {
    const auto popup = modal_popup_area(state, area);
    if (!popup) {
        return;
    }
    if (state.modal == TuiModal::NewConnection || state.modal == TuiModal::EditConnection) {
        draw_connection_form(buf, *popup, state);
    } else if (state.modal == TuiModal::DeleteRow) {
        draw_delete_row(buf, *popup, state);
    }
}

}  // namespace

// Both the height count and the painting use this result, which keeps them in step. Width 0 leaves
// no columns to wrap into, so the line comes back unwrapped as a single row.
std::vector<Line> status_rows(const AppState& state, std::uint16_t width) {
    if (width == 0) {
        return {status_text_line(state)};
    }
    // A long message (the help, an error) wraps instead of losing its end.
    auto rows = term::wrap_line(status_text_line(state), width, true);
    // Rows past the limit are dropped without a mark, so a very long message cannot squeeze the
    // panels out of the screen.
    if (rows.size() > kStatusRowsMax) {
        rows.resize(kStatusRowsMax);
    }
    return rows;
}

// Adds the rows of the sign-in address, if there is one, to the rows of the status text.
// panel_areas reserves this height before anything is drawn.
std::uint16_t status_line_height(const AppState& state, std::uint16_t width) {
    const std::size_t status = status_rows(state, width).size();
    // The width test also guards the division below against zero.
    if (width == 0 || !state.sign_in_notice) {
        return static_cast<std::uint16_t>(status);
    }
    const std::size_t chars = base::char_count(state.sign_in_notice->address);
    // Division rounded up: 130 characters at width 80 give (130 + 79) / 80 = 2 rows. An empty
    // address still counts as one row, and 2000 characters, which would need 25 rows, are held to
    // 12 so that the panels keep some space.
    const std::size_t rows = std::clamp<std::size_t>((chars + width - 1) / width, 1, 12);
    return static_cast<std::uint16_t>(rows + status);
}

// Three spans per hint: the key on a dark background, its description, and an unstyled space that
// separates it from the next key. The pair "q", "Quit" becomes " q ", "Quit " and " ".
std::vector<Span> hint_spans(const std::vector<Hint>& hints) {
    std::vector<Span> spans;
    for (const auto& [key, description] : hints) {
        spans.push_back({fmt::format(" {} ", key), Style{}.with_fg(term::kWhite).with_bg(term::kDarkGray)});
        spans.push_back({fmt::format("{} ", description), fg(term::kGray)});
        spans.push_back({" ", {}});
    }
    return spans;
}

// Joins the version, the connection part and the message as three spans with their own colours.
// status_rows wraps them as one text, so a long connection name leaves less of the first row to
// the message.
Line status_text_line(const AppState& state) {
    std::string conn;
    if (state.active_connection) {
        conn = fmt::format("Connected: {} ({}) | ", state.active_connection->name,
                           engine::db::engine_label(*state.active_connection));
        // A new attempt can run while a connection is still active, so both are shown, as in
        // "Connected: sales (MariaDB) | ⏳ Connecting... | ".
        if (state.connecting) {
            conn += "⏳ Connecting... | ";
        }
    } else if (state.connecting) {
        conn = "⏳ Connecting... | ";
    } else {
        conn = "Disconnected | ";
    }
    // A message of several lines (a server's error) reads on as one.
    std::string status = state.status;
    // Works on a copy, so the state keeps its line breaks. Each character is replaced by one space
    // and runs are not merged: "\r\n\t" becomes three spaces.
    std::replace_if(status.begin(), status.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return Line(std::vector<Span>{{fmt::format(" v{} | ", kVersion), fg(term::kGray)},
                                  {conn, fg(term::kGreen)},
                                  {status, fg(term::kWhite)}});
}

// Picks the hints by precedence, each stage returning before the next: a running query, then an
// open dialog, then an active filter, and last the focused panel. The order has to follow which
// part of the program gets the keys, or the line would offer keys that do nothing.
std::vector<Hint> key_hints(const AppState& state) {
    if (state.query_running) {
        // Only these keys act until the run ends, a dialog's too; typing goes on in the
        // focused field.
        if (!state.query_cancellable) {
            // MongoDB's driver cannot interrupt a command: no Esc, but quitting never waits.
            return {{"Ctrl+Q", "Quitter sans attendre"}};
        }
        return {{"Esc", "Cancel query"}, {"Ctrl+Q", "Cancel and quit"}};
    }
    // Each dialog's case returns, and None alone goes on to the panel hints. There is no default,
    // so a dialog kind added without a case would show the hints of the panel behind it.
    switch (state.modal) {
        case TuiModal::None: break;
        case TuiModal::NewConnection:
        case TuiModal::EditConnection:
            return {{"Tab", "Next field"}, {"Enter", "Save"}, {"Esc", "Cancel"}, {"←/→", "Cycle value"}};
        case TuiModal::EditRow:
        case TuiModal::AddRow:
            return {{"Tab", "Next field"}, {"Enter", "Save"}, {"Esc", "Cancel"}};
        case TuiModal::DeleteRow:
            return {{"y", "Confirm"}, {"n/Esc", "Cancel"}};
        case TuiModal::Truncate:
            return {{"y", "Confirm"}, {"n/Esc", "Cancel"}};
        case TuiModal::BatchTruncate:
            return {{"Space", "Toggle"}, {"a/n", "All/None"}, {"Enter", "Truncate"}, {"Esc", "Cancel"}};
        case TuiModal::SchemaDialog:
            return {{"v", "View"}, {"a", "Add col"}, {"m", "Modify"}, {"r", "Rename"}, {"d", "Drop"}, {"Esc", "Close"}};
        case TuiModal::Export:
        case TuiModal::Import:
            return {{"Tab", "Completion"}, {"Enter", "Confirm"}, {"Esc", "Cancel"}, {"←/→", "Cycle format"}};
        case TuiModal::BatchExport:
        case TuiModal::BatchImport:
            return {{"Tab", "Completion"}, {"Space", "Toggle"}, {"a/n", "All/None"}, {"Enter", "Start"}, {"Esc", "Cancel"}};
        case TuiModal::FolderPrompt:
            return {{"Enter", "Confirm"}, {"Esc", "Cancel"}};
        case TuiModal::NoSqlConfirm:
            return {{"o", "Oui"}, {"N/Entrée/Échap", "Non"}};
        case TuiModal::ValueViewer:
            return {{"↑/↓", "Défiler"}, {"PgUp/PgDn", "Page"}, {"Échap", "Fermer"}};
        case TuiModal::IndexList:
            return {{"↑/↓", "Choisir"}, {"n", "Nouvel index"}, {"d", "Supprimer"}, {"r", "Recharger"}, {"Échap", "Fermer"}};
        case TuiModal::NoSqlForm:
            return {{"Tab", "Champ suivant"}, {"←/→", "Choix"}, {"Entrée", "Valider"}, {"Échap", "Annuler"}};
        case TuiModal::NoSqlTransfer:
            return {{"Tab", "Champ"}, {"←/→", "Format/Base"}, {"Espace", "Cocher"}, {"a/n", "Tout/Rien"},
                    {"Entrée", "Lancer"}, {"Échap", "Annuler"}};
    }
    // May hold no value; the comparisons with MongoDB and Redis below are then false and the
    // tables panel falls to its SQL hints.
    const auto engine = current_engine(state);
    // While a filter is being typed, letters such as "n" or "d" are text, so the panel's own hints
    // are left out, and so is the one for a pending connection.
    if (state.table_filter_active || state.result_filter_active) {
        return {{"Type", "Filter"}, {"Enter", "Apply"}, {"Esc", "Cancel"}, {"Backspace", "Delete"}};
    }
    std::vector<Hint> hints;
    // Goes in front of the panel's hints, so it is the last to be lost when the single hint row is
    // too narrow for all of them.
    if (state.connect_attempt) {
        hints.emplace_back("Esc", "Annuler la connexion");
    }
    // A Hint holds string views and not the text itself. The literals used here live as long as
    // the program; a temporary string passed in would leave views to freed memory.
    const auto add = [&](std::initializer_list<Hint> list) { hints.insert(hints.end(), list); };
    switch (state.focus) {
        case Focus::Connections:
            if (state.selected_folder) {
                add({{"Enter/←/→", "Fold"}, {"r", "Rename"}, {"d", "Delete"}, {"f", "New folder"}, {"n", "New conn"},
                     {"Tab", "Next panel"}});
            } else {
                add({{"Enter", "Connect"}, {"n", "New"}, {"e", "Edit"}, {"d", "Delete"}, {"m", "Move"},
                     {"f", "New folder"}, {"Tab", "Next panel"}, {"F6/F7 Ctrl+O/L", "Exp/Imp"}});
            }
            break;
        case Focus::Tables:
            if (engine == cfg::DbType::MongoDB) {
                add({{"Enter", "Documents"}, {"Space", "Déplier"}, {"s", "Index"}, {"t", "Vider"},
                     {"h/H", "Masquer/Voir"}, {"E/I", "Exp/Imp JSON/JSONL/CSV"}});
            } else if (engine == cfg::DbType::Redis) {
                add({{"Enter", "Ouvrir/Déplier"}, {"/", "Motif SCAN"}, {"n", "Nouvelle clé"}, {"t", "FLUSHDB"},
                     {"h/H", "Masquer/Voir"}, {"E/I", "Exp/Imp JSON/CSV"}});
            } else {
                add({{"/", "Filter"}, {"Enter", "Select"}, {"Space", "Expand"}, {"s", "Schema"}, {"t", "Truncate"},
                     {"h/H", "Hide/Show hidden"}, {"E/I", "Batch exp/imp"}, {"F6/F7 Ctrl+O/L", "Exp/Imp"}});
            }
            break;
        case Focus::Editor:
            // The open completion list comes before the selection, and the selection before the
            // engine, because Enter and Esc mean something else in each of these situations.
            if (state.completion_open) {
                add({{"↑/↓", "Navigate"}, {"Enter", "Accept"}, {"Esc", "Dismiss"}, {"Ctrl+Space/K", "Refresh"}});
            } else if (state.editor_selection.first && state.editor_selection.second) {
                add({{"Ctrl+C", "Copy"}, {"Ctrl+X", "Cut"}, {"Ctrl+A", "Select all"}, {"Esc", "Deselect"}});
            } else if (is_nosql(engine)) {
                add({{"F5/Ctrl+G", "Tout exécuter"}, {"Ctrl+↵/E", "Commande"}, {"Ctrl+Space/K", "Compléter"},
                     {"Ctrl+T", "Onglet"}, {"Shift+F6/F7", "Exp/Imp"}});
            } else {
                add({{"F5/Ctrl+G", "Execute"}, {"Ctrl+↵/E", "Run current"}, {"Ctrl+Space/K", "Complete"},
                     {"Ctrl+T", "New tab"}, {"Ctrl+W", "Close tab"}, {"F6/Ctrl+O", "Export"}, {"F7/Ctrl+L", "Import"}});
            }
            break;
        case Focus::Results:
            // With both set, the error stands in front of rows that are still held, and Esc leads
            // back to them. An error without a result gets the usual hints.
            if (state.connection_error && state.result) {
                add({{"Esc", "Back to the rows"}});
            } else if (is_nosql(engine)) {
                add({{"/", "Filtre"}, {"Enter", "Modifier"}, {"a", "Ajouter"}, {"d", "Supprimer"}, {"v", "JSON"},
                     {"x/F6", "Exporter"}, {"PgUp/PgDn Ctrl+Home/End", "Page/Bouts"}});
            } else {
                add({{"/", "Filter"}, {"↑/↓", "Navigate"}, {"PgUp/PgDn Ctrl+Home/End", "Page/Ends"}, {"Enter", "Edit"},
                     {"d/Del", "Delete"}, {"a", "Add row"}, {"F6/F7 Ctrl+O/L", "Exp/Imp"}});
            }
            break;
    }
    return hints;
}

// Starts from centered_rect and then sets the height itself. Both cases centre vertically in
// `room`, which leaves the two bottom lines free once the area is more than 8 rows high.
std::optional<Rect> modal_popup_area(const AppState& state, Rect area) {
    switch (state.modal) {
        case TuiModal::NewConnection:
        case TuiModal::EditConnection: {
            // Only the width of this rectangle is used; its height and position are worked out
            // again below.
            const Rect c = centered_rect(60, 70, area);
            const std::uint16_t w = c.width;
            // The two bottom lines stay in sight: the status says why a save was refused.
            const std::uint16_t room = area.height > 8 ? u16(area.height - 2) : area.height;
            // At 80x24 the room is 22 rows, so the form is 22 high and starts at row 0. At 100x40
            // the room is 38, the form stops at 24 and starts at row 7.
            const std::uint16_t h = std::min<std::uint16_t>(room, 24);
            return Rect{u16(area.x + (area.width - w) / 2), u16(area.y + (room - h) / 2), w, h};
        }
        case TuiModal::DeleteRow: {
            // Tall enough for the whole question, the key and the answers, wrapped.
            Rect r = centered_rect(50, 20, area);
            // Half the screen, but at least 40 columns if the screen has them: at 60 columns the
            // 30 grow to 40, and at 35 columns the popup takes all 35.
            r.width = std::min(area.width, std::max<std::uint16_t>(r.width, 40));
            // The columns left for text, never less than 1, because the line count below divides
            // by it.
            const std::size_t inner = r.width > 4 ? r.width - 4u : 1u;
            std::size_t lines = 0;
            for (const auto& line : delete_question_lines(state)) {
                std::size_t w = 0;
                for (const auto& span : line.spans) {
                    w += base::display_width(span.text);
                }
                // Wrapping at words may take one line more than the width alone.
                lines += std::max<std::size_t>(1, (w + inner - 1) / inner + (w > inner ? 1 : 0));
            }
            const std::uint16_t room = area.height > 8 ? u16(area.height - 2) : area.height;
            // Grows beyond the 20 percent only when the question needs it: at 50 rows the start is
            // 10, so 5 lines (8 rows) change nothing while 12 lines ask for 15.
            r.height = std::min<std::uint16_t>(room, std::max<std::uint16_t>(r.height, u16(lines + 3)));
            // Width and height may both have changed, so the corner is centred anew.
            r.x = u16(area.x + (area.width - r.width) / 2);
            r.y = u16(area.y + (room - r.height) / 2);
            return r;
        }
        default:
            // The other dialogs draw only with their own state, which comes with them.
            return std::nullopt;
    }
}

// Splits from the outside in: status and hint rows off the bottom, then the left and right
// columns, then each column. draw_tui picks the rectangles by index, so the order of the returned
// list must not change.
std::vector<Rect> panel_areas(const AppState& state, Rect area) {
    const std::array rows{Constraint::min(10), Constraint::length(status_line_height(state, area.width)),
                          Constraint::length(1)};
    const auto v = term::split(area, Direction::Vertical, rows);
    // The second share is what remains of 100, so left_width must not exceed 100: the difference
    // would turn negative and wrap in the cast. The same holds for editor_height below.
    const std::array cols{Constraint::percentage(state.left_width),
                          Constraint::percentage(static_cast<std::uint16_t>(100 - state.left_width))};
    const auto h = term::split(v[0], Direction::Horizontal, cols);
    const std::array left{Constraint::percentage(40), Constraint::percentage(60)};
    const auto l = term::split(h[0], Direction::Vertical, left);
    Rect editor = h[1];
    // When no results are shown this is an empty rectangle at the foot of the editor. It keeps its
    // place in the list, so the status and hint lines stay at indexes 4 and 5.
    Rect results{h[1].x, h[1].bottom() > 65535 ? std::uint16_t{0} : u16(h[1].bottom()), h[1].width, 0};
    if (results_shown(state)) {
        const std::array right{Constraint::percentage(state.editor_height),
                               Constraint::percentage(static_cast<std::uint16_t>(100 - state.editor_height))};
        const auto r = term::split(h[1], Direction::Vertical, right);
        editor = r[0];
        results = r[1];
    }
    return {l[0], l[1], editor, results, v[1], v[2]};
}

// Paints from back to front into one buffer, so whatever is drawn later covers what is already
// there.
void draw_tui(term::Frame& frame, Rect area, AppState& state, HitAreaList& hits) {
    // Must come before the panels add their areas; otherwise clicks could still match positions
    // from the previous frame.
    clear_hit_areas(hits);
    term::Buffer& buf = frame.buffer;
    const auto areas = panel_areas(state, area);
    draw_connections(buf, areas[0], state, hits);
    draw_tables(buf, areas[1], state, hits);
    draw_editor(buf, areas[2], state, hits);
    // The same test decides the layout in panel_areas, so the panel is drawn exactly when it was
    // given its share of the column.
    if (results_shown(state)) {
        draw_results(buf, areas[3], state, hits);
    }
    draw_status(buf, areas[4], state);
    term::Paragraph hints;
    hints.text = {Line(hint_spans(key_hints(state)))};
    hints.render(areas[5], buf);
    // Dialogs come after the panels in order to lie on top of them. They get the whole screen area
    // and not a panel's rectangle, and place themselves in it.
    draw_modal(buf, area, state);
    draw_transfer_modal(buf, area, state);
    draw_nosql_modal(buf, area, state);
    if (state.modal == TuiModal::EditRow || state.modal == TuiModal::AddRow) {
        draw_row_editor(buf, area, state);
    }
    if (state.modal == TuiModal::SchemaDialog) {
        draw_schema_dialog(buf, area, state);
    }
    if (state.modal == TuiModal::FolderPrompt) {
        draw_folder_prompt(buf, area, state);
    }
}

// Any error is the one the screen's draw returns, passed on for the caller to handle.
std::expected<void, std::string> draw_frame(term::Screen& screen, AppState& state, HitAreaList& hits) {
    return screen.draw([&](term::Frame& frame) { draw_tui(frame, frame.area(), state, hits); });
}

}  // namespace ql::tui
