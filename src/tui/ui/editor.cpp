#include "tui/ui/panels.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "lib/term/widgets.hpp"
#include "tui/state/hit_areas.hpp"
#include "tui/ui/widgets/widgets.hpp"
#include "engine/sql/lexer.hpp"
#include "lib/term/grapheme.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace cfg = ql::engine::config;

namespace {

// Rows of `w` characters; a line that fills its last row whole is followed by an empty row.
// Rows are byte ranges of the text, so only the rows shown are ever copied.
struct Wrapped {
    std::vector<std::size_t> starts;  // byte offset in the text where each row begins
    std::vector<std::size_t> ends;    // and where it ends (its newline not included)
    std::size_t cursor_row = 0, cursor_col = 0;
};

Style token_style(engine::sql::TokenKind kind) {
    using K = engine::sql::TokenKind;
    switch (kind) {
        case K::Keyword: return fg(term::kMagenta).with(term::kBold);
        case K::Function: return fg(term::kYellow);
        case K::String: return fg(term::kGreen);
        case K::Number: return fg(term::kCyan);
        case K::Operator: return fg(term::kRed);
        case K::Comment: return fg(term::kDarkGray).with(term::kItalic);
        case K::Identifier: return fg(term::kWhite);
        case K::KnownName: return fg(term::kLightBlue).with(term::kBold);
        case K::Punctuation: return fg(term::kGray);
        case K::Whitespace: return Style{};
    }
    return Style{};
}

// One shown row of the editor as spans: each byte takes its token's colour, and the
// selected bytes White on Blue.
Line highlighted_row(std::string_view row, std::size_t start, const std::vector<engine::sql::SqlToken>& tokens,
                     std::size_t sel_from, std::size_t sel_to) {
    Line line;
    line.spans.clear();
    auto token = std::upper_bound(tokens.begin(), tokens.end(), start,
                                  [](std::size_t at, const engine::sql::SqlToken& t) { return at < t.end; });
    std::size_t pos = 0;
    while (pos < row.size()) {
        const std::size_t at = start + pos;
        while (token != tokens.end() && token->end <= at) {
            ++token;
        }
        std::size_t end = row.size();
        Style style;
        if (token != tokens.end() && token->start <= at) {
            end = std::min(end, token->end - start);
            style = token_style(token->kind);
        }
        if (at >= sel_from && at < sel_to) {
            style = Style{}.with_fg(term::kWhite).with_bg(term::kBlue);
            end = std::min(end, sel_to - start);
        } else if (at < sel_from && sel_from < start + end) {
            end = sel_from - start;
        }
        line.spans.push_back(Span{std::string(row.substr(pos, end - pos)), style});
        pos = end;
    }
    return line;
}

Wrapped wrap_text(std::string_view text, std::size_t cursor, std::size_t w) {
    Wrapped out;
    out.starts.push_back(0);
    std::size_t col = 0;
    std::size_t pos = 0;
    cursor = std::min(cursor, text.size());
    const auto new_row = [&](std::size_t end, std::size_t next) {
        out.ends.push_back(end);
        out.starts.push_back(next);
        col = 0;
    };
    while (pos < text.size()) {
        if (text[pos] == '\n') {
            if (pos == cursor) {
                out.cursor_row = out.starts.size() - 1;
                out.cursor_col = col;
            }
            new_row(pos, pos + 1);
            ++pos;
            continue;
        }
        // Rows hold clusters by the columns they take (a CJK character or an emoji two).
        const std::size_t end = term::cluster_end(text, pos);
        const std::size_t width = term::cluster_width(text.substr(pos, end - pos));
        if (col > 0 && col + width > w) {
            new_row(pos, pos);  // a wide character that does not fit starts the next row
        }
        if (pos <= cursor && cursor < end) {
            out.cursor_row = out.starts.size() - 1;
            out.cursor_col = col;
        }
        col += width;
        pos = end;
        if (col >= w) {
            new_row(pos, pos);
        }
    }
    out.ends.push_back(text.size());
    if (cursor >= text.size()) {
        out.cursor_row = out.starts.size() - 1;
        out.cursor_col = col;
    }
    // A text that ends with a newline shows no empty last row, unless the cursor sits there.
    if (out.starts.size() > 1 && out.starts.back() == out.ends.back() && !text.empty() && text.back() == '\n' &&
        out.cursor_row < out.starts.size() - 1) {
        out.starts.pop_back();
        out.ends.pop_back();
    }
    return out;
}

// The tokens of the console text that the shown rows need. Lexing a long console on every
// key press would cost more than a frame, so the tokens of the unchanged start of the text
// are kept: a whitespace token that holds a line feed ends where the lexer is in its plain
// state, so lexing can resume there.
const std::vector<engine::sql::SqlToken>& console_tokens(const AppState& state, std::string_view text,
                                                          std::size_t needed_end) {
    auto& cache = state.editor_tokens;
    std::size_t same = 0;
    if (cache.known == state.known_names) {
        const std::size_t n = std::min(cache.text.size(), text.size());
        same = static_cast<std::size_t>(std::mismatch(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n),
                                                      cache.text.begin())
                                            .first -
                                        text.begin());
    } else {
        cache.known = state.known_names;
    }
    // Keep the tokens up to the last resumable point before the first change.
    const auto resumable = [&](const engine::sql::SqlToken& t) {
        return t.kind == engine::sql::TokenKind::Whitespace &&
               text.substr(t.start, t.end - t.start).find('\n') != std::string_view::npos;
    };
    std::size_t keep = 0;
    for (std::size_t i = 0; i < cache.tokens.size() && cache.tokens[i].end < same; ++i) {
        if (resumable(cache.tokens[i])) {
            keep = i + 1;
        }
    }
    cache.tokens.resize(keep);
    const std::size_t from = keep == 0 ? 0 : cache.tokens.back().end;
    // Lex to the end of the next line after what is shown, so a token cut by the slice
    // end never lies in view.
    std::size_t to = std::min(text.size(), needed_end);
    to = std::min(text.size(), text.find('\n', to) == std::string_view::npos ? text.size() : text.find('\n', to) + 1);
    to = std::min(text.size(), text.find('\n', to) == std::string_view::npos ? text.size() : text.find('\n', to) + 1);
    if (to > from) {
        for (auto t : engine::sql::sql_tokenize(text.substr(from, to - from), state.known_names)) {
            t.start += from;
            t.end += from;
            cache.tokens.push_back(t);
        }
    }
    cache.text.assign(text.substr(0, to));
    // Only tokens up to the last resumable point are sure; the rest is lexed again next time
    // (they stay for this frame's drawing).
    return cache.tokens;
}

