// The DDL tab drawn without a display, read back from what it drew: the glyphs of the draw
// lists, mapped back to the characters of the font that drew them, and the window's text log.
#include "gui/tabs/views/data_tab_view.hpp"

#include "gui/editor/highlight.hpp"
#include "gui/widgets/field_testing.hpp"
#include "gui/widgets/headless.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ql::gui::tabs {
namespace {

using widgets::Key;
using widgets::kCtrl;

struct Drawn {
    const ImFontGlyph* glyph;
    ImU32 colour;
    float top;  // of the glyph's quad
};

// The glyphs of `font` in the frame's draw lists, in drawing order: each is a quad whose
// corners carry the glyph's texture corners.
std::vector<Drawn> glyphs_drawn(const ImDrawData* data, const ImFont* font) {
    std::map<std::array<float, 4>, const ImFontGlyph*> by_uv;
    for (const ImFontGlyph& g : font->Glyphs) {
        if (g.Visible) by_uv.emplace(std::array{g.U0, g.V0, g.U1, g.V1}, &g);
    }
    std::vector<Drawn> out;
    for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
        for (int i = 0; i + 3 < v.Size;) {
            const auto it = by_uv.find({v[i].uv.x, v[i].uv.y, v[i + 2].uv.x, v[i + 2].uv.y});
            if (it != by_uv.end() && v[i + 1].uv.x == it->second->U1 && v[i + 3].uv.y == it->second->V1) {
                out.push_back({it->second, v[i].col, v[i].pos.y});
                i += 4;
            } else {
                ++i;
            }
        }
    }
    return out;
}

struct Expected {
    std::size_t byte;
    const ImFontGlyph* glyph;
};

// The glyphs `font` draws for `text` (what has no ink, spaces and line ends, draws none).
std::vector<Expected> glyphs_of(std::string_view text, const ImFont* font) {
    std::vector<Expected> out;
    for (std::size_t p = 0; p < text.size();) {
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, text.data() + p, text.data() + text.size());
        const ImFontGlyph* g = c == '\n' || c == '\r' ? nullptr : font->FindGlyph(static_cast<ImWchar>(c));
        if (g != nullptr && g->Visible) out.push_back({p, g});
        p += static_cast<std::size_t>(std::max(n, 1));
    }
    return out;
}

bool same_glyphs(const std::vector<Drawn>& drawn, const std::vector<Expected>& expected) {
    if (drawn.size() != expected.size()) return false;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        if (drawn[i].glyph != expected[i].glyph) return false;
    }
    return true;
}

// The SQL colouring reads the list of names it was made with each time a text is laid out:
// made over a temporary list (the DDL tab's empty one was), it read freed memory.
template <typename Names>
concept colours_over = requires(Names names) { editor::sql_colouring(std::move(names), true); };
static_assert(!colours_over<std::vector<std::string>>);
static_assert(colours_over<const std::vector<std::string>&>);

// A table whose name and a column are CJK, a comment with a character above U+FFFF, and
// keywords after multi-byte characters, where colours placed by character instead of by
// byte would land on the wrong letters.
const std::string kDdl =
    "CREATE TABLE \"public\".\"commandes_\xE6\x9D\xB1\xE4\xBA\xAC\" (\n"
    "    id integer NOT NULL,\n"
    "    \"\xE5\x90\x8D\xE5\x89\x8D\" text, -- nom du client \xF0\x9F\x8E\x89\n"
    "    CONSTRAINT commandes_pkey PRIMARY KEY (id)\n"
    ");";

struct DdlTab {
    widgets::HeadlessUi ui{ImVec2(1000.0F, 600.0F)};
    DdlTabState state;
    bool connection_open = true;
    bool refresh = false;    // what the last frame's drawing returned
    bool refreshed = false;  // whether the last toolbar click asked for the text again
    std::string logged;
    ImRect field;
    const ImDrawData* drawn = nullptr;

    DdlTab() { state.table = "\"public\".\"commandes_\xE6\x9D\xB1\xE4\xBA\xAC\""; }

