#include "tui/ui/frame.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/db/engine_label.hpp"
#include "engine/db/entra_authority.hpp"
#include "engine/db/gcp_iam.hpp"
#include "engine/nosql/redis/connection.hpp"
#include "engine/services/text_fold.hpp"
#include "engine/sql/lexer.hpp"
#include "lib/term/grapheme.hpp"
#include "lib/term/widgets.hpp"
#include "tui/result_rows.hpp"
#include "tui/row_edit.hpp"
#include "tui/text_edit.hpp"
#include "tui/tree.hpp"
#include "tui/ui/nosql_screens.hpp"
#include "tui/ui/transfer_screens.hpp"

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace cfg = ql::engine::config;

namespace {

std::uint16_t u16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); }

Style fg(term::Color c) { return Style{}.with_fg(c); }

term::Block bordered(Line title, term::Color border) {
    term::Block b;
    b.title = std::move(title);
    b.border_style = fg(border);
    return b;
}

term::Color focus_color(const AppState& state, Focus panel) {
    return state.focus == panel && state.modal == TuiModal::None ? term::kCyan : term::kGray;
}

bool panel_focused(const AppState& state, Focus panel) {
    return state.focus == panel && state.modal == TuiModal::None;
}

void panel_scrollbar(Rect area, term::Buffer& buf, std::size_t total, std::size_t visible, std::size_t first) {
    if (total > visible) {
        term::Scrollbar{}.render(area, buf, term::ScrollbarState{total - visible, first});
    }
}

// Byte offset → characters before it.
std::size_t chars_before(std::string_view text, std::size_t offset) {
    return base::char_count(text.substr(0, std::min(offset, text.size())));
}

void draw_filter_box(term::Buffer& buf, Rect box, std::string_view filter, std::size_t cursor, bool typing) {
    const term::Color color = typing ? term::kYellow : term::kDarkGray;
    term::Paragraph p;
    p.text = {Line(filter.empty() && !typing ? std::string("🔍 Press / to filter...") : fmt::format("🔍 {}", filter),
                   fg(color))};
    p.block = bordered(Line(), color);
    p.render(box, buf);
    if (typing) {
        draw_text_cursor(buf, u16(box.x + 4 + chars_before(filter, cursor)), u16(box.y + 1));
    }
}

void draw_connections(term::Buffer& buf, Rect area, const AppState& state, HitAreaList& hits) {
    push_hit_area(hits, area, hit::Panel{Focus::Connections});
    const auto rows = connection_tree_rows(state);
    const std::size_t selected = find_tree_row(state, rows);
    const std::size_t visible = area.height >= 2 ? area.height - 2u : 0u;
    std::size_t first = state.connections_scroll;
    if (selected < first) {
        first = selected;
    } else if (area.height >= 3 && selected >= first + visible) {
        first = selected - visible + 1;
    }
    const bool focused = panel_focused(state, Focus::Connections);
    term::List list;
    if (area.height >= 3) {
        for (std::size_t i = first; i < rows.size() && i < first + visible; ++i) {
            const Rect row_rect{u16(area.x + 1), u16(area.y + 1 + (i - first)), u16(area.width >= 2 ? area.width - 2 : 0), 1};
            if (const auto* c = std::get_if<ConnectionRow>(&rows[i])) {
                const auto& conn = state.config.connections[c->index];
                const bool active = state.active_connection && state.active_connection->name == conn.name;
                const std::string text = fmt::format("{}{}{} ({})", std::string(c->depth * 2, ' '),
                                                     active ? "● " : "  ", conn.name, engine::db::engine_label(conn));
                Style s;
                if (i == selected && focused) {
                    s = Style{}.with_bg(term::kDarkGray).with(term::kBold);
                }
                list.items.push_back({Line(text), s});
                push_hit_area(hits, row_rect, hit::Connection{c->index});
            } else {
                const auto& f = std::get<FolderRow>(rows[i]);
                const std::string text = fmt::format("{}{} {}/ ({})", std::string(f.depth * 2, ' '),
                                                     f.collapsed ? "▶" : "▼", f.name, f.count);
                Style s = Style{}.with(term::kBold);
                if (i == selected && focused) {
                    s = s.with_bg(term::kDarkGray);
                    s.fg = term::Color::reset();
                } else {
                    s = s.with_fg(term::kCyan);
                }
                list.items.push_back({Line(text), s});
                push_hit_area(hits, row_rect, hit::Folder{f.path});
            }
        }
    }
    std::string title;
    if (rows.empty()) {
        title = " Connections (none) ";
    } else if (rows.size() <= visible) {
        title = " Connections ";
    } else {
        title = fmt::format(" Connections [{}-{}/{}] ", first + 1, std::min(first + visible, rows.size()), rows.size());
    }
    list.block = bordered(Line(title), focus_color(state, Focus::Connections));
    list.highlight = Style{}.with_bg(term::kDarkGray).with(term::kBold);
    term::ListState ls;
    if (selected >= first && selected < first + list.items.size()) {
        ls.selected = selected - first;
    }
    list.render(area, buf, ls);
    panel_scrollbar(area, buf, rows.size(), visible, first);
    if (rows.empty() && area.height >= 3 && area.width > 2) {
        // A first start: say how to begin, and how to leave.
        term::Paragraph p;
        p.text = {Line("Press n to add a connection", fg(term::kDarkGray)),
                  Line("q quits, ? shows the keys", fg(term::kDarkGray))};
        p.wrap_trim = true;
        p.render(Rect{u16(area.x + 1), u16(area.y + 1), u16(area.width - 2), u16(area.height - 2)}, buf);
    }
}

