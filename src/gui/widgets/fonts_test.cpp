/*
 * Checks the font code at three levels: the bounds checks on raw font bytes, a font set built and
 * rebuilt directly, and a headless window that finds missing characters while drawing. The
 * byte-level cases run on synthetic files from two small builders, the rest on fonts installed on
 * the machine. In the window tests, drawing text notes the characters a style lacks, a later frame
 * rebuilds the atlas, and the test then looks the glyphs up. A rebuild changes the ImFont
 * pointers, so these tests fetch the font from the set again after frames have run.
 */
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

// Builds a single-face file with the given tag and one record for each (offset, length) pair, then
// makes it exactly `size` bytes long. Table tags and checksums stay zero; the accepting cases show
// that acceptable_sfnt does not depend on them.
std::vector<unsigned char> sfnt(std::uint32_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> tables,
                                std::size_t size) {
    // The buffer first has room for every record, 12 header bytes plus 16 for each, so the writes
    // below stay in bounds even when `size` is smaller. Two records need 44 bytes, although the
    // cut-off case asks for 40.
    std::vector<unsigned char> b(std::max<std::size_t>(size, 12 + 16 * tables.size()), 0);
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        // Font files are big-endian, so the highest byte goes first: 0x00010000 becomes 0, 1, 0,
        // 0.
        for (int i = 0; i < 4; ++i) {
            b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
        }
    };
    put32(0, tag);
    b[4] = static_cast<unsigned char>(tables.size() >> 8);
    b[5] = static_cast<unsigned char>(tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) {
        // Within a 16-byte record the offset is at byte 8 and the length at byte 12, so the first
        // record's fields are at 20 and 24 of the file.
        put32(12 + 16 * i + 8, tables[i].first);
        put32(12 + 16 * i + 12, tables[i].second);
    }
    // At 40 bytes the second record, at 28 to 44, loses its length field while the header still
    // counts two tables.
    b.resize(size);  // may cut the last records off
    return b;
}

// A collection header (version 1) whose face directories start at `offsets`, followed by
// `face` (a whole single-face file's bytes) at each of them.
std::vector<unsigned char> collection(std::uint32_t faces, std::vector<std::uint32_t> offsets, std::vector<unsigned char> face,
                                      std::size_t size) {
    std::vector<unsigned char> b(size, 0);
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
        }
    };
    put32(0, 0x74746366);
    put32(4, 0x00010000);
    // The count is written as given and need not match `offsets`, so a header can claim more faces
    // than it lists.
    put32(8, faces);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        put32(12 + 4 * i, offsets[i]);
        // A face that would run past the end is cut at `size`: at offset 60 of 76 only 16 of its
        // 28 bytes fit. Each offset must be at most `size`, because the subtraction is unsigned
        // and would wrap.
        std::copy_n(face.begin(), std::min(face.size(), size - offsets[i]), b.begin() + offsets[i]);
    }
    return b;
}

