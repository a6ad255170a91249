#include "tui/ui/modals/transfer.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/services/export_import.hpp"
#include "lib/term/widgets.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui {

using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace svc = engine::services;

namespace {

std::uint16_t u16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); }
std::uint16_t minus(std::uint16_t a, std::uint16_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }
Style fg(term::Color c) { return Style{}.with_fg(c); }
Style bold(term::Color c) { return Style{}.with_fg(c).with(term::kBold); }
const Style kHint = fg(term::kDarkGray);
const Style kProgressTitle = bold(term::kYellow);
const Style kHighlight = Style{}.with_fg(term::kBlack).with_bg(term::kCyan).with(term::kBold);

Style label_style(bool focused) { return focused ? bold(term::kCyan) : fg(term::kGray); }
Style value_style(bool focused) { return fg(focused ? term::kWhite : term::kDarkGray); }
Style choice_style(bool focused) { return focused ? bold(term::kYellow) : fg(term::kWhite); }

std::size_t chars_before(std::string_view text, std::size_t offset) {
    return base::char_count(text.substr(0, std::min(offset, text.size())));
}

std::string format_choice(svc::ExportFormat format) {
    return fmt::format("◄ {} ►", svc::export_format_label(format));
}

std::size_t ticked_count(const std::vector<TableChoice>& tables) {
    return static_cast<std::size_t>(std::count_if(tables.begin(), tables.end(), [](const auto& t) { return t.ticked; }));
}

Rect content_of(Rect popup) {
    return Rect{u16(popup.x + 2), u16(popup.y + 1), minus(popup.width, 4), minus(popup.height, 2)};
}

void render_lines(term::Buffer& buf, Rect content, std::vector<Line> lines) {
    term::Paragraph p;
    p.text = std::move(lines);
    p.render(content, buf);
}

Line bar_line(Rect popup, const BatchProgress& progress, term::Color color) {
    const auto bar = progress_bar(minus(popup.width, 24), progress.done, progress.total);
    return Line(fmt::format("  [{}{}] {}%", bar.filled, bar.empty, bar.percent), fg(color));
}

// The rows of a checklist from `scroll` on; blank lines keep what follows in place.
void add_checklist(std::vector<Line>& lines, const std::vector<TableChoice>& tables, std::size_t scroll,
                   std::size_t selected, bool focused, std::size_t visible,
                   const std::function<std::pair<std::string, Style>(const TableChoice&)>& row) {
    for (std::size_t i = 0; i < visible; ++i) {
        const std::size_t at = scroll + i;
        if (at >= tables.size()) {
            lines.emplace_back("");
            continue;
        }
        auto [text, style] = row(tables[at]);
        lines.emplace_back(std::move(text), focused && at == selected ? kHighlight : style);
    }
}

void draw_checklist_scrollbar(term::Buffer& buf, Rect popup, std::uint16_t top, std::size_t rows,
                              std::size_t visible, std::size_t scroll) {
    if (rows <= visible || visible == 0) {
        return;
    }
    term::Scrollbar bar;
    bar.begin = "▲";
    bar.end = "▼";
    bar.track = "║";
    bar.thumb = "█";
    // The bar draws between the corners of its area: one row more on each side.
    const Rect area{u16(popup.x + minus(popup.width, 4) + 1), u16(top > 0 ? top - 1 : 0), 1, u16(visible + 2)};
    bar.render(area, buf, term::ScrollbarState{rows - visible, scroll});
}

