/*
 * Places and frames the popups of the export, import and truncate dialogs, and draws the list of
 * path suggestions. transfer_popup_area decides whether the open dialog has a popup and where;
 * draw_transfer_modal asks it first, then picks title and border colour, clears and frames the
 * popup, and hands it to the drawing function of that dialog. That first step also proves that the
 * dialog's state is set, which the later steps rely on. progress_bar is a plain calculation that
 * the dialogs share for their bars.
 */
#include "tui/ui/modals/transfer.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/services/export_import.hpp"
#include "lib/term/widgets.hpp"
#include "tui/ui/modals/transfer_parts.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui {

using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace svc = engine::services;

using namespace transfer_parts;

// The filled part is rounded down and the empty part takes the rest, so together they are `width`
// cells long as long as done does not exceed total. Width 10 with 3 of 7 done gives 4 filled, 6
// empty and 42 percent.
ProgressBar progress_bar(std::uint16_t width, std::size_t done, std::size_t total) {
    // A total of zero is divided as one, so an unstarted job with nothing to do gets an empty bar
    // and keeps its 0 percent.
    const double t = total == 0 ? 1.0 : static_cast<double>(total);
    const auto filled = static_cast<std::size_t>(static_cast<double>(width) * static_cast<double>(done) / t);
    ProgressBar bar;
    for (std::size_t i = 0; i < filled; ++i) {
        bar.filled += "█";
    }
    for (std::size_t i = filled; i < width; ++i) {
        bar.empty += "░";
    }
    if (total > 0) {
        bar.percent = static_cast<std::size_t>(
            std::clamp(static_cast<double>(done) / static_cast<double>(total) * 100.0, 0.0, 65535.0));
    }
    return bar;
}

// Returns nothing when the dialog's own state is not set, even if the modal is open. Truncate has
// no such state and gets a popup in every case.
std::optional<Rect> transfer_popup_area(const AppState& state, Rect area) {
    switch (state.modal) {
        case TuiModal::Truncate: {
            // The question, the table, its row count and the answer keys always fit.
            Rect r = centered_rect(50, 20, area);
            // draw_truncate prints five lines in the popup height less three, hence at least 8
            // rows, or the whole area if that is lower. A centred height of 4 in a 24-row area
            // becomes 8, so y must be worked out again: 8 rows below the top.
            const std::uint16_t h = std::min<std::uint16_t>(area.height, std::max<std::uint16_t>(r.height, 8));
            r.y = u16(area.y + (area.height - h) / 2);
            r.height = h;
            return r;
        }
        case TuiModal::Export:
            return state.export_state ? std::optional(centered_rect(50, 30, area)) : std::nullopt;
        case TuiModal::Import:
            return state.import_state ? std::optional(centered_rect(50, 30, area)) : std::nullopt;
        case TuiModal::BatchExport:
            return state.batch_export ? std::optional(centered_rect(60, 70, area)) : std::nullopt;
        case TuiModal::BatchImport:
            return state.batch_import ? std::optional(centered_rect(60, 70, area)) : std::nullopt;
        case TuiModal::BatchTruncate:
            return state.batch_truncate ? std::optional(centered_rect(60, 70, area)) : std::nullopt;
        default:
            return std::nullopt;
    }
}