// Valid layouts fill the file exactly, so each refused one is a small step beyond a limit. Offset
// 0xFFFFFFF0 plus length 0x20 wraps to 0x10 in 32 bits, which would look inside a 32-byte file.
// Likewise 0x40000000 faces times 4 bytes wraps to 0.
TEST(Sfnt, AcceptsWholeFontsAndCollectionFacesAndRefusesTruncatedTables) {
    struct Case {
        std::vector<unsigned char> bytes;
        bool ok;
        const char* what;
        int index = 0;
    };
    // One table record; its table lies at 72..76 of the collection.
    const std::vector<unsigned char> face = sfnt(0x00010000, {{72, 4}}, 28);
    // Two faces need 12 + 2 * 4 = 20 header bytes, so the first starts at 20, the second at 48,
    // and the file ends at 76. Table offsets count from the start of the file, not of the face,
    // which lets both faces share the table at 72.
    const Case cases[] = {
        {sfnt(0x00010000, {{28, 4}}, 32), true, "TrueType, table ends at the end"},
        {sfnt(0x4F54544F, {{28, 4}}, 32), true, "OTTO"},
        {sfnt(0x74727565, {{28, 4}}, 32), true, "true"},
        {sfnt(0x00010000, {{28, 4}}, 32), false, "a single face has no face 1", 1},
        {collection(2, {20, 48}, face, 76), true, "collection, first face", 0},
        {collection(2, {20, 48}, face, 76), true, "collection, second face", 1},
        {collection(2, {20, 48}, face, 76), false, "collection, no third face", 2},
        {collection(2, {20, 48}, face, 76), false, "negative face", -1},
        {collection(2, {20, 60}, face, 76), false, "second face's records past the end", 1},
        {collection(1, {16}, face, 74), false, "collection's table past the end", 0},
        {collection(0x40000000, {16}, face, 76), false, "face count beyond the offsets", 3},
        {sfnt(0x00010000, {}, 32), false, "no tables"},
        {sfnt(0x00010000, {{28, 5}}, 32), false, "table past the end"},
        {sfnt(0x00010000, {{0xFFFFFFF0, 0x20}}, 32), false, "offset + length overflows 32 bits"},
        {sfnt(0x00010000, {{0, 1}, {0, 1}}, 40), false, "second record cut off"},
        {std::vector<unsigned char>{0, 1, 0, 0, 0}, false, "five bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(acceptable_sfnt(c.bytes, c.index), c.ok) << c.what;
    }
    // Pins the exact size of the embedded file, so replacing the icon font means updating this
    // number.
    EXPECT_EQ(embedded_icon_font().size(), 488636U);
    EXPECT_TRUE(acceptable_sfnt(embedded_icon_font()));
}

// Lookups use FindGlyphNoFallback because FindGlyph would return the fallback glyph for a missing
// character and hide the gap. No frame runs here, so only what the first build put in the atlas
// counts.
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
    // The mono style goes without this icon, so code that draws icons has to use another style's
    // font.
    EXPECT_EQ(fonts.font(TextStyle::Mono)->FindGlyphNoFallback(static_cast<ImWchar>(icons::kKey)), nullptr);
    // A code point the icon font does not have stays missing (the check is not vacuous).
    EXPECT_EQ(body->FindGlyphNoFallback(static_cast<ImWchar>(0xE001)), nullptr);
}

