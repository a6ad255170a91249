/*
 * Builds the ImGui font atlas: a text face for each style, with icons, symbols and fallback faces
 * merged in where they apply. Characters the atlas lacks are reported through note_missing_glyphs,
 * which passes the text to the thread's current FontSet to be queued. rebuild_missing then looks
 * for faces for the queued characters and builds the whole atlas again. The atlas only borrows the
 * font bytes and ranges, so files_ and the range lists must stay in place through each build. Font
 * files are checked for structure before they are put to use.
 */
#include "gui/widgets/fonts.hpp"

#include "gui/widgets/icons.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>

extern const unsigned char ql_icon_font_ttf[];
extern const std::size_t ql_icon_font_ttf_size;

namespace ql::gui::widgets {

namespace {

// Big-endian: bytes 00 01 00 00 give 0x00010000. The caller must have checked that four bytes
// exist at `at`.
std::uint32_t be32(std::span<const unsigned char> b, std::size_t at) {
    return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
           (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

std::unique_ptr<std::vector<unsigned char>> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return nullptr;
    }
    // In blocks, not character by character: the start waits for these files.
    auto bytes = std::make_unique<std::vector<unsigned char>>();
    std::array<char, 1 << 16> block{};
    // The last block is usually short: read then fails but gcount still tells how much arrived. A
    // file of 100000 bytes gives 65536, then 34464, then 0, which ends the loop.
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
        bytes->insert(bytes->end(), block.data(), block.data() + in.gcount());
    }
    // Reaching the end sets only eof and fail; bad means a read error, and a half-read file is
    // dropped.
    if (in.bad()) {
        return nullptr;
    }
    return bytes;
}

// Latin, Greek, Cyrillic, punctuation (’ … « » œ €), arrows, mathematics, box drawing and
// shapes: what data commonly holds, for the styles that show data (body, monospace).
constexpr ImWchar kTextRanges[] = {
    0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x214F,
    0x2190, 0x21FF, 0x2200, 0x22FF, 0x2500, 0x257F, 0x25A0, 0x25FF, 0xFFFD, 0xFFFD, 0,
};
// The interface's own texts (French labels, headings, marks) for the other styles: a
// smaller atlas, so the window starts sooner.
constexpr ImWchar kInterfaceRanges[] = {
    0x0020, 0x017F, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2190, 0x21FF, 0x2212, 0x2212, 0x25A0, 0x25FF, 0xFFFD, 0xFFFD, 0,
};

bool shows_data(TextStyle style) { return style == TextStyle::Body || style == TextStyle::Mono; }

// A face's height from ascender to descender, in ems: the toolkit sizes a face so that this
// height is the requested size, so a face with a taller line (CJK faces) draws its
// characters smaller than the text face's unless it is asked for a larger size. 0 when the
// face cannot be read.
float line_height_in_ems(const std::vector<unsigned char>& data, int index) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        return 0.0F;
    }
    float ems = 0.0F;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, data.data(), static_cast<FT_Long>(data.size()), index, &face) == 0) {
        if (face->units_per_EM > 0) {
            // The descender is negative below the baseline, so subtracting it adds: 900 and -300
            // with 1000 units per em give 1.2.
            ems = static_cast<float>(face->ascender - face->descender) / static_cast<float>(face->units_per_EM);
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return ems;
}

}  // namespace

