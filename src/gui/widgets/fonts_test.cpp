#include "gui/widgets/fonts.hpp"
#include "gui/widgets/headless.hpp"
#include "gui/widgets/icons.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace ql::gui::widgets {
namespace {

std::vector<unsigned char> sfnt(std::uint32_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> tables,
                                std::size_t size) {
    std::vector<unsigned char> b(std::max<std::size_t>(size, 12 + 16 * tables.size()), 0);
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
        }
    };
    put32(0, tag);
    b[4] = static_cast<unsigned char>(tables.size() >> 8);
    b[5] = static_cast<unsigned char>(tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) {
        put32(12 + 16 * i + 8, tables[i].first);
        put32(12 + 16 * i + 12, tables[i].second);
    }
    b.resize(size);  // may cut the last records off
    return b;
}

TEST(Sfnt, AcceptsWholeFontsAndRefusesCollectionsAndTruncatedTables) {
    struct Case {
        std::vector<unsigned char> bytes;
        bool ok;
        const char* what;
    };
    const Case cases[] = {
        {sfnt(0x00010000, {{28, 4}}, 32), true, "TrueType, table ends at the end"},
        {sfnt(0x4F54544F, {{28, 4}}, 32), true, "OTTO"},
        {sfnt(0x74727565, {{28, 4}}, 32), true, "true"},
        {sfnt(0x74746366, {{28, 4}}, 32), false, "ttcf collection"},
        {sfnt(0x00010000, {}, 32), false, "no tables"},
        {sfnt(0x00010000, {{28, 5}}, 32), false, "table past the end"},
        {sfnt(0x00010000, {{0xFFFFFFF0, 0x20}}, 32), false, "offset + length overflows 32 bits"},
        {sfnt(0x00010000, {{0, 1}, {0, 1}}, 40), false, "second record cut off"},
        {std::vector<unsigned char>{0, 1, 0, 0, 0}, false, "five bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(acceptable_sfnt(c.bytes), c.ok) << c.what;
    }
    EXPECT_EQ(embedded_icon_font().size(), 488636U);
    EXPECT_TRUE(acceptable_sfnt(embedded_icon_font()));
}

TEST(Fonts, EveryUsedIconIsInTheEmbeddedFontAndFrenchTextHasNoMissingGlyph) {
    HeadlessUi ui;
    const FontSet& fonts = ui.context().fonts();
    for (int s = 0; s < static_cast<int>(TextStyle::Count); ++s) {
        const ImFont* font = fonts.font(static_cast<TextStyle>(s));
        ASSERT_NE(font, nullptr);
        for (ImWchar c : {u'œ', u'€', u'’', u'…', u'«', u'»', u'É', u'à', u'ç', u'→', u'−', u'—'}) {
            EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "style " << s << " lacks U+" << std::hex << c;
        }
    }
    // The styles that show data have more scripts from the start.
    for (TextStyle style : {TextStyle::Body, TextStyle::Mono}) {
        for (ImWchar c : {u'Ж', u'λ', u'≤', u'─'}) {
            EXPECT_NE(fonts.font(style)->FindGlyphNoFallback(c), nullptr) << std::hex << c;
        }
    }
    // The atlas asks the font for exactly these code points; a glyph is there only when
    // the embedded font maps it.
    const ImFont* body = fonts.font(TextStyle::Body);
    for (char32_t cp : icons::kUsed) {
        EXPECT_NE(body->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr) << "icon U+" << std::hex << static_cast<std::uint32_t>(cp);
    }
    EXPECT_EQ(fonts.font(TextStyle::Mono)->FindGlyphNoFallback(static_cast<ImWchar>(icons::kKey)), nullptr);
    // A code point the icon font does not have stays missing (the check is not vacuous).
    EXPECT_EQ(body->FindGlyphNoFallback(static_cast<ImWchar>(0xE001)), nullptr);
}

TEST(Fonts, WithoutTheTextFilesTheDefaultsAndTheIconsRemain) {
    FakeClipboard clipboard;
    FontFiles missing;
    missing.regular = missing.bold = missing.italic = missing.mono = "/nonexistent/font.ttf";
    missing.symbol_candidates = {"/nonexistent/a.ttf", "/nonexistent/b.ttf"};
    UiContext context(clipboard, missing);
    EXPECT_TRUE(context.fonts().symbol_file().empty());
    const ImFont* body = context.fonts().font(TextStyle::Body);
    EXPECT_NE(body->FindGlyphNoFallback(u'A'), nullptr);
    EXPECT_NE(body->FindGlyphNoFallback(static_cast<ImWchar>(icons::kThemeDark)), nullptr);
}

TEST(Fonts, AnUnacceptableSymbolCandidateIsSkippedForTheNext) {
    const auto dir = std::filesystem::temp_directory_path() / ("ql-fonts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto bad = dir / "bad.ttf";
    std::ofstream(bad) << "ttcf not a font";
    FakeClipboard clipboard;
    FontFiles files;
    files.symbol_candidates = {bad.string(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
    UiContext context(clipboard, files);
    EXPECT_EQ(context.fonts().symbol_file(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ql::gui::widgets

#include "gui/widgets/controls.hpp"

namespace ql::gui::widgets {
namespace {

TEST(Fonts, ACharacterOutsideTheRangesIsAddedByOneRebuildAndAnUnknownOneIsTriedOnce) {
    HeadlessUi ui;
    const ImWchar armenian = 0x0531;  // Ա: DejaVu Sans has it, the built ranges do not
    const ImWchar lambda = 0x03BB;    // in the data styles from the start, not in the others
    const ImWchar nowhere = 0x2FFF;   // no font here has it
    ASSERT_EQ(ui.context().fonts().font(TextStyle::Body)->FindGlyphNoFallback(armenian), nullptr);
    ASSERT_EQ(ui.context().fonts().font(TextStyle::Strong)->FindGlyphNoFallback(lambda), nullptr);
    const int generation = ui.context().fonts().generation();
    const auto build = [&](Ui& u) {
        ImGui::Begin("w");
        label(u, "Ա\xe2\xbf\xbf");
        label(u, "λ", LabelStyle{.strong = true});
        ImGui::End();
    };
    ui.settle(build);
    for (int i = 0; i < 60; ++i) {
        ui.frame(build);
    }
    EXPECT_EQ(ui.font_rebuilds(), 1);
    EXPECT_EQ(ui.context().fonts().generation(), generation + 1);
    EXPECT_NE(ui.context().fonts().font(TextStyle::Body)->FindGlyphNoFallback(armenian), nullptr);
    EXPECT_NE(ui.context().fonts().font(TextStyle::Strong)->FindGlyphNoFallback(lambda), nullptr);
    EXPECT_EQ(ui.context().fonts().font(TextStyle::Body)->FindGlyphNoFallback(nowhere), nullptr);
    EXPECT_FALSE(ui.frame(build).repaint_now);
}

// Rebuilds come at most twice a second. A character found missing soon after one waits for
// its turn with the window asleep, not drawing frame after frame until then.
TEST(Repaint, ACharacterMissingSoonAfterARebuildWaitsAsleepForItsTurn) {
    HeadlessUi ui;
    std::string text = "Ա";
    const auto build = [&](Ui& u) {
        ImGui::Begin("w");
        label(u, text);
        ImGui::End();
    };
    ui.settle(build);
    ASSERT_EQ(ui.font_rebuilds(), 1);
    text = "Բ";  // also in DejaVu Sans, not yet in the atlas
    FrameOutput out = ui.frame(build);
    EXPECT_FALSE(out.repaint_now) << "the window spins until the rebuild may come";
    ASSERT_TRUE(out.repaint_after.has_value());
    EXPECT_GT(*out.repaint_after, 0.0);
    EXPECT_LE(*out.repaint_after, 0.5);
    // The host wakes when asked; the rebuild follows within a frame or two.
    for (int frame = 0; frame < 3 && ui.font_rebuilds() == 1; ++frame) {
        ui.set_frame_seconds(out.repaint_after.value_or(1.0 / 60.0));
        out = ui.frame(build);
    }
    EXPECT_EQ(ui.font_rebuilds(), 2);
    ui.set_frame_seconds(1.0 / 60.0);
    ui.settle(build);
    EXPECT_NE(ui.context().fonts().font(TextStyle::Body)->FindGlyphNoFallback(0x0532), nullptr);
    EXPECT_FALSE(ui.frame(build).repaint_now);
}

}  // namespace
}  // namespace ql::gui::widgets