    widgets::UiContext::Build build() {
        return [this](widgets::Ui& u) {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({1000, 600});
            ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
            logged = widgets::logged_text([&] { refresh = show_ddl_tab(u, state, connection_open); });
            field = GImGui->LastItemData.Rect;
            ImGui::End();
        };
    }
    void frame() { drawn = ui.frame(build()).draw_data; }
    // Until the fonts hold the text's characters and nothing is left to do.
    void settle() {
        for (int i = 0; i < 40 && (i < 3 || ui.context().fonts().rebuild_pending()); ++i) frame();
        ui.settle(build());
        frame();
    }
    [[nodiscard]] const ImFont* font(widgets::TextStyle style) { return ui.context().fonts().font(style); }
    [[nodiscard]] std::vector<Drawn> mono() { return glyphs_drawn(drawn, font(widgets::TextStyle::Mono)); }
    // Clicks the toolbar button whose label is `label`, found by moving the pointer along the row.
    bool click_toolbar(const std::string& label) {
        ImGuiWindow* host = ImGui::FindWindowByName("host");
        const ImGuiID wanted = host->GetIDNoKeepAlive(label.c_str());
        const float y = host->Pos.y + host->WindowPadding.y + ImGui::GetFrameHeight() * 0.5F;
        for (float x = 4.0F; x < 1000.0F; x += 4.0F) {
            ui.move({x, y});
            frame();
            if (GImGui->HoveredId == wanted) {
                ui.click({x + 2.0F, y});
                refreshed = false;
                for (int i = 0; i < 3; ++i) {
                    frame();
                    refreshed = refreshed || refresh;
                }
                // Away from the row, so no hover text is left over it.
                ui.move({999.0F, 599.0F});
                frame();
                return true;
            }
        }
        return false;
    }
};