// The completion list under the cursor (above it when it would leave the editor box).
void draw_completion_popup(term::Buffer& buf, const AppState& state, std::uint16_t cursor_x, std::uint16_t cursor_y,
                           Rect box) {
    const Rect screen = buf.area();
    std::size_t label_w = 0, detail_w = 0;
    for (const auto& item : state.completions) {
        label_w = std::max(label_w, base::char_count(item.label));
        detail_w = std::max(detail_w, base::char_count(item.detail));
    }
    std::size_t width = label_w + detail_w + 4 + (detail_w > 0 ? 2 : 0);
    width = std::min<std::size_t>(std::max<std::size_t>(width, 15), screen.width);
    const std::size_t height = std::min<std::size_t>(state.completions.size() + 2, 8);
    const std::size_t right = screen.x + screen.width;
    std::size_t x = std::min<std::size_t>(cursor_x, right >= width ? right - width : 0);
    std::size_t y = cursor_y + 1u;
    if (y + height > static_cast<std::size_t>(box.y) + box.height) {
        y = cursor_y >= height ? cursor_y - height : 0;
    }
    Rect popup{u16(x), u16(y), u16(width), u16(height)};
    popup = Rect{popup.x, popup.y, u16(std::min<std::size_t>(popup.width, right - popup.x)),
                 u16(std::min<std::size_t>(popup.height, screen.y + screen.height - std::min<std::size_t>(popup.y, screen.y + screen.height)))};
    term::clear(popup, buf);
    term::List list;
    for (const auto& item : state.completions) {
        std::string label = " " + item.label + std::string(label_w - base::char_count(item.label), ' ') + " ";
        list.items.push_back(term::ListItem{Line(std::vector<Span>{{label, fg(term::kWhite)}, {" " + item.detail, fg(term::kDarkGray)}}), {}});
    }
    list.block = bordered(Line(" Completions "), term::kYellow);
    list.style = Style{}.with_bg(term::kBlack);
    list.highlight = Style{}.with_fg(term::kBlack).with_bg(term::kCyan).with(term::kBold);
    term::ListState ls;
    ls.selected = state.completion_index;
    list.render(popup, buf, ls);
}

}  // namespace