bool redis_db_name(std::string_view name) {
    if (name.size() < 3 || name.substr(0, 2) != "db") {
        return false;
    }
    return std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void draw_tables(term::Buffer& buf, Rect area, const AppState& state, HitAreaList& hits) {
    push_hit_area(hits, area, hit::Panel{Focus::Tables});
    const bool focused = panel_focused(state, Focus::Tables);
    Rect list_area = area;
    if (state.table_filter_active || !state.table_filter.empty()) {
        const std::array cs{Constraint::length(3), Constraint::min(3)};
        const auto parts = term::split(area, Direction::Vertical, cs);
        draw_filter_box(buf, parts[0], state.table_filter, state.table_filter_cursor,
                        state.table_filter_active && focused);
        list_area = parts[1];
    }
    const auto engine = current_engine(state);
    const std::string kind = engine == cfg::DbType::MongoDB ? "Collections"
                             : engine == cfg::DbType::Redis ? "Clés"
                                                            : "Tables";
    struct RowDraw {
        std::string text;
        Style style;
        HitTarget target;
    };
    std::vector<RowDraw> rows;
    const bool typing = state.table_filter_active;
    for (const auto& vs : visible_schemas(state)) {
        const auto& schema = state.schemas[vs.index];
        const bool hidden = is_hidden_schema(state, schema.name);
        std::string count;
        if (engine == cfg::DbType::Redis && redis_db_name(schema.name)) {
            // The keys listed by the database's browser, else the server's count.
            const auto db = engine::nosql::redis::parse_db_index(schema.name);
            const auto browser = db ? state.nosql.redis_browsers.find(*db) : state.nosql.redis_browsers.end();
            if (browser != state.nosql.redis_browsers.end()) {
                count = fmt::format(" ({} clés)", browser->second.keys.size());
            } else if (db && state.nosql.redis_key_counts) {
                const auto known = state.nosql.redis_key_counts->find(*db);
                count = fmt::format(" ({} clés)",
                                    known == state.nosql.redis_key_counts->end() ? std::uint64_t{0} : known->second);
            }
        } else {
            count = fmt::format(" ({})", state.table_filter.empty() ? schema.tables.size() : vs.tables.size());
        }
        const bool schema_selected = focused && !typing && state.selected_table.first == vs.index &&
                                     state.selected_table.second == 0;
        Style s = fg(hidden ? term::kDarkGray : term::kYellow);
        if (schema_selected) {
            s = Style{}.with_bg(term::kDarkGray).with(term::kBold);
            s.fg = term::Color::reset();
        }
        rows.push_back({fmt::format("{} {}{}{}", schema.expanded ? "▼" : "▶", schema.name, count,
                                    hidden ? " [hidden]" : ""),
                        s, hit::Schema{vs.index}});
        if (schema.expanded) {
            for (const std::size_t t : vs.tables) {
                const bool sel = focused && !typing && state.selected_table.first == vs.index &&
                                 state.selected_table.second == t + 1;
                Style ts = hidden ? fg(term::kDarkGray) : Style{};
                if (sel) {
                    ts = ts.with_bg(term::kDarkGray).with(term::kBold);
                }
                rows.push_back({"    " + schema.tables[t], ts, hit::Table{vs.index, t}});
            }
        }
    }
    const std::size_t visible = list_area.height >= 2 ? list_area.height - 2u : 0u;
    const std::size_t first = state.tables_scroll;
    term::List list;
    if (list_area.height >= 3) {
        for (std::size_t i = first; i < rows.size() && i < first + visible; ++i) {
            list.items.push_back({Line(rows[i].text), rows[i].style});
            push_hit_area(hits,
                          Rect{u16(list_area.x + 1), u16(list_area.y + 1 + (i - first)),
                               u16(list_area.width >= 2 ? list_area.width - 2 : 0), 1},
                          rows[i].target);
        }
    }
    const std::string suffix = state.table_filter.empty() ? "" : fmt::format(" [filtered: {}]", state.table_filter);
    std::string title;
    if (!state.connection) {
        title = " Tables (not connected) ";
    } else if (rows.size() <= visible && suffix.empty()) {
        title = engine == cfg::DbType::Redis ? " Clés [/ motif SCAN] " : fmt::format(" {} [/ to filter] ", kind);
    } else if (rows.size() <= visible) {
        title = fmt::format(" {}{} ", kind, suffix);
    } else {
        title = fmt::format(" {} [{}-{}/{}]{} ", kind, first + 1, std::min(first + visible, rows.size()), rows.size(),
                            suffix);
    }
    list.block = bordered(Line(title), focus_color(state, Focus::Tables));
    term::ListState ls;
    list.render(list_area, buf, ls);
    panel_scrollbar(list_area, buf, rows.size(), visible, first);
}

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
            " Console {} — base : {} [F5/Ctrl+G tout | Ctrl+Enter/Ctrl+E commande | Ctrl+Space/Ctrl+K "
            "compléter] ",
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

Line null_cell(std::string_view cell) {
    if (cell == base::NULL_MARK) {
        return Line("NULL");
    }
    if (cell == base::ABSENT_MARK) {
        return Line("—", fg(term::kDarkGray));
    }
    return Line(std::string(cell));
}

// A one-line field's value as its row shows it, in `avail` columns: scrolled so that the
// text cursor stays in sight, with "…" in place of the text left out before it.
struct ShownField {
    std::string text;
    std::size_t cursor_col = 0;
};
ShownField scrolled_field(std::string_view value, std::size_t cursor, std::size_t avail) {
    cursor = std::min(cursor, value.size());
    std::size_t before = base::display_width(value.substr(0, cursor));
    if (before < avail || avail < 3) {
        return {std::string(value), before};
    }
    std::size_t skip = 0;
    while (skip < cursor && 1 + before > avail - 1) {
        char32_t cp = 0;
        bool truncated = false;
        const std::size_t length = std::max<std::size_t>(1, base::decode_utf8(value, skip, cp, truncated));
        before -= std::min<std::size_t>(before, static_cast<std::size_t>(std::max(0, base::char_width(cp))));
        skip += length;
    }
    return {"…" + std::string(value.substr(skip)), 1 + before};
}

// A cell as its column shows it: the first line, and "…" at the end when the column
// hides something (a further line, or text past its width).
Line shown_cell(std::string_view cell, std::size_t width) {
    if (cell == base::NULL_MARK || cell == base::ABSENT_MARK) {
        return null_cell(cell);
    }
    const std::size_t newline = cell.find_first_of("\r\n");
    const std::string_view first = cell.substr(0, newline);
    const bool more_lines = newline != std::string_view::npos && newline + 1 < cell.size() &&
                            cell.find_first_not_of("\r\n", newline) != std::string_view::npos;
    if (!more_lines && base::display_width(first) <= width) {
        return Line(std::string(first));
    }
    if (width == 0) {
        return Line(std::string());
    }
    std::string kept;
    std::size_t used = 0;
    for (std::size_t pos = 0; pos < first.size();) {
        char32_t cp = 0;
        bool truncated = false;
        const std::size_t length = std::max<std::size_t>(1, base::decode_utf8(first, pos, cp, truncated));
        const auto w = static_cast<std::size_t>(std::max(0, base::char_width(cp)));
        if (used + w > width - 1) {
            break;
        }
        kept.append(first.substr(pos, length));
        used += w;
        pos += length;
    }
    return Line(std::vector<Span>{{kept, {}}, {"…", fg(term::kDarkGray)}});
}

void draw_result_table(term::Buffer& buf, Rect area, AppState& state, HitAreaList& hits) {
    const auto& result = *state.result;
    const bool focused = panel_focused(state, Focus::Results);
    Rect table_area = area;
    if (state.result_filter_active || !state.result_filter.empty()) {
        const std::array cs{Constraint::length(3), Constraint::min(3)};
        const auto parts = term::split(area, Direction::Vertical, cs);
        draw_filter_box(buf, parts[0], state.result_filter, state.result_filter_cursor,
                        state.result_filter_active && focused);
        table_area = parts[1];
    }
    const std::size_t page = table_area.height > 3 ? table_area.height - 3u : 0;
    state.result_page_rows = page;

    // Column window from the offset while the widths fit the inner width.
    const std::size_t ncols = result.columns.size();
    const std::size_t start = ncols == 0 ? 0 : std::min(state.result_col_offset, ncols - 1);
    const std::size_t inner_width = table_area.width > 2 ? table_area.width - 2u : 0;
    std::size_t end = start;
    std::size_t used = 0;
    while (end < ncols) {
        const std::size_t w = end < state.column_widths.size() ? state.column_widths[end] : 25;
        if (end > start && used + w + 1 > inner_width + 1) {
            break;
        }
        used += w + 1;
        ++end;
    }
    std::vector<std::uint16_t> widths;
    term::Row header;
    for (std::size_t c = start; c < end; ++c) {
        widths.push_back(c < state.column_widths.size() ? state.column_widths[c] : 25);
        header.cells.emplace_back(result.columns[c].name, fg(term::kYellow).with(term::kBold));
    }
    // The last column takes the width the others leave.
    if (!widths.empty()) {
        std::size_t others = 0;
        for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
            others += widths[i] + 1u;
        }
        if (inner_width > others) {
            widths.back() = u16(std::max<std::size_t>(widths.back(), inner_width - others));
        }
    }

    // The rows the filter lets through, kept between frames; only the page's rows are built.
    const bool filtering = !state.result_filter.empty();
    const std::vector<std::size_t>* matching = filtering ? &matching_result_rows(state) : nullptr;
    const std::size_t total = filtering ? matching->size() : result.rows.size();
    std::vector<std::size_t> shown;
    if (table_area.height >= 4) {
        for (std::size_t i = std::min(state.result_offset, total); i < total && shown.size() < page; ++i) {
            shown.push_back(filtering ? (*matching)[i] : i);
        }
    }
    // The selected row's place among the matching rows; a row the filter hides is not marked.
    std::size_t selected_position = state.result_selected;
    bool selected_seen = true;
    if (filtering) {
        const auto at = std::lower_bound(matching->begin(), matching->end(), state.result_selected);
        selected_seen = at != matching->end() && *at == state.result_selected;
        selected_position = static_cast<std::size_t>(at - matching->begin());
    }
    term::Table table;
    table.header = std::move(header);
    table.widths = widths;
    for (const std::size_t r : shown) {
        term::Row row;
        const auto cells = result.rows[r];
        if (cells.size() >= end) {
            for (std::size_t c = start; c < end; ++c) {
                row.cells.push_back(shown_cell(cells[c], widths[c - start]));
            }
        }
        table.rows.push_back(std::move(row));
    }
    std::string title = fmt::format(" Results ({} rows, {}ms)", result.rows.size(), result.execution_time_ms);
    if (filtering) {
        title += fmt::format(" [filtered: {} of {}]", total, result.rows.size());
    }
    if (page < total) {
        title += fmt::format(" [{}-{}/{}]", state.result_offset + 1, std::min(state.result_offset + page, total), total);
    }
    if (ncols >= 2) {
        title += fmt::format(" [←/→ col {}/{}]", start + 1, ncols);
    }
    title += " [/ to filter] ";
    table.block = bordered(Line(title), focus_color(state, Focus::Results));
    table.highlight = Style{}.with_bg(term::kDarkGray).with(term::kBold);
    term::ListState ls;
    if (!shown.empty() && selected_seen) {
        const std::size_t p = selected_position < state.result_offset ? 0 : selected_position - state.result_offset;
        ls.selected = std::min(p, shown.size() - 1);
    }
    table.render(table_area, buf, ls);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        push_hit_area(hits, Rect{u16(table_area.x + 1), u16(table_area.y + 2 + i), u16(inner_width), 1},
                      hit::ResultRow{shown[i]});
    }
    panel_scrollbar(table_area, buf, total, page, state.result_offset);
    if (start > 0 && ncols >= 2) {
        term::Scrollbar bar;
        bar.vertical = false;
        bar.begin = "◄";
        bar.end = "►";
        bar.track = "─";
        bar.render(table_area, buf, term::ScrollbarState{ncols - 1, start});
    }
}