void draw_transfer_modal(term::Buffer& buf, Rect area, const AppState& state) {
    const auto popup = transfer_popup_area(state, area);
    if (!popup) {
        return;
    }
    std::string title;
    term::Color border = term::kCyan;
    switch (state.modal) {
        case TuiModal::Truncate:
            title = " Truncate Table ";
            border = term::kRed;
            break;
        case TuiModal::Export: title = " Export Data (Enter to export, Esc to cancel) "; break;
        case TuiModal::Import:
            title = " Import CSV (Enter to import, Esc to cancel) ";
            border = term::kGreen;
            break;
        case TuiModal::BatchExport:
            // The batch state can be read without a check, since a popup was returned for it
            // above. The same holds for the two cases below.
            title = fmt::format(" Batch Export ({} selected) — Enter: export, Space: toggle, a: all, Esc: cancel ",
                                ticked_count(state.batch_export->tables));
            break;
        case TuiModal::BatchImport:
            title = fmt::format(" Batch Import ({} selected) — Enter: import, Space: toggle, a: all, Esc: cancel ",
                                ticked_count(state.batch_import->tables));
            border = term::kGreen;
            break;
        case TuiModal::BatchTruncate:
            title = fmt::format(" Batch Truncate ({} selected) — Enter: truncate, Space: toggle, Esc: cancel ",
                                ticked_count(state.batch_truncate->tables));
            border = term::kRed;
            break;
        default: return;
    }
    // Clearing comes first to remove the screen behind the popup, then the frame, then the content
    // inside it. The content functions get the whole popup and work out their own margins.
    term::clear(*popup, buf);
    term::Block block;
    block.title = Line(title);
    block.border_style = fg(border);
    block.render(*popup, buf);
    switch (state.modal) {
        case TuiModal::Truncate: draw_truncate(buf, *popup, state); break;
        case TuiModal::Export: draw_export(buf, *popup, state); break;
        case TuiModal::Import: draw_import(buf, *popup, state); break;
        case TuiModal::BatchExport: draw_batch_export(buf, *popup, state); break;
        case TuiModal::BatchImport: draw_batch_import(buf, *popup, state); break;
        case TuiModal::BatchTruncate: draw_batch_truncate(buf, *popup, state); break;
        default: break;
    }
}

void draw_path_suggestions(term::Buffer& buf, const svc::PathCompletion& completion, std::uint16_t x,
                           std::uint16_t y, std::uint16_t max_width) {
    if (!completion.visible || completion.candidates.empty()) {
        return;
    }
    const std::size_t rows = std::min<std::size_t>(completion.candidates.size(), 8);
    std::size_t longest = 0;
    // Every candidate is measured, in characters and not bytes, so the box keeps its width while
    // the list scrolls.
    for (const auto& c : completion.candidates) {
        longest = std::max(longest, base::char_count(c));
    }
    // Two rows are added for the border, then the box is cut at the edges of the buffer; if
    // nothing is left, nothing is drawn.
    const Rect box = Rect{x, y, u16(std::min<std::size_t>(max_width, longest + 6)), u16(rows + 2)}.intersect(buf.area());
    if (box.empty()) {
        return;
    }
    term::clear(box, buf);
    term::Block block;
    block.title = Line(" Tab: cycle | Enter: accept | Esc: close ");
    block.border_style = fg(term::kDarkGray);
    block.render(box, buf);
    // Keeps the selection in view: with 8 rows and candidate 10 selected, candidates 3 to 10 are
    // shown.
    const std::size_t first = completion.selected < rows ? 0 : completion.selected - rows + 1;
    // The box is six cells wider than the longest text and the border takes two, so texts are
    // shortened only when max_width or the buffer edge made it narrower.
    const std::size_t inner = minus(box.width, 2);
    for (std::size_t i = 0; i < rows && first + i < completion.candidates.size(); ++i) {
        const std::string& text = completion.candidates[first + i];
        std::string shown = text;
        if (base::char_count(text) > inner) {
            // Cut on a character boundary, the last column for the ellipsis.
            std::size_t pos = 0;
            // Steps over inner - 1 characters: with 10 cells, nine are kept and the ellipsis takes
            // the tenth. Writing the test as n + 1 < inner avoids a wrap when inner is 0.
            for (std::size_t n = 0; n + 1 < inner && pos < text.size(); ++n) {
                char32_t cp = 0;
                bool truncated = false;
                pos += base::decode_utf8(text, pos, cp, truncated);
            }
            shown = text.substr(0, pos) + "…";
        }
        const Style style = first + i == completion.selected ? kHighlight : fg(term::kWhite);
        buf.set_string(u16(box.x + 1), u16(box.y + 1 + i), shown, style, u16(inner));
    }
}

}  // namespace ql::tui