void draw_editor(term::Buffer& buf, Rect area, const AppState& state, HitAreaList& hits) {
    push_hit_area(hits, area, hit::Panel{Focus::Editor});
    const std::array cs{Constraint::length(1), Constraint::min(3)};
    const auto parts = term::split(area, Direction::Vertical, cs);
    const Rect bar = parts[0];
    const Rect box = parts[1];
    // Tab bar.
    std::uint32_t x = bar.x;
    for (std::size_t i = 0; i < state.query_tabs.size() && x < bar.right(); ++i) {
        if (i > 0) {
            x += buf.set_string(u16(x), bar.y, "│", {}, u16(bar.right() - x));
        }
        const auto& tab = state.query_tabs[i];
        const std::string label = fmt::format(" {}{} ", tab.name, tab.is_modified ? "*" : "");
        const Style s = i == state.active_tab ? Style{}.with_fg(term::kBlack).with_bg(term::kCyan).with(term::kBold)
                                              : fg(term::kDarkGray);
        const std::size_t width = base::display_width(label);
        if (x < bar.right()) {
            push_hit_area(hits, Rect{u16(x), bar.y, u16(width), 1}, hit::Tab{i});
        }
        buf.set_string(u16(x), bar.y, label, s, u16(bar.right() - x));
        x += width;
    }
    if (x < bar.right()) {
        buf.set_string(u16(x), bar.y, " [Ctrl+1-9:Switch Ctrl+T:New Ctrl+W:Close]", fg(term::kDarkGray),
                       u16(bar.right() - x));
    }
    const Rect inner{u16(box.x + 1), u16(box.y + 1), u16(box.width >= 2 ? box.width - 2 : 0),
                     u16(box.height >= 2 ? box.height - 2 : 0)};
    push_hit_area(hits, inner, hit::EditorText{});
    const bool focused = panel_focused(state, Focus::Editor);
    const auto engine = current_engine(state);
    const bool selecting = state.editor_selection.first && state.editor_selection.second;
    std::string title;
    if (selecting) {
        title = " Query Editor [Ctrl+C:Copy | Ctrl+X:Cut | Ctrl+A:Select All] ";
    } else if (is_nosql(engine)) {
        const auto& scope = state.query_tabs[state.active_tab].nosql_scope;
        std::string base_name = "aucune";
        if (scope && !scope->empty()) {
            base_name = *engine == cfg::DbType::Redis ? fmt::format("db{}", *scope) : *scope;
        }
        title = fmt::format(
            " Console {} — base : {} [F5/Ctrl+G tout | Ctrl+Enter/Ctrl+E commande | Ctrl+Space/Ctrl+K compléter] ",
            engine::records::db_type_name(*engine), base_name);
    } else {
        title = " Query Editor [F5/Ctrl+G | Ctrl+Enter/Ctrl+E | Ctrl+Space/Ctrl+K:Complete | Shift+Arrow:Select] ";
    }
    term::Block block = bordered(Line(title), focus_color(state, Focus::Editor));
    block.render(box, buf);
    const auto& tab = state.query_tabs[state.active_tab];
    if (tab.query.empty() && !focused) {
        const char* placeholder = engine == cfg::DbType::MongoDB ? "// db.collection.find({}) — use <base> pour changer de base"
                                  : engine == cfg::DbType::Redis ? "# GET clé — SELECT n pour changer de base"
                                                                 : "-- Enter SQL query here...";
        buf.set_string(inner.x, inner.y, placeholder, fg(term::kDarkGray).with(term::kItalic), inner.width);
        return;
    }
    const bool wide_enough = box.width >= 3;
    const std::size_t w = wide_enough ? inner.width : 65535;
    const Wrapped wrapped = wrap_text(tab.query, static_cast<std::size_t>(tab.cursor_position), w);
    const std::size_t h = inner.height;
    const std::size_t first = h == 0 || wrapped.cursor_row < h ? 0 : wrapped.cursor_row - h + 1;
    // MongoDB and Redis consoles go through the same lexer.
    const std::size_t last_shown = std::min(wrapped.starts.size(), first + h);
    const auto& tokens = console_tokens(state, tab.query, last_shown == 0 ? 0 : wrapped.ends[last_shown - 1]);
    std::size_t sel_from = 0, sel_to = 0;
    if (selecting) {
        sel_from = std::min(*state.editor_selection.first, *state.editor_selection.second);
        sel_to = std::min(std::max(*state.editor_selection.first, *state.editor_selection.second), tab.query.size());
    }
    for (std::size_t r = 0; r < h && first + r < wrapped.starts.size(); ++r) {
        const std::size_t start = wrapped.starts[first + r];
        const std::string_view row = std::string_view(tab.query).substr(start, wrapped.ends[first + r] - start);
        buf.set_line(inner.x, u16(inner.y + r), highlighted_row(row, start, tokens, sel_from, sel_to), inner.width);
    }
    panel_scrollbar(box, buf, wrapped.starts.size(), h, first);
    if (focused && state.completion_open && !state.completions.empty()) {
        const std::size_t cursor_screen_row = wrapped.cursor_row >= first ? wrapped.cursor_row - first : 0;
        draw_completion_popup(buf, state, u16(box.x + 1 + wrapped.cursor_col), u16(box.y + 1 + cursor_screen_row),
                              box);
    }
    if (focused && !state.table_filter_active && !state.result_filter_active && wide_enough && box.height >= 3 &&
        wrapped.cursor_row >= first && wrapped.cursor_row - first < h) {
        draw_text_cursor(buf, u16(inner.x + wrapped.cursor_col), u16(inner.y + wrapped.cursor_row - first));
    }
}

}  // namespace ql::tui
