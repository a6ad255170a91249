/*
 * Copies text piece by piece and, in each URL authority that has a user part with a colon, drops
 * what lies from that colon up to the "@".
 */
#include "tui/state/url_passwords.hpp"

#include <cstddef>

namespace ql::tui {

std::string without_url_passwords(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t scheme_end = text.find("://", pos);
        if (scheme_end == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        const std::size_t auth = scheme_end + 3;
        out.append(text.substr(pos, auth - pos));
        // The authority ends at the first "/", "?", "#" or white space.
        std::size_t end = auth;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && text[end] != ' ' &&
               text[end] != '\n' && text[end] != '\t') {
            ++end;
        }
        const std::string_view authority = text.substr(auth, end - auth);
        const std::size_t at = authority.rfind('@');
        // The last "@" ends the user part, so a password containing "@" goes whole. Without an "@"
        // the colon belongs to a port, as in "host:5432", and everything stays.
        const std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
        if (colon != std::string_view::npos) {
            out.append(authority.substr(0, colon));
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        // The terminator is not copied here; the next pass starts with it.
        pos = end;
    }
}

}  // namespace ql::tui