namespace {

// The table directory at `at`: a known version tag, at least one table, every record and
// every table inside the file.
bool acceptable_directory(std::span<const unsigned char> b, std::size_t at) {
    if (at + 12 > b.size()) {
        return false;
    }
    const std::uint32_t tag = be32(b, at);
    if (tag != 0x00010000U && tag != 0x4F54544FU /* OTTO */ && tag != 0x74727565U /* true */) {
        return false;
    }
    const std::size_t tables = (static_cast<std::size_t>(b[at + 4]) << 8) | b[at + 5];
    if (tables == 0) {
        return false;
    }
    for (std::size_t i = 0; i < tables; ++i) {
        // Records of 16 bytes follow a 12-byte header: the third one starts at 12 + 32 = 44.
        const std::size_t record = at + 12 + 16 * i;
        if (record + 16 > b.size()) {
            return false;
        }
        // Kept in 64 bits so that the sum of two 32-bit values cannot wrap round and pass the
        // check.
        const std::uint64_t offset = be32(b, record + 8);
        const std::uint64_t length = be32(b, record + 12);
        if (offset + length > b.size()) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool acceptable_sfnt(std::span<const unsigned char> b, int index) {
    if (b.size() < 12 || index < 0) {
        return false;
    }
    // A file that is not a collection holds one face, so only index 0 fits.
    if (be32(b, 0) != 0x74746366U /* ttcf */) {
        return index == 0 && acceptable_directory(b, 0);
    }
    const std::uint64_t faces = be32(b, 8);
    // Face offsets are 4 bytes each after a 12-byte header, so face 2 has its entry at 20. The
    // count comes from the file, so the entry must also be shown to lie inside it.
    const std::uint64_t entry = 12 + 4 * static_cast<std::uint64_t>(index);
    if (static_cast<std::uint64_t>(index) >= faces || entry + 4 > b.size()) {
        return false;
    }
    // The offset read here is itself unchecked; acceptable_directory begins by testing it against
    // the size.
    return acceptable_directory(b, be32(b, static_cast<std::size_t>(entry)));
}

std::optional<FontFace> find_fallback_face(char32_t c) {
    // Fontconfig's set-up is process-wide and not safe to run twice at once.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    if (FcInit() == FcFalse) {
        return std::nullopt;
    }
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    if (pattern == nullptr) {
        return std::nullopt;
    }
    // Asking for the character moves faces that have it forward, but the sorted list also holds
    // others, hence the test of each face's own set below.
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, static_cast<FcChar32>(c));
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* fonts = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    std::optional<FontFace> found;
    for (int i = 0; fonts != nullptr && i < fonts->nfont && !found; ++i) {
        FcPattern* font = fonts->fonts[i];
        FcCharSet* has = nullptr;
        FcChar8* file = nullptr;
        int index = 0;
        FcBool outline = FcFalse;
        FcBool colour = FcFalse;
        if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch ||
            FcCharSetHasChar(has, static_cast<FcChar32>(c)) == FcFalse ||
            FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) {
            continue;
        }
        // Bitmap-only faces (colour emoji among them) come in fixed sizes far from ours.
        if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) == FcResultMatch && outline == FcFalse) {
            continue;
        }
        // Only an explicit FcTrue excludes a face; one that does not state the property is kept.
        if (FcPatternGetBool(font, FC_COLOR, 0, &colour) == FcResultMatch && colour == FcTrue) {
            continue;
        }
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        found = FontFace{reinterpret_cast<const char*>(file), index & 0xFFFF};  // high bits: a variable font's instance
    }
    if (fonts != nullptr) {
        FcFontSetDestroy(fonts);
    }
    FcCharSetDestroy(wanted);
    FcPatternDestroy(pattern);
    return found;
}

std::span<const unsigned char> embedded_icon_font() { return {ql_icon_font_ttf, ql_icon_font_ttf_size}; }

// Sizes before scaling; build multiplies them, so a heading at scale 1.5 gets 28.5 pixels.
float FontSet::size_of(TextStyle style) {
    switch (style) {
    case TextStyle::Small: return 12.0F;
    case TextStyle::Heading: return 19.0F;
    case TextStyle::Mono: return 14.0F;
    default: return 15.0F;
    }
}

FontSet::FontSet(FontFiles files, float scale) : scale_(scale), find_fallback_(std::move(files.fallback)) {
    for (const ImWchar* r = kTextRanges; *r != 0; ++r) {
        text_ranges_.push_back(*r);
    }
    text_ranges_.push_back(0);
    for (const ImWchar* r = kInterfaceRanges; *r != 0; ++r) {
        interface_ranges_.push_back(*r);
    }
    interface_ranges_.push_back(0);
    // Ranges are pairs of first and last, so each icon is its own pair and nothing between two
    // icons is loaded.
    for (char32_t cp : icons::kUsed) {
        icon_ranges_.push_back(static_cast<ImWchar>(cp));
        icon_ranges_.push_back(static_cast<ImWchar>(cp));
    }
    icon_ranges_.push_back(0);

    // The returned pointer stays valid as files_ grows, because files_ holds pointers to the
    // vectors, not the vectors themselves. Null, for a file that is missing or refused, makes
    // build use ImGui's default font for a text face.
    const auto load = [&](const std::string& path) -> std::vector<unsigned char>* {
        auto bytes = read_whole(path);
        if (!bytes || !acceptable_sfnt(*bytes)) {
            return nullptr;
        }
        files_.push_back(std::move(bytes));
        return files_.back().get();
    };
    for (const std::string& candidate : files.symbol_candidates) {
        if ((symbols_ = load(candidate)) != nullptr) {
            symbol_file_ = candidate;
            break;
        }
    }
    regular_ = load(files.regular);
    bold_ = load(files.bold);
    italic_ = load(files.italic);
    mono_ = load(files.mono);
    for (std::vector<unsigned char>* face : {regular_, bold_, italic_, mono_}) {
        if (face != nullptr) {
            // load makes a new buffer each time, so comparing pointers tells the faces apart even
            // when two paths are the same.
            const std::string& path = face == regular_ ? files.regular
                                      : face == bold_  ? files.bold
                                      : face == italic_ ? files.italic
                                                        : files.mono;
            primary_files_.push_back(path);
        }
    }
    if (symbols_ != nullptr) {
        primary_files_.push_back(symbol_file_);
    }
    build();
}