// With no text or symbol file readable, the body font must still exist and hold both Latin letters
// and icons, so the window stays usable on a machine without these fonts.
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
    // The text starts with the collection tag, so looking at the tag alone would accept it, but
    // its 15 bytes are fewer than the 16 a one-face header needs. The temporary stream closes at
    // the end of the statement, so the file is complete before the fonts are built.
    std::ofstream(bad) << "ttcf not a font";
    FakeClipboard clipboard;
    FontFiles files;
    files.symbol_candidates = {bad.string(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
    UiContext context(clipboard, files);
    // An EXPECT rather than an ASSERT, which would return on failure and leave the directory
    // behind.
    EXPECT_EQ(context.fonts().symbol_file(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ql::gui::widgets

#include "gui/widgets/controls.hpp"
#include "gui/widgets/text_layout.hpp"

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
        // The escaped bytes are U+2FFF in UTF-8, so this label mixes a character a rebuild can add
        // with one it cannot.
        label(u, "Ա\xe2\xbf\xbf");
        label(u, "λ", LabelStyle{.strong = true});
        ImGui::End();
    };
    ui.settle(build);
    // At 1/60 s a frame this is a second, time enough for another rebuild if the unknown character
    // were tried again.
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
    // The build lambda holds `text` by reference, so the next frame draws the new character.
    text = "Բ";  // also in DejaVu Sans, not yet in the atlas
    FrameOutput out = ui.frame(build);
    EXPECT_FALSE(out.repaint_now) << "the window spins until the rebuild may come";
    ASSERT_TRUE(out.repaint_after.has_value());
    EXPECT_GT(*out.repaint_after, 0.0);
    EXPECT_LE(*out.repaint_after, 0.5);
    // The host wakes when asked; the rebuild follows within a frame or two.
    for (int frame = 0; frame < 3 && ui.font_rebuilds() == 1; ++frame) {
        // Each frame advances the clock by the wait the window asked for, as a sleeping host
        // would, or by a normal frame when it asked for none.
        ui.set_frame_seconds(out.repaint_after.value_or(1.0 / 60.0));
        out = ui.frame(build);
    }
    EXPECT_EQ(ui.font_rebuilds(), 2);
    ui.set_frame_seconds(1.0 / 60.0);
    ui.settle(build);
    EXPECT_NE(ui.context().fonts().font(TextStyle::Body)->FindGlyphNoFallback(0x0532), nullptr);
    EXPECT_FALSE(ui.frame(build).repaint_now);
}

// Data in any script: CJK (from the desktop's fallback fonts), emoji and characters above
// U+FFFF get glyphs of their own, in labels and in laid-out text (editors, value panel).
TEST(Fonts, CjkEmojiAndCharactersAboveTheBasicPlaneGetGlyphsOfTheirOwn) {
    HeadlessUi ui;
    const std::string cjk = "表格 帳簿";
    const std::string astral = "😀 𠮷";  // U+1F600, U+20BB7
    const auto build = [&](Ui& u) {
        ImGui::Begin("w");
        label(u, cjk);
        LayoutJob job;
        job.text = astral;
        // Fetched anew in each frame, since a rebuild between frames would leave a stored pointer
        // stale.
        job.font = u.fonts().font(TextStyle::Mono);
        (void)Galley::layout(std::move(job));
        ImGui::End();
    };
    ui.settle(build);
    // Runs on while the window still asks to be woken, as it does when a rebuild is waiting its
    // turn; the limit of 40 ends the test if that never stops.
    for (int i = 0; i < 40 && ui.frame(build).repaint_after; ++i) {
    }
    const FontSet& fonts = ui.context().fonts();
    const ImFontGlyph* broken = fonts.font(TextStyle::Body)->FindGlyphNoFallback(IM_UNICODE_CODEPOINT_INVALID);
    ASSERT_NE(broken, nullptr);
    // The cast keeps characters above U+FFFF only when ImWchar is 32 bits wide; at 16 bits U+1F600
    // would turn into U+F600.
    const auto glyph = [&](TextStyle style, char32_t c) { return fonts.font(style)->FindGlyphNoFallback(static_cast<ImWchar>(c)); };
    for (char32_t c : {U'表', U'格', U'帳', U'簿'}) {
        ASSERT_NE(glyph(TextStyle::Body, c), nullptr) << std::hex << static_cast<std::uint32_t>(c);
    }
    // Two tables named with different characters of the same length look different.
    EXPECT_NE(glyph(TextStyle::Body, U'表')->U0, glyph(TextStyle::Body, U'帳')->U0);
    for (char32_t c : {U'😀', U'𠮷'}) {
        const ImFontGlyph* g = glyph(TextStyle::Mono, c);
        ASSERT_NE(g, nullptr) << std::hex << static_cast<std::uint32_t>(c);
        EXPECT_GT(g->X1 - g->X0, 0.0F);
    }
    EXPECT_FALSE(fonts.fallback_faces().empty());
}

TEST(Fonts, TheFallbackFaceFoundForACharacterIsMergedOnceAndAnUnreadableOneIsAskedOnce) {
    const std::string noto = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
    ASSERT_TRUE(std::filesystem::exists(noto)) << "scripts/setup installs fonts-noto-cjk";
    struct Case {
        FontFace face;
        std::vector<FontFace> merged;
        bool drawn;
        const char* what;
    };
    const Case cases[] = {
        {{noto, 2}, {{noto, 2}}, true, "a later face of a collection"},
        {{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0}, {}, false, "a face already merged adds nothing"},
        {{"/nonexistent/font.ttc", 0}, {}, false, "a missing file"},
        {{noto, 99}, {}, false, "a face the collection does not hold"},
    };
    for (const Case& c : cases) {
        int asked = 0;
        FontFiles files;
        files.fallback = [&](char32_t) {
            ++asked;
            return std::optional<FontFace>(c.face);
        };
        // Used without a window, so rebuilds happen on call and not at most twice a second. The
        // lookup refers to `asked` and `c`, which both outlive the set.
        FontSet fonts(files);
        fonts.note_missing("表格");
        ASSERT_TRUE(fonts.rebuild_missing());
        fonts.note_missing("表格 帳");
        // True even in the cases where no face could be merged: the result tells that pending
        // characters were processed, not that glyphs were added.
        ASSERT_TRUE(fonts.rebuild_missing());
        // Two lookups for the first text and one for 帳. The repeated 表 and 格 are not asked for
        // again, whether or not a face was found for them.
        EXPECT_EQ(asked, 3) << c.what;
        EXPECT_EQ(fonts.fallback_faces(), c.merged) << c.what;
        // The characters were noted for the body style but are looked up in the strong one, so a
        // fallback face has to reach other styles too.
        for (char32_t ch : {U'表', U'格', U'帳'}) {
            EXPECT_EQ(fonts.font(TextStyle::Strong)->FindGlyphNoFallback(static_cast<ImWchar>(ch)) != nullptr, c.drawn) << c.what;
        }
    }
}

}  // namespace
}  // namespace ql::gui::widgets