void draw_export(term::Buffer& buf, Rect popup, const AppState& state) {
    const auto& ex = *state.export_state;
    std::vector<Line> lines;
    if (state.result) {
        lines.push_back(Line(std::vector<Span>{{"Rows to export: ", fg(term::kGray)},
                                               {std::to_string(state.result->rows.size()), fg(term::kWhite)}}));
        lines.emplace_back("");
    }
    lines.push_back(Line(std::vector<Span>{{"Format:  ", label_style(ex.focus == 0)},
                                           {format_choice(ex.format), choice_style(ex.focus == 0)}}));
    lines.emplace_back("");
    lines.push_back(
        Line(std::vector<Span>{{"File:    ", label_style(ex.focus == 1)}, {ex.path, value_style(ex.focus == 1)}}));
    lines.emplace_back("");
    if (ex.confirm_overwrite) {
        lines.push_back(Line(std::vector<Span>{{"File exists: ", bold(term::kYellow)},
                                               {" y ", Style{}.with_fg(term::kWhite).with_bg(term::kRed).with(term::kBold)},
                                               {" Replace  ", fg(term::kGray)},
                                               {" any key ", Style{}.with_fg(term::kWhite).with_bg(term::kDarkGray)},
                                               {" Keep", fg(term::kGray)}}));
    } else {
        lines.emplace_back("Tab: auto complete | ←/→: change format | Enter: export", kHint);
    }
    render_lines(buf, content_of(popup), std::move(lines));
    if (ex.focus == 1) {
        draw_text_cursor(buf, u16(popup.x + 11 + chars_before(ex.path, ex.cursor)), u16(popup.y + 5));
        draw_path_suggestions(buf, ex.completion, u16(popup.x + 2), u16(popup.y + 6), minus(popup.width, 4));
    }
}

void draw_import(term::Buffer& buf, Rect popup, const AppState& state) {
    const auto& im = *state.import_state;
    std::vector<Line> lines;
    lines.push_back(
        Line(std::vector<Span>{{"CSV File:  ", label_style(im.focus == 0)}, {im.file, value_style(im.focus == 0)}}));
    lines.push_back(
        Line(std::vector<Span>{{"Table:     ", label_style(im.focus == 1)}, {im.table, value_style(im.focus == 1)}}));
    lines.emplace_back("");
    lines.emplace_back("Tab: auto complete | Enter: import | Esc: cancel", kHint);
    if (im.progress) {
        const auto [done, total] = *im.progress;
        const auto bar = progress_bar(minus(popup.width, 24), done, total);
        lines.emplace_back("");
        lines.emplace_back("  Importing...", kProgressTitle);
        lines.emplace_back(fmt::format("  [{}{}] {}/{} ({}%)", bar.filled, bar.empty, done, total, bar.percent),
                           fg(term::kGreen));
    }
    render_lines(buf, content_of(popup), std::move(lines));
    if (im.focus == 0) {
        draw_text_cursor(buf, u16(popup.x + 13 + chars_before(im.file, im.cursor)), u16(popup.y + 1));
        draw_path_suggestions(buf, im.completion, u16(popup.x + 2), u16(popup.y + 2), minus(popup.width, 4));
    } else {
        draw_text_cursor(buf, u16(popup.x + 13 + chars_before(im.table, im.cursor)), u16(popup.y + 2));
    }
}

void draw_truncate(term::Buffer& buf, Rect popup, const AppState& state) {
    const Rect content{u16(popup.x + 2), u16(popup.y + 2), minus(popup.width, 4), minus(popup.height, 3)};
    const std::string count =
        state.truncate_rows ? fmt::format("  1 table, {} row(s) will be deleted", *state.truncate_rows)
                            : std::string("  1 table, row count unknown");
    render_lines(buf, content,
                 {Line("⚠ This will delete ALL data from: ", bold(term::kYellow)),
                  Line(fmt::format("  {}", state.truncate_target.value_or("unknown")), fg(term::kWhite)),
                  Line(count, fg(term::kYellow)), Line(""),
                  Line(std::vector<Span>{{" y ", Style{}.with_fg(term::kWhite).with_bg(term::kRed).with(term::kBold)},
                                         {" Confirm  ", fg(term::kGray)},
                                         {" n/Esc ", Style{}.with_fg(term::kWhite).with_bg(term::kDarkGray).with(term::kBold)},
                                         {" Cancel", fg(term::kGray)}})});
}

