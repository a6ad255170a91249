/*
 * Turns arbitrary text into one file name by replacing bytes, not by rejecting input. The steps
 * run in a fixed order: forbidden bytes become underscores, then leading dots, and only then is
 * the result tested for a device name or emptiness.
 */
#include "engine/files/file_names.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ql::engine::files {
namespace {

// Changes A to Z only, independent of locale; bytes of multi-byte UTF-8 characters pass through.
[[nodiscard]] std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters below.
        const auto byte = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are the two bytes C2 80 to C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out.push_back('_');
            // Skips the second byte, so the pair yields a single underscore.
            ++i;
            continue;
        }
        if (byte < 32 || byte == 127 ||
            std::string_view("\"*/:<>?\\|").find(static_cast<char>(byte)) != std::string_view::npos) {
            out.push_back('_');
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    // Stops at the first other character: "..a.b" becomes "__a.b".
    for (char& c : out) {
        if (c != '.') {
            break;
        }
        c = '_';
    }
    // The device test covers the part before the first dot, so "Con.txt" gives "con" and the
    // result is "_Con.txt". "com1" matches; "com0" and "com10" do not.
    const std::string stem = lower_ascii(std::string_view(out).substr(0, out.find('.')));
    const bool device = stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" ||
                        (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
                         stem[3] >= '1' && stem[3] <= '9');
    if (device) {
        out = fmt::format("_{}", out);
    }
    if (out.empty()) {
        return std::string(1, '_');
    }
    return out;
}

}  // namespace ql::engine::files
