// The window's fonts: one ImGui font per text style, each a text face with the icon font
// and a symbol face merged in, built into the atlas before the first frame.
#pragma once

#include <imgui.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ql::gui::widgets {

enum class TextStyle { Body = 0, Strong, Italic, Small, Heading, Mono, Count };

// Whether `bytes` is a whole TrueType/OpenType file whose table records all lie inside it;
// for a collection, whether it holds face `index` and that face's records do.
[[nodiscard]] bool acceptable_sfnt(std::span<const unsigned char> bytes, int index = 0);

// One face of an installed font file (collections hold several).
struct FontFace {
    std::string file;
    int index = 0;
    bool operator==(const FontFace&) const = default;
};

// The installed face the desktop's font configuration prefers for `c` among those that have
// it, if any does.
[[nodiscard]] std::optional<FontFace> find_fallback_face(char32_t c);

// The embedded icon font.
[[nodiscard]] std::span<const unsigned char> embedded_icon_font();

struct FontFiles {
    std::string regular = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::string bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    std::string italic = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf";
    std::string mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    // Tried in order; the first acceptable one is merged last into every style.
    std::vector<std::string> symbol_candidates = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                                  "/usr/share/fonts/TTF/DejaVuSans.ttf"};
    // Where characters found missing from every face above are looked for.
    std::function<std::optional<FontFace>(char32_t)> fallback = find_fallback_face;
};

// The fonts and the atlas that holds them. Building touches no ImGui context, so a window
// can build it on another thread while it sets up the window system.
class FontSet {
public:
    // Builds the atlas (and its RGBA pixels); `scale` is the display's content scale.
    explicit FontSet(FontFiles files = {}, float scale = 1.0F);
    FontSet(const FontSet&) = delete;
    FontSet& operator=(const FontSet&) = delete;

    [[nodiscard]] ImFont* font(TextStyle style) const { return fonts_[static_cast<std::size_t>(style)]; }
    // The symbol file that was merged in, empty when none was acceptable.
    [[nodiscard]] const std::string& symbol_file() const { return symbol_file_; }
    // The faces merged in for characters the others lack, in the order they were found.
    [[nodiscard]] std::vector<FontFace> fallback_faces() const;
    // Changes whenever the atlas is rebuilt, so cached text layouts can tell.
    [[nodiscard]] int generation() const { return generation_; }
    [[nodiscard]] static float size_of(TextStyle style);
    [[nodiscard]] float scale() const { return scale_; }
    [[nodiscard]] ImFontAtlas& atlas() { return atlas_; }

    // Remembers the characters of `text` that the style's font lacks; each is tried once.
    void note_missing(std::string_view text, TextStyle style = TextStyle::Body);
    // The same for one of this set's fonts (the body font when `font` is not one of them).
    void note_missing(std::string_view text, const ImFont* font);
    [[nodiscard]] bool rebuild_pending() const { return !pending_.empty(); }
    // Adds the remembered characters to the atlas (fonts that have them draw them from then
    // on); the ImFont pointers change. Returns whether it rebuilt.
    bool rebuild_missing();
    // Rebuilds every style at a new content scale (characters added so far stay); the ImFont
    // pointers change. Returns whether the scale was different.
    bool set_scale(float scale);

private:
    void build();
    // Sends each pending character to the face the font configuration finds for it, unless
    // that is one of the faces already merged.
    void assign_fallbacks();

    struct Fallback {
        FontFace face;
        std::vector<unsigned char>* data = nullptr;
        float size_factor = 1.0F;  // of the style's size
        ImVector<ImWchar> ranges;  // its characters, each as a range of one, 0-terminated
    };

    ImFontAtlas atlas_;
    float scale_ = 1.0F;
    std::array<ImFont*, static_cast<std::size_t>(TextStyle::Count)> fonts_{};
    std::vector<std::unique_ptr<std::vector<unsigned char>>> files_;
    ImVector<ImWchar> text_ranges_;
    ImVector<ImWchar> interface_ranges_;
    ImVector<ImWchar> icon_ranges_;
    std::string symbol_file_;
    std::vector<unsigned char>* regular_ = nullptr;
    std::vector<unsigned char>* bold_ = nullptr;
    std::vector<unsigned char>* italic_ = nullptr;
    std::vector<unsigned char>* mono_ = nullptr;
    std::vector<unsigned char>* symbols_ = nullptr;
    std::function<std::optional<FontFace>(char32_t)> find_fallback_;
    std::vector<Fallback> fallbacks_;
    std::vector<FontFace> refused_;  // found, but not a font file we can read
    std::vector<std::string> primary_files_;
    std::vector<ImWchar> pending_;
    std::unordered_set<ImWchar> tried_;
    int generation_ = 1;
};

// Draw code that is handed only an ImFont reports the characters it draws here; they go to
// the font set of the window whose frame is being built (nowhere outside a frame).
void note_missing_glyphs(std::string_view text, const ImFont* font = nullptr);

// Makes `fonts` the set that note_missing_glyphs reports to, until the scope ends.
class CurrentFontSet {
public:
    explicit CurrentFontSet(FontSet* fonts);
    ~CurrentFontSet();
    CurrentFontSet(const CurrentFontSet&) = delete;
    CurrentFontSet& operator=(const CurrentFontSet&) = delete;

private:
    FontSet* previous_;
};

}  // namespace ql::gui::widgets