std::vector<FontFace> FontSet::fallback_faces() const {
    std::vector<FontFace> faces;
    faces.reserve(fallbacks_.size());
    for (const Fallback& f : fallbacks_) {
        faces.push_back(f.face);
    }
    return faces;
}

void FontSet::build() {
    ImFontAtlas& atlas = atlas_;
    // This destroys the ImFont objects, so pointers to them taken before a build must be fetched
    // again.
    atlas.Clear();
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    const auto add = [&](std::vector<unsigned char>* data, float size, bool merge, const ImWchar* ranges,
                         const char* name, int index = 0) -> ImFont* {
        ImFontConfig config;
        config.FontNo = index;
        // The bytes belong to files_; otherwise the atlas would free them when cleared.
        config.FontDataOwnedByAtlas = false;
        // Merging adds to the font added last, so the text face must come first within each style.
        config.MergeMode = merge;
        config.OversampleH = 1;
        config.PixelSnapH = true;
        ImStrncpy(config.Name, name, IM_ARRAYSIZE(config.Name));
        if (data == nullptr) {
            config.SizePixels = size;
            config.GlyphRanges = ranges;
            return atlas.AddFontDefault(&config);
        }
        return atlas.AddFontFromMemoryTTF(data->data(), static_cast<int>(data->size()), size, &config, ranges);
    };
    const auto icon_data = const_cast<unsigned char*>(ql_icon_font_ttf);  // read only; the atlas does not own it
    for (std::size_t i = 0; i < fonts_.size(); ++i) {
        const auto style = static_cast<TextStyle>(i);
        const float size = size_of(style) * scale_;
        std::vector<unsigned char>* face = style == TextStyle::Strong   ? bold_
                                           : style == TextStyle::Italic ? italic_
                                           : style == TextStyle::Mono   ? mono_
                                                                        : regular_;
        const ImWchar* ranges = shows_data(style) ? text_ranges_.Data : interface_ranges_.Data;
        fonts_[i] = add(face, size, false, ranges, "text");
        if (style != TextStyle::Mono) {
            ImFontConfig config;
            config.FontDataOwnedByAtlas = false;
            config.MergeMode = true;
            config.PixelSnapH = true;
            config.GlyphMinAdvanceX = size;  // icons as wide as they are tall line up in columns
            ImStrncpy(config.Name, "Phosphor", IM_ARRAYSIZE(config.Name));
            atlas.AddFontFromMemoryTTF(icon_data, static_cast<int>(ql_icon_font_ttf_size), size, &config,
                                       icon_ranges_.Data);
        }
        // The symbol face only adds what the text face lacks; skip it when it is the same file.
        if (symbols_ != nullptr && !(face != nullptr && *face == *symbols_)) {
            // The bytes were compared, not the pointers, since load gives the same file two
            // buffers.
            add(symbols_, size, true, ranges, "system-symbols");
        }
        // Last: a face only adds what every face before it lacks.
        for (Fallback& fallback : fallbacks_) {
            add(fallback.data, size * fallback.size_factor, true, fallback.ranges.Data, "fallback", fallback.face.index);
        }
    }
    atlas.Build();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);  // what the renderer uploads
}

void FontSet::note_missing(std::string_view text, TextStyle style) { note_missing(text, font(style)); }