void draw_batch_export(term::Buffer& buf, Rect popup, const AppState& state) {
    const auto& st = *state.batch_export;
    std::vector<Line> lines;
    lines.push_back(Line(std::vector<Span>{{"Format:    ", label_style(st.focus == 0)},
                                           {format_choice(st.format), choice_style(st.focus == 0)}}));
    lines.push_back(Line(
        std::vector<Span>{{"Directory: ", label_style(st.focus == 1)}, {st.folder, value_style(st.focus == 1)}}));
    lines.emplace_back("");
    lines.emplace_back("Tables:", st.focus == 2 ? bold(term::kCyan) : fg(term::kGray));
    const std::size_t visible = minus(popup.height, 9);
    add_checklist(lines, st.tables, st.scroll, st.selected, st.focus == 2, visible, [](const TableChoice& t) {
        return std::pair{fmt::format(" {} {}.{}", t.ticked ? "[x]" : "[ ]", t.schema, t.table),
                         fg(t.ticked ? term::kGreen : term::kWhite)};
    });
    lines.emplace_back("");
    if (st.progress) {
        lines.emplace_back(
            fmt::format("  Exporting: {} ({}/{})", st.progress->current, st.progress->done, st.progress->total),
            kProgressTitle);
        lines.push_back(bar_line(popup, *st.progress, term::kGreen));
    } else if (!st.existing_files.empty()) {
        lines.emplace_back(fmt::format("{} file(s) exist, e.g. {}: y replaces them, any other key keeps them",
                                       st.existing_files.size(), st.existing_files.front()),
                           bold(term::kYellow));
    } else {
        lines.emplace_back("Tab: auto complete | Space: toggle | a: all | n: none | Enter: export", kHint);
    }
    render_lines(buf, content_of(popup), std::move(lines));
    draw_checklist_scrollbar(buf, popup, u16(popup.y + 5), st.tables.size(), visible, st.scroll);
    if (st.focus == 1) {
        draw_text_cursor(buf, u16(popup.x + 13 + chars_before(st.folder, st.cursor)), u16(popup.y + 2));
        draw_path_suggestions(buf, st.completion, u16(popup.x + 2), u16(popup.y + 3), minus(popup.width, 4));
    }
}

void draw_batch_import(term::Buffer& buf, Rect popup, const AppState& state) {
    const auto& st = *state.batch_import;
    std::vector<Line> lines;
    lines.push_back(Line(
        std::vector<Span>{{"Directory: ", label_style(st.focus == 0)}, {st.folder, value_style(st.focus == 0)}}));
    lines.emplace_back("  (CSV files named {schema}.{table}.csv or {table}.csv will be imported)", kHint);
    lines.emplace_back("");
    lines.emplace_back("Tables:", st.focus == 1 ? bold(term::kCyan) : fg(term::kGray));
    const std::size_t visible = minus(popup.height, 9);
    const std::filesystem::path folder(st.folder);
    add_checklist(lines, st.tables, st.scroll, st.selected, st.focus == 1, visible, [&](const TableChoice& t) {
        const bool found = svc::find_import_csv(folder, t.schema, t.table).has_value();
        const term::Color color = !t.ticked ? term::kWhite : (found ? term::kGreen : term::kRed);
        return std::pair{fmt::format(" {} {}.{}{}", t.ticked ? "[x]" : "[ ]", t.schema, t.table, found ? " ✓" : " ✗"),
                         fg(color)};
    });
    lines.emplace_back("");
    if (st.progress) {
        lines.emplace_back(
            fmt::format("  Importing: {} ({}/{})", st.progress->current, st.progress->done, st.progress->total),
            kProgressTitle);
        lines.push_back(bar_line(popup, *st.progress, term::kGreen));
    } else {
        lines.emplace_back("Tab: auto complete | Space: toggle | a: all | n: none | Enter: import", kHint);
    }
    render_lines(buf, content_of(popup), std::move(lines));
    draw_checklist_scrollbar(buf, popup, u16(popup.y + 5), st.tables.size(), visible, st.scroll);
    if (st.focus == 0) {
        draw_text_cursor(buf, u16(popup.x + 13 + chars_before(st.folder, st.cursor)), u16(popup.y + 1));
        draw_path_suggestions(buf, st.completion, u16(popup.x + 2), u16(popup.y + 2), minus(popup.width, 4));
    }
}