// The DDL tab shows the loaded text whole and byte for byte, in the monospace font and
// coloured as SQL; keys typed or pasted into it change nothing while the text can still be
// selected and copied, and "Copier" copies it exactly. A failure shows its message in red,
// and while the text loads nothing is shown and the refresh cannot be pressed.
TEST(DdlTab, ShowsTheTextReadOnlyInColouredMonospaceAndEachStateAsItIs) {
    DdlTab t;
    t.state.state = DdlLoaded{kDdl};
    t.settle();
    const ImFont* mono = t.font(widgets::TextStyle::Mono);
    ASSERT_NE(glyphs_of(kDdl, mono).front().glyph, glyphs_of(kDdl, t.font(widgets::TextStyle::Body)).front().glyph)
        << "the two fonts must draw apart for the test to tell them";

    // Whole, in order, in the monospace font.
    const std::vector<Expected> expected = glyphs_of(kDdl, mono);
    const std::vector<Drawn> drawn = t.mono();
    ASSERT_TRUE(same_glyphs(drawn, expected)) << drawn.size() << " monospace glyphs drawn for " << expected.size();
    EXPECT_NE(t.logged.find("public.commandes_\xE6\x9D\xB1\xE4\xBA\xAC"), std::string::npos)
        << "the toolbar names the table without its quotes: " << t.logged;

    // Keywords in one colour, identifiers in another, however many multi-byte characters
    // come before them.
    const auto colours_of = [&](std::string_view word) {
        std::set<ImU32> colours;
        for (std::size_t at = kDdl.find(word); at != std::string::npos; at = kDdl.find(word, at + 1)) {
            for (std::size_t i = 0; i < expected.size(); ++i) {
                if (expected[i].byte >= at && expected[i].byte < at + word.size()) colours.insert(drawn[i].colour);
            }
        }
        return colours;
    };
    std::set<ImU32> keyword;
    for (const char* word : {"CREATE", "TABLE", "NOT NULL", "CONSTRAINT", "PRIMARY KEY"}) {
        const auto c = colours_of(word);
        keyword.insert(c.begin(), c.end());
    }
    std::set<ImU32> identifier = colours_of("commandes_pkey");
    const auto id = colours_of(" id ");
    identifier.insert(id.begin(), id.end());
    ASSERT_EQ(keyword.size(), 1U) << "every keyword in the same colour";
    ASSERT_EQ(identifier.size(), 1U) << "every identifier in the same colour";
    EXPECT_NE(*keyword.begin(), *identifier.begin());

    // "Copier" puts exactly the text on the clipboard.
    t.ui.clipboard().text = "before";
    ASSERT_TRUE(t.click_toolbar(widgets::icons::utf8(0xE1CA) + " Copier"));
    EXPECT_EQ(t.ui.clipboard().text, kDdl);

    // In the field, nothing typed, pasted, cut, deleted or undone changes what it shows, in
    // any frame; selecting all and copying still gives the exact text.
    t.ui.click({t.field.GetCenter().x, t.field.GetCenter().y});
    t.settle();
    struct Attempt {
        const char* what;
        std::function<void()> play;
    };
    const Attempt attempts[] = {
        {"typing", [&] { t.ui.type(widgets::testing::kTyped); }},
        {"pasting", [&] { t.ui.clipboard().text = widgets::testing::kPasted; t.ui.tap(Key::V, kCtrl); }},
        {"the paste key", [&] { t.ui.tap(Key::Paste); }},
        {"Enter", [&] { t.ui.tap(Key::Enter); }},
        {"Backspace and Delete", [&] { t.ui.tap(Key::Backspace); t.ui.tap(Key::Delete); }},
        {"cutting all", [&] { t.ui.tap(Key::A, kCtrl); t.ui.tap(Key::X, kCtrl); t.ui.tap(Key::Cut); }},
        {"undo", [&] { t.ui.tap(Key::Z, kCtrl); }},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.what);
        a.play();
        for (int i = 0; i < 4; ++i) {
            t.frame();
            ASSERT_TRUE(same_glyphs(t.mono(), expected)) << "frame " << i;
        }
    }
    EXPECT_EQ(std::get<DdlLoaded>(t.state.state).text, kDdl);
    t.ui.clipboard().text = "before";
    t.ui.tap(Key::A, kCtrl);
    t.ui.tap(Key::C, kCtrl);
    t.settle();
    EXPECT_EQ(t.ui.clipboard().text, kDdl);

    // A failure: its message in red, no text field, no copy, and the refresh to try again.
    const std::string message = "ERROR: relation \"commandes_\xE6\x9D\xB1\xE4\xBA\xAC\" does not exist";
    t.state.state = DdlFailed{message};
    t.settle();
    EXPECT_NE(t.logged.find(message), std::string::npos) << t.logged;
    EXPECT_EQ(t.logged.find("Copier"), std::string::npos) << t.logged;
    EXPECT_TRUE(t.mono().empty());
    std::vector<Drawn> red;
    for (const Drawn& d : glyphs_drawn(t.drawn, t.font(widgets::TextStyle::Body))) {
        if (d.colour == widgets::kErrorText) red.push_back(d);
    }
    EXPECT_TRUE(same_glyphs(red, glyphs_of(message, t.font(widgets::TextStyle::Body))));
    const std::string refresh = widgets::icons::utf8(0xE094) + "##ddl_refresh";
    ASSERT_TRUE(t.click_toolbar(refresh));
    EXPECT_TRUE(t.refreshed);

    // Loading: only the toolbar's table name and refresh icon, which does nothing.
    t.state.state = DdlLoading{};
    t.settle();
    EXPECT_TRUE(t.mono().empty());
    EXPECT_EQ(t.logged.find("Copier"), std::string::npos) << t.logged;
    std::string rest = t.logged;
    for (const std::string& part : {std::string("public.commandes_\xE6\x9D\xB1\xE4\xBA\xAC"), widgets::icons::utf8(0xE094)}) {
        if (const auto at = rest.find(part); at != std::string::npos) rest.erase(at, part.size());
    }
    // The log writes a button in brackets and the separator as dashes.
    EXPECT_EQ(rest.find_first_not_of(" \n[]-"), std::string::npos) << t.logged;
    ASSERT_TRUE(t.click_toolbar(refresh));
    EXPECT_FALSE(t.refreshed);
}

}  // namespace
}  // namespace ql::gui::tabs

namespace ql::gui::tabs {
namespace {

// A definition line wider than the tab stays one line, scrolled sideways, as the server
// wrote it: wrapped, a long CHECK or DEFAULT would read as two lines.
TEST(DdlTab, ALongLineStaysOneLineAndScrollsSideways) {
    DdlTab t;
    const std::string wide = "CREATE TABLE t (note text DEFAULT '" + std::string(400, 'x') + "'";
    t.state.state = DdlLoaded{wide + "\n);"};
    t.settle();
    std::set<float> rows;
    for (const Drawn& d : t.mono()) rows.insert(d.top - d.glyph->Y0);  // the line each glyph sits on
    EXPECT_EQ(rows.size(), 2u) << "the wide line was drawn over " << rows.size() - 1 << " rows";
    bool scrolls = false;
    for (ImGuiWindow* w : GImGui->Windows) {
        scrolls = scrolls || (w->ParentWindow != nullptr && w->ScrollMax.x > 0.0F);
    }
    EXPECT_TRUE(scrolls);
}

}  // namespace
}  // namespace ql::gui::tabs