void FontSet::note_missing(std::string_view text, const ImFont* font_used) {
    // Every font here has ASCII: most texts end at this scan.
    if (std::ranges::all_of(text, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        return;
    }
    // A font that is not one of ours is judged by the body font.
    const ImFont* body = std::ranges::find(fonts_, font_used) != fonts_.end() ? font_used : font(TextStyle::Body);
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (p < end) {
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, p, end);
        // An advance of at least one byte keeps the loop from standing still.
        p += n > 0 ? n : 1;
        if (c < 0x20 || c == IM_UNICODE_CODEPOINT_INVALID || body->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) {
            continue;
        }
        // Each character is queued once in the life of the set, so one that no face has does not
        // cause a rebuild every time it is seen.
        if (tried_.insert(static_cast<ImWchar>(c)).second) {
            pending_.push_back(static_cast<ImWchar>(c));
        }
    }
}

bool FontSet::rebuild_missing() {
    if (pending_.empty()) {
        return false;
    }
    // A text face may well have the character and lack it only because of the narrower ranges, so
    // it is added to both lists. U+4E2D becomes the pair 0x4E2D, 0x4E2D before the closing 0.
    for (ImVector<ImWchar>* ranges : {&text_ranges_, &interface_ranges_}) {
        ranges->pop_back();  // the terminating 0
        for (ImWchar c : pending_) {
            ranges->push_back(c);
            ranges->push_back(c);
        }
        ranges->push_back(0);
    }
    // Must run before pending_ is cleared, and before build, which reads the ranges it fills.
    assign_fallbacks();
    pending_.clear();
    build();
    ++generation_;
    return true;
}

void FontSet::assign_fallbacks() {
    if (!find_fallback_) {
        return;
    }
    for (ImWchar c : pending_) {
        const std::optional<FontFace> face = find_fallback_(c);
        // A face already loaded as a primary one needs nothing more, as the wider ranges reach it;
        // a refused one is not read again.
        if (!face || std::ranges::find(primary_files_, face->file) != primary_files_.end() ||
            std::ranges::find(refused_, *face) != refused_.end()) {
            continue;
        }
        auto it = std::ranges::find_if(fallbacks_, [&](const Fallback& f) { return f.face == *face; });
        if (it == fallbacks_.end()) {
            auto bytes = read_whole(face->file);
            if (!bytes || !acceptable_sfnt(*bytes, face->index)) {
                refused_.push_back(*face);
                continue;
            }
            files_.push_back(std::move(bytes));
            Fallback added;
            added.face = *face;
            added.data = files_.back().get();
            // Its characters as large as the text face's: the same em, not the same line.
            const float own = line_height_in_ems(*added.data, face->index);
            const float text = regular_ != nullptr ? line_height_in_ems(*regular_, 0) : 0.0F;
            if (own > 0.0F && text > 0.0F) {
                // With 1.5 ems for the fallback and 1.2 for the text face the factor is 1.25, so
                // 15 pixels become 18.75. The limits hold back faces with odd metrics; if either
                // height is unknown the default factor stays.
                added.size_factor = std::clamp(own / text, 0.75F, 1.5F);
            }
            added.ranges.push_back(0);
            fallbacks_.push_back(std::move(added));
            // push_back may have moved the vector, so the iterator is taken anew.
            it = fallbacks_.end() - 1;
        }
        it->ranges.pop_back();
        it->ranges.push_back(c);
        it->ranges.push_back(c);
        it->ranges.push_back(0);
    }
}

namespace {
// One per thread; null until a CurrentFontSet names one, and text is then not examined.
thread_local FontSet* current_fonts = nullptr;
}  // namespace

void note_missing_glyphs(std::string_view text, const ImFont* font) {
    if (current_fonts != nullptr) {
        current_fonts->note_missing(text, font);
    }
}

// The earlier set is restored on destruction, so these objects nest, and must end in reverse order
// on the thread that made them.
CurrentFontSet::CurrentFontSet(FontSet* fonts) : previous_(current_fonts) { current_fonts = fonts; }

CurrentFontSet::~CurrentFontSet() { current_fonts = previous_; }

bool FontSet::set_scale(float scale) {
    if (scale == scale_) {
        return false;
    }
    scale_ = scale;
    build();
    ++generation_;
    return true;
}

}  // namespace ql::gui::widgets