void draw_batch_truncate(term::Buffer& buf, Rect popup, const AppState& state) {
    const auto& st = *state.batch_truncate;
    std::vector<Line> lines;
    lines.emplace_back("⚠ Select tables to DELETE ALL DATA from:", bold(term::kYellow));
    lines.emplace_back("");
    lines.emplace_back("Tables:", bold(term::kCyan));
    const std::size_t visible = minus(popup.height, 8);
    add_checklist(lines, st.tables, st.scroll, st.selected, true, visible, [](const TableChoice& t) {
        return std::pair{fmt::format(" {} {}.{}", t.ticked ? "[x]" : "[ ]", t.schema, t.table),
                         fg(t.ticked ? term::kRed : term::kWhite)};
    });
    lines.emplace_back("");
    if (st.progress) {
        lines.emplace_back(
            fmt::format("  Truncating: {} ({}/{})", st.progress->current, st.progress->done, st.progress->total),
            kProgressTitle);
        lines.push_back(bar_line(popup, *st.progress, term::kRed));
    } else if (st.confirm) {
        const auto& c = *st.confirm;
        std::string rows = fmt::format("{} row(s)", c.rows);
        if (c.uncounted > 0) {
            rows += fmt::format(" (+ {} table(s) not counted)", c.uncounted);
        }
        lines.push_back(Line(std::vector<Span>{
            {fmt::format("Delete ALL data of {} table(s), {}? ", c.tables, rows), bold(term::kYellow)},
            {" y ", Style{}.with_fg(term::kWhite).with_bg(term::kRed).with(term::kBold)},
            {" Confirm  ", fg(term::kGray)},
            {" n/Esc ", Style{}.with_fg(term::kWhite).with_bg(term::kDarkGray).with(term::kBold)},
            {" Back", fg(term::kGray)}}));
    } else {
        lines.emplace_back("Space: toggle | a: all | n: none | Enter: truncate | Esc: cancel", kHint);
    }
    render_lines(buf, content_of(popup), std::move(lines));
    draw_checklist_scrollbar(buf, popup, u16(popup.y + 4), st.tables.size(), visible, st.scroll);
}

}  // namespace

ProgressBar progress_bar(std::uint16_t width, std::size_t done, std::size_t total) {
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

std::optional<Rect> transfer_popup_area(const AppState& state, Rect area) {
    switch (state.modal) {
        case TuiModal::Truncate: {
            // The question, the table, its row count and the answer keys always fit.
            Rect r = centered_rect(50, 20, area);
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
    for (const auto& c : completion.candidates) {
        longest = std::max(longest, base::char_count(c));
    }
    const Rect box = Rect{x, y, u16(std::min<std::size_t>(max_width, longest + 6)), u16(rows + 2)}.intersect(buf.area());
    if (box.empty()) {
        return;
    }
    term::clear(box, buf);
    term::Block block;
    block.title = Line(" Tab: cycle | Enter: accept | Esc: close ");
    block.border_style = fg(term::kDarkGray);
    block.render(box, buf);
    const std::size_t first = completion.selected < rows ? 0 : completion.selected - rows + 1;
    const std::size_t inner = minus(box.width, 2);
    for (std::size_t i = 0; i < rows && first + i < completion.candidates.size(); ++i) {
        const std::string& text = completion.candidates[first + i];
        std::string shown = text;
        if (base::char_count(text) > inner) {
            // Cut on a character boundary, the last column for the ellipsis.
            std::size_t pos = 0;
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