void draw_results(term::Buffer& buf, Rect area, AppState& state, HitAreaList& hits) {
    push_hit_area(hits, area, hit::Panel{Focus::Results});
    term::Paragraph p;
    if (state.connection_error) {
        p.text = {Line(fmt::format("❌ {}", *state.connection_error), fg(term::kRed))};
        p.block = bordered(Line(" Results - Error "), term::kRed);
    } else if (state.result) {
        draw_result_table(buf, area, state, hits);
        return;
    } else if (state.connecting) {
        p.text = {Line("⏳ Connecting to database...", fg(term::kYellow))};
        p.block = bordered(Line(" Results "), focus_color(state, Focus::Results));
    } else {
        p.text = {Line("No results yet. Execute a query with F5.", fg(term::kDarkGray))};
        p.block = bordered(Line(" Results "), focus_color(state, Focus::Results));
    }
    p.render(area, buf);
}

void draw_status(term::Buffer& buf, Rect area, const AppState& state) {
    term::Paragraph p;
    p.text = status_rows(state, area.width);
    if (state.sign_in_notice) {
        // The whole sign-in address stays visible: cut by characters, not words.
        const std::string& address = state.sign_in_notice->address;
        const std::size_t piece = area.width < 2 ? 1 : area.width;
        std::size_t pos = 0;
        while (pos < address.size()) {
            std::size_t end = pos;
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

void draw_connection_form(term::Buffer& buf, Rect popup, const AppState& state);

// The deletion question: the table and connection, the row's key, and the answers.
std::vector<Line> delete_question_lines(const AppState& state) {
    return {Line(fmt::format("Delete selected row from {} on {}?", state.row_table.value_or("unknown"),
                             open_connection_name(state)),
                 fg(term::kWhite)),
            Line(delete_row_key_text(state), fg(term::kYellow)),
            Line(std::vector<Span>{{" y ", Style{}.with_fg(term::kWhite).with_bg(term::kRed).with(term::kBold)},
                                   {" Confirm  ", fg(term::kGray)},
                                   {" n/Esc ", Style{}.with_fg(term::kWhite).with_bg(term::kDarkGray).with(term::kBold)},
                                   {" Cancel", fg(term::kGray)}})};
}

void draw_modal(term::Buffer& buf, Rect area, const AppState& state) {
    const auto popup = modal_popup_area(state, area);
    if (!popup) {
        return;
    }
    std::string title;
    term::Color border = term::kCyan;
    switch (state.modal) {
        case TuiModal::NewConnection: title = " New Connection "; break;
        case TuiModal::EditConnection: title = " Edit Connection "; break;
        case TuiModal::DeleteRow: title = " Delete Row "; border = term::kRed; break;
        default: return;
    }
    term::clear(*popup, buf);
    bordered(Line(title), border).render(*popup, buf);
    if (state.modal == TuiModal::NewConnection || state.modal == TuiModal::EditConnection) {
        draw_connection_form(buf, *popup, state);
    }
    if (state.modal == TuiModal::DeleteRow) {
        const Rect inner{u16(popup->x + 2), u16(popup->y + 2), u16(popup->width > 4 ? popup->width - 4 : 0),
                         u16(popup->height > 3 ? popup->height - 3 : 0)};
        term::Paragraph p;
        p.text = delete_question_lines(state);
        p.wrap_trim = true;
        p.render(inner, buf);
    }
}

std::string_view ssl_label(engine::config::SslMode mode) {
    using M = engine::config::SslMode;
    switch (mode) {
        case M::Disable: return "Désactivé";
        case M::Prefer: return "Préféré";
        case M::Require: return "Obligatoire";
        case M::VerifyCa: return "Vérifier l'autorité (CA)";
        case M::VerifyFull: return "Vérification complète";
    }
    return "";
}

// Writes `text` in DarkGray on the area's second row, ending one column before its right edge.
void draw_corner_hint(term::Buffer& buf, Rect area, std::string_view text, Style style = fg(term::kDarkGray)) {
    const std::size_t count = base::char_count(text);
    if (area.height < 2 || text.empty() || count >= area.width) {
        return;
    }
    buf.set_line(u16(area.x + area.width - 1 - count), u16(area.y + 1), Line(std::string(text), style), u16(count));
}

std::string_view trimmed_view(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void draw_connection_form(term::Buffer& buf, const Rect popup, const AppState& state) {
    using F = ConnectionField;
    using engine::config::DbType;
    const auto& form = state.connection_form;
    const DbType engine = form.db_type;
    const Rect inner{u16(popup.x + 2), u16(popup.y + 1), u16(popup.width > 4 ? popup.width - 4 : 0),
                     u16(popup.height > 2 ? popup.height - 2 : 0)};
    std::uint16_t y = inner.y;
    const auto label_of = [&](F f) -> std::string {
        switch (f) {
            case F::Name: return "Name";
            case F::Uri: return engine == DbType::MongoDB ? "URI" : "URL";
            case F::Flavor: return "Modèle";
            case F::Engine: return "Type";
            case F::AzureMethod: return "Auth";
            case F::Tenant: return form.azure_auth_method == engine::config::AzureAuthMethod::Interactive ? "Tenant ID" : "Tenant";
            case F::ClientId: return "ID app";
            case F::Host: return "Host";
            case F::Port: return "Port";
            case F::AuthSelector: return "Auth";
            case F::Username:
                if (form.iam && (engine == DbType::Postgres || engine == DbType::MySQL)) {
                    return "Compte Google";
                }
                if (engine == DbType::Azure && form.azure_auth_method == engine::config::AzureAuthMethod::ManagedIdentity) {
                    return "ID client";
                }
                if (engine == DbType::Azure && form.azure_auth_method == engine::config::AzureAuthMethod::InteractiveBrowser) {
                    return "Compte";
                }
                return "Username";
            case F::Password: return "Password";
            case F::AuthDatabase: return "Base d'authentification";
            case F::DatabaseName:
                return engine == DbType::Redis ? "Base (0-15)" : engine == DbType::MongoDB ? "Base par défaut" : "Database";
            case F::TlsMode: return engine == DbType::MongoDB || engine == DbType::Redis ? "TLS" : "SSL";
            case F::CaCertificate: return "Certificat CA";
        }
        return "";
    };
    const auto value_of = [&](F f) -> std::string {
        switch (f) {
            case F::Flavor: return form.flavor ? std::string(engine::db::flavor_display_name(*form.flavor)) : "Aucun";
            case F::Engine: return std::string(engine::db::db_type_label(engine));
            case F::AzureMethod:
                switch (form.azure_auth_method) {
                    case engine::config::AzureAuthMethod::Credentials: return "SQL Credentials";
                    case engine::config::AzureAuthMethod::Interactive: return "Azure CLI";
                    case engine::config::AzureAuthMethod::ManagedIdentity: return "Managed Identity";
                    case engine::config::AzureAuthMethod::InteractiveBrowser: return "Azure AD (navigateur)";
                }
                return "";
            case F::AuthSelector: return form.iam ? "IAM Google Cloud" : "Mot de passe";
            case F::TlsMode: return std::string(ssl_label(form.ssl_mode));
            case F::Password: {
                // Masked: one dot per character.
                std::string dots;
                for (std::size_t i = 0; i < base::char_count(form.password); ++i) {
                    dots += "•";
                }
                return dots;
            }
            default: {
                const auto* text = field_text(form, f);
                return text != nullptr ? *text : std::string();
            }
        }
    };
    // What an empty field is for.
    const auto placeholder_of = [&](F f, const std::string& label) -> std::string {
        using engine::config::DbFlavor;
        switch (f) {
            case F::Uri:
                return engine == DbType::MongoDB ? "mongodb://… ou mongodb+srv://… (ou hôte et port)"
                       : engine == DbType::Redis ? "redis://… ou rediss://… (Entrée remplit les champs)"
                                                 : "";
            case F::Tenant:
                return form.azure_auth_method == engine::config::AzureAuthMethod::InteractiveBrowser ? "auto" : "";
            case F::ClientId: return "auto";
            case F::Host:
                if (!form.flavor) {
                    return "";
                }
                switch (*form.flavor) {
                    case DbFlavor::MariaDb:
                    case DbFlavor::TimescaleDb: return "localhost";
                    case DbFlavor::PlanetScale: return "aws.connect.psdb.cloud";
                    case DbFlavor::CockroachDb: return "free-tier.gcp-us-central1.cockroachlabs.cloud";
                    case DbFlavor::Supabase: return "db.xxxxxxxx.supabase.co";
                    case DbFlavor::Neon: return "ep-xxxxxxxx.eu-central-1.aws.neon.tech";
                    case DbFlavor::Redshift: return "cluster.xxxxxxxx.eu-west-1.redshift.amazonaws.com";
                }
                return "";
            case F::Username:
                if (label == "Compte Google") {
                    return "prenom.nom@exemple.com";
                }
                if (label == "ID client") {
                    return "vide = identité système";
                }
                if (label == "Compte") {
                    return "facultatif";
                }
                return engine == DbType::Redis ? "utilisateur ACL (facultatif)" : "";
            case F::AuthDatabase: return "admin";
            case F::DatabaseName:
                return engine == DbType::MongoDB                                  ? "vide = toutes"
                       : engine == DbType::Postgres || engine == DbType::MySQL ? "facultative"
                                                                                  : "";
            case F::CaCertificate: return "utilisé en mode Vérifier";
            default: return "";
        }
    };
    const bool pg_or_my = engine == DbType::Postgres || engine == DbType::MySQL;
    // The small note at the bottom right of a row, for what the row's value implies.
    const auto corner_hint_of = [&](F f, const std::string& label) -> std::string {
        using engine::db::NationalCloud;
        if (f == F::Host && engine == DbType::Azure) {
            switch (engine::db::azure_cloud_of_host(form.host)) {
                case NationalCloud::Public: return " Azure (cloud public) ";
                case NationalCloud::UsGovernment: return " Azure Government ";
                case NationalCloud::China: return " Azure Chine (21Vianet) ";
            }
        }
        if (f == F::Password && !form.password.empty() && state.passwords_in_file == true) {
            // Said before saving: without a keyring the password goes into the file.
            return " sans trousseau : config.toml, 0600 ";
        }
        if (f == F::Username && label == "Compte Google" && !form.username.empty()) {
            return fmt::format(" utilisateur base : {} ", engine::db::gcp_iam_database_user(engine, form.username));
        }
        if (f == F::Username && label == "Username" && engine == DbType::MongoDB && !trimmed_view(form.uri).empty()) {
            return " ignoré : utilisateur de l'URI ";
        }
        if (f == F::TlsMode && pg_or_my && form.iam &&
            (form.ssl_mode == engine::config::SslMode::Disable || form.ssl_mode == engine::config::SslMode::Prefer)) {
            return " IAM : au moins Obligatoire ";
        }
        return "";
    };
    // One row: its text line and a bottom border line, Cyan when focused.
    const auto draw_row = [&](F f, Rect row) {
        const bool focused = form.focus == f;
        const Style style = fg(focused ? term::kCyan : term::kGray);
        const std::string label = label_of(f);
        const std::string value = value_of(f);
        if (is_text_field(f)) {
            // The value scrolls so that the cursor and what is typed stay visible.
            const std::size_t label_w = base::display_width(label) + 2;
            const std::size_t avail = row.width > label_w ? row.width - label_w : 0;
            const auto* text = field_text(form, f);
            const std::size_t cursor_in_value =
                !focused ? 0
                : f == F::Password
                    ? base::char_count(form.password.substr(0, std::min(form.cursor, form.password.size())))
                    : std::min(form.cursor, text->size());
            const ShownField shown = scrolled_field(value, cursor_in_value, avail);
            buf.set_line(row.x, row.y, Line(std::vector<Span>{{label + ": ", style}, {shown.text, style}}), row.width);
            if (value.empty()) {
                const std::size_t at = base::char_count(label) + 2;
                if (at < row.width) {
                    buf.set_line(u16(row.x + at), row.y, Line(placeholder_of(f, label), fg(term::kDarkGray)),
                                 u16(row.width - at));
                }
            }
            if (focused) {
                draw_text_cursor(buf, u16(std::min<std::size_t>(row.x + label_w + shown.cursor_col, row.x + row.width - 1u)),
                                 row.y);
            }
        } else {
            const std::string hint = !focused ? "" : f == F::AuthSelector ? " ←/→" : " (←/→ to change)";
            buf.set_line(row.x, row.y, Line(fmt::format("{}: {}{}", label, value, hint), style), row.width);
        }
        if (row.height >= 2) {
            std::string border;
            for (std::uint16_t i = 0; i < row.width; ++i) {
                border += "─";
            }
            buf.set_line(row.x, u16(row.y + 1), Line(border, style), row.width);
            draw_corner_hint(buf, row, corner_hint_of(f, label));
            // The form has no spare line for the warning: it sits on the TLS row it is about.
            if (f == F::TlsMode) {
                if (auto warning = tls_warning(form)) {
                    const std::string text = " " + *warning + " ";
                    if (base::char_count(text) < row.width) {
                        draw_corner_hint(buf, row, text, fg(term::kYellow));
                    } else {
                        buf.set_line(row.x, u16(row.y + 1), Line(text, fg(term::kYellow)), row.width);  // cut, never hidden
                    }
                }
            }
        }
    };
    // The rows shown, and the first one drawn: a form taller than its box scrolls so that
    // the focused field is in sight.
    std::vector<F> shown_rows;
    std::size_t focus_row = 0;
    for (std::size_t id = 0; id < kConnectionFieldCount; ++id) {
        const auto f = static_cast<F>(id);
        if (f == F::AuthSelector || is_form_field_hidden(f, engine, form.azure_auth_method, form.iam)) {
            continue;
        }
        if (f == form.focus || (f == F::Port && form.focus == F::AuthSelector)) {
            focus_row = shown_rows.size();
        }
        shown_rows.push_back(f);
    }
    const std::size_t fitting = std::max<std::size_t>(1, inner.height / 2u);
    const std::size_t first_row = focus_row < fitting ? 0 : focus_row - fitting + 1;
    for (std::size_t i = first_row; i < shown_rows.size() && y < inner.y + inner.height; ++i) {
        const auto f = shown_rows[i];
        const Rect row{inner.x, y, inner.width, u16(std::min<int>(2, inner.y + inner.height - y))};
        if (f == F::Port && pg_or_my) {
            // Port and the sign-in method share one row.
            const std::uint16_t left = std::min<std::uint16_t>(16, row.width);
            draw_row(F::Port, Rect{row.x, row.y, left, row.height});
            draw_row(F::AuthSelector, Rect{u16(row.x + left), row.y, u16(row.width - left), row.height});
        } else {
            draw_row(f, row);
        }
        y = u16(y + row.height);
    }
}

// One line of a form with a bottom border line; Cyan when focused. The cursor (a byte offset
// into `value`) is drawn only on a focused field.
void draw_form_line(term::Buffer& buf, Rect area, std::vector<Span> spans, bool focused) {
    if (area.height == 0) {
        return;
    }
    const Style style = fg(focused ? term::kCyan : term::kGray);
    buf.set_line(area.x, area.y, Line(std::move(spans)), area.width);
    if (area.height >= 2) {
        std::string border;
        for (std::uint16_t i = 0; i < area.width; ++i) {
            border += "─";
        }
        buf.set_line(area.x, u16(area.y + area.height - 1), Line(border, style), area.width);
    }
}

void draw_text_field(term::Buffer& buf, Rect area, std::string_view label, std::string_view value, bool focused,
                     std::size_t cursor) {
    const Style style = fg(focused ? term::kCyan : term::kGray);
    draw_form_line(buf, area, {{fmt::format("{}: {}", label, value), style}}, focused);
    if (focused && area.width > 0 && area.height > 0) {
        const std::size_t col = base::display_width(label) + 2 + base::display_width(value.substr(0, std::min(cursor, value.size())));
        draw_text_cursor(buf, u16(area.x + std::min<std::size_t>(col, area.width - 1u)), area.y);
    }
}

void draw_choice_field(term::Buffer& buf, Rect area, std::string_view label, std::string_view value, bool focused) {
    const Style style = fg(focused ? term::kCyan : term::kGray);
    draw_form_line(buf, area, {{fmt::format("{}: {}{}", label, focused ? "◄ ► " : "    ", value), style}}, focused);
}

// Key caps on DarkGray, each followed by its description.
Line key_hint_line(std::initializer_list<std::pair<const char*, const char*>> keys) {
    std::vector<Span> spans;
    for (const auto& [key, what] : keys) {
        spans.push_back({key, Style{}.with_bg(term::kDarkGray)});
        spans.push_back({what, Style{}});
    }
    return Line(std::move(spans));
}

void draw_schema_columns(term::Buffer& buf, Rect area, const std::vector<engine::ops::ColumnSpec>& columns,
                         std::size_t selected, bool pick) {
    const std::uint16_t min_list = pick ? 2 : 3;
    if (area.height < min_list) {
        return;
    }
    const std::uint16_t hint_rows = area.height >= min_list + 2 ? 2 : 0;
    const Rect list{area.x, area.y, area.width, u16(area.height - hint_rows)};
    std::size_t visible = list.height - 1u;
    std::uint16_t top = list.y;
    const bool ranged = visible < columns.size();
    if (ranged) {
        visible = list.height >= 2 ? list.height - 2u : 0;
        ++top;
    }
    const std::size_t first = selected < visible ? 0 : selected - visible + 1;
    if (ranged) {
        buf.set_line(list.x, list.y,
                     Line(fmt::format(" [{}-{}/{}] ", first + 1, std::min(first + visible, columns.size()), columns.size())),
                     list.width);
    }
    for (std::size_t i = first, row = 0; i < columns.size() && row < visible; ++i, ++row) {
        const auto& c = columns[i];
        const bool sel = i == selected;
        const std::string text =
            fmt::format("{}{} - {}{}{}{}", sel && pick ? "▶ " : "  ", c.name, c.data_type, c.primary_key ? " PK" : "",
                        c.nullable ? " NULL" : " NOT NULL", c.default_value ? " DEFAULT " + *c.default_value : std::string());
        buf.set_line(list.x, u16(top + row),
                     Line(text, sel ? Style{}.with_bg(term::kDarkGray).with(term::kBold) : Style{}), list.width);
    }
    std::string border;
    for (std::uint16_t i = 0; i < list.width; ++i) {
        border += "─";
    }
    buf.set_line(list.x, u16(list.y + list.height - 1), Line(border), list.width);
    if (hint_rows > 0) {
        buf.set_line(area.x, u16(list.y + list.height),
                     pick ? key_hint_line({{" ↑/↓ ", " Navigate "}, {" Enter ", " Select "}, {" Esc ", " Cancel "}})
                          : key_hint_line({{" ↑/↓ ", " Navigate "}, {" Enter ", " Modify "}, {" Esc ", " Close "}}),
                     area.width);
    }
}

void draw_schema_dialog(term::Buffer& buf, Rect area, const AppState& state) {
    namespace st = schema_stage;
    const Rect popup = centered_rect(70, 80, area);
    term::clear(popup, buf);
    const Rect inner{u16(popup.x + 2), u16(popup.y + 1), u16(popup.width > 4 ? popup.width - 4 : 0),
                     u16(popup.height > 2 ? popup.height - 2 : 0)};
    const auto slot = [&](std::uint16_t from, std::uint16_t rows) {
        const std::uint16_t y = u16(std::min<int>(inner.y + from, inner.y + inner.height));
        return Rect{inner.x, y, inner.width, u16(std::min<int>(rows, inner.y + inner.height - y))};
    };
    const auto last_slot = [&](std::uint16_t rows) {
        const std::uint16_t h = std::min(rows, inner.height);
        return Rect{inner.x, u16(inner.y + inner.height - h), inner.width, h};
    };
    const auto line_at = [&](Rect r, Line line) {
        if (r.height > 0) {
            buf.set_line(r.x, r.y, std::move(line), r.width);
        }
    };
    std::string title = " Schema Modification ";
    if (!state.schema_stage) {
        term::Paragraph p;
        p.text = {Line(fmt::format("  Table: {}", state.schema_table.value_or("Unknown")),
                       Style{}.with_fg(term::kYellow).with(term::kBold)),
                  Line(""), Line("  [v] View Columns"), Line("  [a] Add Column"), Line("  [m] Modify Column"),
                  Line("  [r] Rename Column"), Line("  [d] Drop Column"), Line(""), Line("  [Esc] Cancel")};
        p.render(inner, buf);
    } else if (const auto* view = std::get_if<st::ViewColumns>(&*state.schema_stage)) {
        title = " Table Columns ";
        draw_schema_columns(buf, inner, view->columns, state.schema_selected, false);
    } else if (const auto* pick = std::get_if<st::PickColumn>(&*state.schema_stage)) {
        const char* what = pick->action == "drop"     ? "drop"
                           : pick->action == "modify" ? "modify"
                           : pick->action == "rename" ? "rename"
                                                      : nullptr;
        title = what != nullptr ? fmt::format(" Select Column to {}{} ", static_cast<char>(what[0] - 'a' + 'A'), what + 1)
                                : std::string(" Select Column ");
        draw_schema_columns(buf, inner, pick->columns, state.schema_selected, true);
        if (what != nullptr && inner.height >= 3) {
            line_at(last_slot(1), Line(fmt::format("Press Enter to {} selected column", what), fg(term::kYellow)));
        }
    } else if (std::holds_alternative<st::AddColumn>(*state.schema_stage) ||
               std::holds_alternative<st::ModifyColumn>(*state.schema_stage)) {
        const auto* add = std::get_if<st::AddColumn>(&*state.schema_stage);
        const auto* modify = std::get_if<st::ModifyColumn>(&*state.schema_stage);
        const auto& column = add != nullptr ? add->column : modify->column;
        title = add != nullptr ? " Add Column " : " Modify Column ";
        const auto sel = state.schema_selected;
        // The change targets the chosen column, whose name is shown, not edited. The primary key
        // is not changed from here, so its switch has no slot.
        const std::string name = add != nullptr ? column.name : modify->chosen_name;
        draw_text_field(buf, slot(0, 3), "Column Name", name, add != nullptr && sel == 0, state.schema_cursor);
        draw_text_field(buf, slot(3, 3), "Data Type", column.data_type, sel == 1, state.schema_cursor);
        draw_choice_field(buf, slot(6, 3), "Nullable", column.nullable ? "Yes" : "No", sel == 2);
        draw_text_field(buf, slot(9, 3), "Default Value", column.default_value.value_or(""), sel == 4,
                        state.schema_cursor);
        if (inner.height >= 14) {
            line_at(last_slot(2), key_hint_line({{" Tab ", " Next field "}, {" ←/→ ", " Toggle "},
                                                 {" Enter ", " Save "}, {" Esc ", " Cancel "}}));
        }
    } else if (const auto* drop = std::get_if<st::ConfirmDrop>(&*state.schema_stage)) {
        title = " Drop Column ";
        term::Paragraph p;
        p.text = {Line(""), Line("⚠️  WARNING: This action cannot be undone!", Style{}.with_fg(term::kRed).with(term::kBold)),
                  Line(""),
                  Line(fmt::format("Are you sure you want to drop column '{}' from table '{}'?", drop->column,
                                   state.schema_table.value_or("")))};
        p.wrap_trim = true;
        p.render(Rect{inner.x, inner.y, inner.width, u16(inner.height > 3 ? inner.height - 3 : 0)}, buf);
        line_at(last_slot(3), Line(std::vector<Span>{{" Enter/y ", Style{}.with_fg(term::kWhite).with_bg(term::kRed)},
                                                     {" Confirm Drop ", Style{}},
                                                     {" Esc/n ", Style{}.with_bg(term::kDarkGray)},
                                                     {" Cancel ", Style{}}}));
    } else if (const auto* rename = std::get_if<st::RenameColumn>(&*state.schema_stage)) {
        title = " Rename Column ";
        draw_form_line(buf, slot(0, 3), {{fmt::format("Current Name: {}", rename->old_name), fg(term::kDarkGray)}}, false);
        draw_text_field(buf, slot(3, 3), "New Name", rename->new_name, true, state.schema_cursor);
        if (inner.height >= 8) {
            line_at(last_slot(2), key_hint_line({{" Enter ", " Save "}, {" Esc ", " Cancel "}}));
        }
    }
    bordered(Line(title), term::kCyan).render(popup, buf);
}

void draw_folder_prompt(term::Buffer& buf, Rect area, const AppState& state) {
    if (!state.folder_prompt) {
        return;
    }
    const auto& p = *state.folder_prompt;
    const std::uint16_t w = std::min<std::uint16_t>(area.width, std::max<std::uint16_t>(30, u16(area.width * 6u / 10u)));
    const std::uint16_t h = std::min<std::uint16_t>(area.height, 6);
    const Rect popup{u16(area.x + (area.width - w) / 2), u16(area.y + (area.height - h) / 2), w, h};
    term::clear(popup, buf);
    std::string title;
    std::string question;
    if (const auto* move = std::get_if<folder_prompt::MoveConnection>(&p.kind)) {
        title = " Move to folder ";
        question = fmt::format("Folder of {} (A/B, empty = root):", move->connection);
    } else if (std::holds_alternative<folder_prompt::NewFolder>(p.kind)) {
        title = " New folder ";
        question = "Folder path (A/B):";
    } else {
        title = " Rename folder ";
        question = "New path (A/B):";
    }
    term::Paragraph para;
    para.text = {Line(question, fg(term::kGray)), Line(fmt::format("> {}", p.input), fg(term::kWhite)), Line(""),
                 Line("Enter: confirm  Esc: cancel", fg(term::kDarkGray))};
    para.block = bordered(Line(title), term::kCyan);
    para.render(popup, buf);
    if (popup.width > 2 && popup.height > 3) {
        const std::size_t col = 2 + base::display_width(std::string_view(p.input).substr(0, std::min(p.cursor, p.input.size())));
        draw_text_cursor(buf, u16(std::min<std::size_t>(popup.x + 1 + col, popup.x + popup.width - 2u)), u16(popup.y + 2));
    }
}

void draw_row_editor(term::Buffer& buf, Rect area, const AppState& state) {
    if (!state.row_values || !state.result) {
        return;
    }
    const Rect popup = centered_rect(70, 80, area);
    term::clear(popup, buf);
    const bool add = state.modal == TuiModal::AddRow;
    // The title says where the change goes: the table and the connection.
    const std::string table = state.row_table.value_or("");
    const std::string connection = open_connection_name(state);
    std::string title;
    if (is_nosql(current_engine(state))) {
        title = add ? fmt::format(" Ajouter à {} sur {} (Tab champ suivant, Entrée enregistrer, Échap annuler) ", table,
                                  connection)
                    : fmt::format(" Modifier dans {} sur {} (Tab champ suivant, Entrée enregistrer, Échap annuler) ",
                                  table, connection);
    } else {
        title = add ? fmt::format(" Add Row to {} on {} (Tab to switch fields, Enter to save, Esc to cancel) ", table,
                                  connection)
                    : fmt::format(" Edit Row in {} on {} (Tab to switch fields, Enter to save, Esc to cancel) ", table,
                                  connection);
    }
    bordered(Line(title), term::kCyan).render(popup, buf);
    const bool sql = !is_nosql(current_engine(state));
    const Rect inner{u16(popup.x + 2), u16(popup.y + 1), u16(popup.width > 4 ? popup.width - 4 : 0),
                     u16(popup.height > 2 ? popup.height - 2 : 0)};
    const auto& columns = state.result->columns;
    const std::size_t visible = inner.height == 0 ? 0 : (inner.height - 1u) / 2u;
    const std::size_t first = state.row_field < visible ? 0 : state.row_field - visible + 1;
    for (std::size_t i = first, slot = 0; i < columns.size() && slot <= visible; ++i, ++slot) {
        const std::uint16_t y = u16(inner.y + slot * 2);
        if (y >= inner.y + inner.height) {
            break;
        }
        const bool focused = i == state.row_field;
        const bool is_auto =
            std::find(state.auto_columns.begin(), state.auto_columns.end(), i) != state.auto_columns.end();
        const Style text = is_auto ? fg(term::kDarkGray) : fg(focused ? term::kCyan : term::kGray);
        std::vector<Span> spans{{columns[i].name, text}};
        std::size_t label = base::display_width(columns[i].name);
        if (is_auto) {
            spans.push_back({" [auto]", fg(term::kDarkGray)});
            label += 7;
        } else if (sql && !columns[i].nullable) {
            spans.push_back({"*", fg(term::kRed)});
            label += 1;
        }
        const std::string value = i < state.row_values->size() ? (*state.row_values)[i] : std::string();
        // The focused field scrolls so that the cursor and what is typed stay visible.
        const std::size_t avail = inner.width > label + 2 ? inner.width - label - 2 : 0;
        const ShownField shown = scrolled_field(value, focused ? state.row_cursor : 0, avail);
        spans.push_back({": ", text});
        spans.push_back({shown.text, text});
        buf.set_line(inner.x, y, Line(std::move(spans)), inner.width);
        if (focused && !(add && is_auto) && inner.width > 0) {
            const std::size_t col = label + 2 + shown.cursor_col;
            draw_text_cursor(buf, u16(inner.x + std::min<std::size_t>(col, inner.width - 1u)), y);
        }
    }
}

}  // namespace

Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, Rect area) {
    percent_x = std::min<std::uint16_t>(percent_x, 100);
    percent_y = std::min<std::uint16_t>(percent_y, 100);
    const auto py = static_cast<std::uint16_t>((100 - percent_y) / 2);
    const auto px = static_cast<std::uint16_t>((100 - percent_x) / 2);
    const std::array vs{Constraint::percentage(py), Constraint::percentage(percent_y), Constraint::percentage(py)};
    const Rect middle = term::split(area, Direction::Vertical, vs)[1];
    const std::array hs{Constraint::percentage(px), Constraint::percentage(percent_x), Constraint::percentage(px)};
    return term::split(middle, Direction::Horizontal, hs)[1];
}

std::vector<Line> status_rows(const AppState& state, std::uint16_t width) {
    if (width == 0) {
        return {status_text_line(state)};
    }
    // A long message (the help, an error) wraps instead of losing its end.
    auto rows = term::wrap_line(status_text_line(state), width, true);
    if (rows.size() > kStatusRowsMax) {
        rows.resize(kStatusRowsMax);
    }
    return rows;
}

std::uint16_t status_line_height(const AppState& state, std::uint16_t width) {
    const std::size_t status = status_rows(state, width).size();
    if (width == 0 || !state.sign_in_notice) {
        return static_cast<std::uint16_t>(status);
    }
    const std::size_t chars = base::char_count(state.sign_in_notice->address);
    const std::size_t rows = std::clamp<std::size_t>((chars + width - 1) / width, 1, 12);
    return static_cast<std::uint16_t>(rows + status);
}

void draw_text_cursor(term::Buffer& buf, std::uint16_t x, std::uint16_t y) {
    if (term::Cell* c = buf.at(x, y)) {
        c->mods |= term::kReversed;
    }
}

std::vector<Span> hint_spans(const std::vector<Hint>& hints) {
    std::vector<Span> spans;
    for (const auto& [key, description] : hints) {
        spans.push_back({fmt::format(" {} ", key), Style{}.with_fg(term::kWhite).with_bg(term::kDarkGray)});
        spans.push_back({fmt::format("{} ", description), fg(term::kGray)});
        spans.push_back({" ", {}});
    }
    return spans;
}

Line status_text_line(const AppState& state) {
    std::string conn;
    if (state.active_connection) {
        conn = fmt::format("Connected: {} ({}) | ", state.active_connection->name,
                           engine::db::engine_label(*state.active_connection));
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
    std::replace_if(status.begin(), status.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return Line(std::vector<Span>{{fmt::format(" v{} | ", kVersion), fg(term::kGray)},
                                  {conn, fg(term::kGreen)},
                                  {status, fg(term::kWhite)}});
}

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
    const auto engine = current_engine(state);
    if (state.table_filter_active || state.result_filter_active) {
        return {{"Type", "Filter"}, {"Enter", "Apply"}, {"Esc", "Cancel"}, {"Backspace", "Delete"}};
    }
    std::vector<Hint> hints;
    if (state.connect_attempt) {
        hints.emplace_back("Esc", "Annuler la connexion");
    }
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

std::optional<Rect> modal_popup_area(const AppState& state, Rect area) {
    switch (state.modal) {
        case TuiModal::NewConnection:
        case TuiModal::EditConnection: {
            const Rect c = centered_rect(60, 70, area);
            const std::uint16_t w = c.width;
            // The two bottom lines stay in sight: the status says why a save was refused.
            const std::uint16_t room = area.height > 8 ? u16(area.height - 2) : area.height;
            const std::uint16_t h = std::min<std::uint16_t>(room, 24);
            return Rect{u16(area.x + (area.width - w) / 2), u16(area.y + (room - h) / 2), w, h};
        }
        case TuiModal::DeleteRow: {
            // Tall enough for the whole question, the key and the answers, wrapped.
            Rect r = centered_rect(50, 20, area);
            r.width = std::min(area.width, std::max<std::uint16_t>(r.width, 40));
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
            r.height = std::min<std::uint16_t>(room, std::max<std::uint16_t>(r.height, u16(lines + 3)));
            r.x = u16(area.x + (area.width - r.width) / 2);
            r.y = u16(area.y + (room - r.height) / 2);
            return r;
        }
        default:
            // The other dialogs draw only with their own state, which comes with them.
            return std::nullopt;
    }
}

std::vector<Rect> panel_areas(const AppState& state, Rect area) {
    const std::array rows{Constraint::min(10), Constraint::length(status_line_height(state, area.width)),
                          Constraint::length(1)};
    const auto v = term::split(area, Direction::Vertical, rows);
    const std::array cols{Constraint::percentage(state.left_width),
                          Constraint::percentage(static_cast<std::uint16_t>(100 - state.left_width))};
    const auto h = term::split(v[0], Direction::Horizontal, cols);
    const std::array left{Constraint::percentage(40), Constraint::percentage(60)};
    const auto l = term::split(h[0], Direction::Vertical, left);
    Rect editor = h[1];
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

void draw_tui(term::Frame& frame, Rect area, AppState& state, HitAreaList& hits) {
    clear_hit_areas(hits);
    term::Buffer& buf = frame.buffer;
    const auto areas = panel_areas(state, area);
    draw_connections(buf, areas[0], state, hits);
    draw_tables(buf, areas[1], state, hits);
    draw_editor(buf, areas[2], state, hits);
    if (results_shown(state)) {
        draw_results(buf, areas[3], state, hits);
    }
    draw_status(buf, areas[4], state);
    term::Paragraph hints;
    hints.text = {Line(hint_spans(key_hints(state)))};
    hints.render(areas[5], buf);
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

}  // namespace ql::tui
