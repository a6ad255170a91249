/*
 * Turns the text of a layout job into coloured sections in a single pass over the lexer's tokens.
 * The tokens must cover the text end to end; at the first gap or missing tail the work done so far
 * is thrown away and the whole text goes grey. The colouring handed to the editor wraps that pass,
 * and its key is a hash of the same two inputs, names and theme, so a change in either gives a new
 * key.
 */
#include "gui/editor/highlight.hpp"

#include "engine/sql/lexer.hpp"

namespace ql::gui::editor {

namespace {

constexpr ImU32 rgb(int r, int g, int b) {
    return IM_COL32(r, g, b, 255);
}

}  // namespace

const std::array<std::array<ImU32, 10>, 2> HIGHLIGHT_PALETTE = {{
    {rgb(122, 46, 201), rgb(154, 106, 0), rgb(30, 123, 52), rgb(0, 110, 150), rgb(176, 42, 42), rgb(128, 128, 128),
     rgb(32, 32, 32), rgb(0, 122, 102), rgb(96, 96, 96), rgb(32, 32, 32)},
    {rgb(198, 139, 255), rgb(242, 201, 76), rgb(140, 211, 140), rgb(108, 199, 232), rgb(240, 124, 124),
     rgb(128, 128, 128), rgb(224, 224, 224), rgb(127, 216, 200), rgb(160, 160, 160), rgb(224, 224, 224)},
}};

void highlight_sql(widgets::LayoutJob& job, std::span<const std::string> known_names, bool dark) {
    job.sections.clear();
    auto plain = [&] {
        job.sections.clear();
        job.colour = PLAIN_TEXT_COLOUR;
    };
    if (job.text.size() > MAX_HIGHLIGHT_BYTES) {
        plain();
        return;
    }
    const auto& palette = HIGHLIGHT_PALETTE[dark ? 1 : 0];
    std::size_t expected = 0;
    for (const auto& token : engine::sql::sql_tokenize(job.text, known_names)) {
        if (token.start != expected) {
            plain();
            return;
        }
        // The kind is used directly as a column, so its values must stay within 0 to 9.
        const ImU32 colour = palette[static_cast<std::size_t>(token.kind)];
        if (!job.sections.empty() && job.sections.back().colour == colour) {
            job.sections.back().end = token.end;
        } else {
            job.sections.push_back({token.start, token.end, colour});
        }
        expected = token.end;
    }
    if (expected != job.text.size()) {
        plain();
    }
}

widgets::editor::Colouring sql_colouring(const std::vector<std::string>& known_names, bool dark) {
    return [&known_names, dark](widgets::LayoutJob& job) { highlight_sql(job, known_names, dark); };
}

std::uint64_t sql_colouring_key(const std::vector<std::string>& known_names, bool dark) {
    // FNV-1a over the names and the theme: the editor's cache covers text, font and width.
    std::uint64_t hash = 14695981039346656037ULL;
    auto mix = [&](std::string_view bytes) {
        for (const char c : bytes) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        }
        // Closes each string with a byte that UTF-8 text does not contain, so "ab", "c" and "a",
        // "bc" feed different bytes.
        hash = (hash ^ 0xFFU) * 1099511628211ULL;
    };
    // Hashing the count first keeps the theme letter apart from a name spelt "d" or "l".
    mix(std::to_string(known_names.size()));
    for (const auto& name : known_names) {
        mix(name);
    }
    mix(dark ? "d" : "l");
    return hash;
}

}  // namespace ql::gui::editor
