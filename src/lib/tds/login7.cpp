/*
 * Builds the LOGIN7 payload in one growing byte vector: a fixed block of numbers and (offset,
 * length) pairs, then the texts they point to, then an optional federated authentication block.
 * Numbers are written by index, so earlier slots can still be patched after the vector has grown.
 * Texts pass through one UTF-8 decoder, used both to measure and to write them, so the length
 * check and the output agree. The offset of the feature block and the total length are filled in
 * last, when the sizes before them are settled.
 */
#include "lib/tds/login7.hpp"

#include "lib/tds/packet.hpp"

#include <fmt/format.h>

#include <limits>

namespace ql::tds {
namespace {

// The last fixed field starts at 90 and takes 4 bytes, so the first text lands at offset 94.
constexpr std::size_t FIXED_SIZE = 94;
constexpr std::uint8_t FEATURE_FEDAUTH = 0x02;
constexpr std::uint8_t FEATURE_TERMINATOR = 0xFF;
constexpr std::uint8_t FEDAUTH_LIBRARY_SECURITY_TOKEN = 0x01;
constexpr std::uint8_t FEDAUTH_LIBRARY_ADAL = 0x02;
constexpr std::uint8_t OPTION_FLAGS3_EXTENSION = 0x10;

// Overwrites bytes that must already exist and keeps only the low 16 bits of `v`, low byte first;
// callers must make sure the value fits.
void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t v) {
    out[at] = static_cast<std::uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
// Unlike put_u32, this grows the vector; it serves the feature block, which is written in
// sequence.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// Decodes one code point of UTF-8 at `i`, advancing it; U+FFFD for a bad sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
        // The bounds test comes first, so a sequence cut off by the end of the text is not read
        // past it. In E2 82 41 the loop stops at 41: one U+FFFD stands for the first two bytes and
        // the 'A' is decoded next.
        if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            break;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (k < len) {
        i += k;  // resume at the byte that broke the sequence
        return 0xFFFD;
    }
    i += len;
    // `min` rejects overlong forms, such as C0 80 for zero. Surrogates and values above 0x10FFFF
    // are not characters either; here the whole sequence is consumed for one U+FFFD.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0xFFFD;
    }
    return cp;
}

// Appends `text` as UTF-16LE, at most `max_units` units; gives the units written.
std::size_t append_utf16(std::vector<std::uint8_t>& out, std::string_view text, std::size_t max_units) {
    std::size_t units = 0;
    auto unit = [&](char32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>((u >> 8) & 0xFF));
        ++units;
    };
    std::size_t i = 0;
    while (i < text.size() && units < max_units) {
        const char32_t cp = next_code_point(text, i);
        if (cp >= 0x10000) {
            // A code point beyond 16 bits becomes a surrogate pair: U+1F600 leaves 0xF600 after
            // the subtraction, giving D83D then DE00.
            unit(0xD800 + ((cp - 0x10000) >> 10));
            if (units < max_units) {
                unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
        } else {
            unit(cp);
        }
    }
    return units;
}

// Counts what append_utf16 would write without a limit, including one unit for each U+FFFD, so a
// limit checked here holds for the encoded text.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        units += next_code_point(text, i) >= 0x10000 ? 2 : 1;
    }
    return units;
}

}  // namespace

std::vector<std::uint8_t> utf16le(std::string_view utf8) {
    std::vector<std::uint8_t> out;
    // Two bytes out per byte in is the upper bound, reached by ASCII; longer sequences need no
    // more, so the vector is not reallocated.
    out.reserve(utf8.size() * 2);
    append_utf16(out, utf8, std::numeric_limits<std::size_t>::max());
    return out;
}

std::vector<std::uint8_t> obfuscate_password(std::string_view password) {
    std::vector<std::uint8_t> out = utf16le(password);
    for (auto& b : out) {
        // Swaps the two halves of each byte, then XORs with 0xA5, the form LOGIN7 prescribes for
        // the password. 'a' (0x61) becomes 0x16, then 0xB3; its zero high byte becomes 0xA5. The
        // cast drops the bits that the shift pushes above the byte.
        b = static_cast<std::uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
    }
    return out;
}

// Refuses an overlong user name, password, language or database, since a shortened one would mean
// something else to the server. The host, application, server and library names are instead cut to
// the limit by text_field.
std::expected<std::vector<std::uint8_t>, TdsError> encode_login7(const Login7& login) {
    const struct {
        std::string_view name;
        const std::string& value;
    } strict[] = {{"Nom d'utilisateur", login.user_name},
                  {"Mot de passe", login.password},
                  {"Nom de langue", login.language},
                  {"Nom de base de données", login.database}};
    for (const auto& field : strict) {
        // The limit is in UTF-16 units, so a character outside the 16-bit range counts as two.
        if (utf16_units(field.value) > LOGIN7_MAX_FIELD) {
            return std::unexpected(
                error_of(TdsError::Kind::Protocol,
                         fmt::format("{} trop long pour la connexion (au plus {} caractères)", field.name,
                                     LOGIN7_MAX_FIELD)));
        }
    }

    std::vector<std::uint8_t> out(FIXED_SIZE, 0);
    put_u32(out, 4, login.tds_version);
    put_u32(out, 8, login.packet_size);
    put_u32(out, 12, login.client_prog_version);
    put_u32(out, 16, login.client_pid);
    put_u32(out, 20, login.connection_id);
    out[24] = login.option_flags1;
    out[25] = login.option_flags2;
    out[26] = login.type_flags;
    // The extension bit tells the server that the pair at 56 points to feature data, so it must be
    // set exactly when that slot is filled below.
    out[27] = static_cast<std::uint8_t>(login.option_flags3 | (login.fedauth ? OPTION_FLAGS3_EXTENSION : 0));
    put_u32(out, 28, static_cast<std::uint32_t>(login.client_time_zone));
    put_u32(out, 32, login.client_lcid);

    // Each (offset, length) pair points into the variable part that follows the fixed one.
    auto text_field = [&](std::size_t at, std::string_view text) {
        // The offset is taken before appending, while the end of the vector is still where the
        // text will start.
        const std::size_t offset = out.size();
        const std::size_t units = append_utf16(out, text, LOGIN7_MAX_FIELD);
        put_u16(out, at, offset);
        put_u16(out, at + 2, units);
    };
    auto empty_field = [&](std::size_t at) {
        // An absent field still gets the current end as its offset; the zero length is what marks
        // it empty.
        put_u16(out, at, out.size());
        put_u16(out, at + 2, 0);
    };

    text_field(36, login.host_name);
    text_field(40, login.user_name);
    {
        const std::size_t offset = out.size();
        const auto hidden = obfuscate_password(login.password);
        out.insert(out.end(), hidden.begin(), hidden.end());
        put_u16(out, 44, offset);
        // The length counts UTF-16 units, not bytes. The text is not cut here, so the check at the
        // top is what bounds it.
        put_u16(out, 46, hidden.size() / 2);
    }
    text_field(48, login.app_name);
    text_field(52, login.server_name);
    std::size_t extension_field = 0;
    if (login.fedauth) {
        extension_field = out.size();
        put_u16(out, 56, extension_field);
        // This length is in bytes, unlike those of the texts: it covers the 4-byte slot, which in
        // turn holds the feature block's offset. The server thus follows two steps to reach the
        // block.
        put_u16(out, 58, 4);
        out.resize(out.size() + 4);  // filled once the feature block's place is known
    } else {
        empty_field(56);
    }
    text_field(60, login.library_name);
    text_field(64, login.language);
    text_field(68, login.database);
    // ClientID (72..77): the MAC address is nobody's business; zeros.
    empty_field(78);  // SSPI
    empty_field(82);  // attach-database file
    empty_field(86);  // change password
    // cbSSPILong (90) stays 0.

    // Every text is capped, so the 16-bit offsets above cannot overflow.
    if (login.fedauth) {
        // Must come after the last text, as the block starts at the current end. Its offset has 32
        // bits, so a long token placed behind the texts does not strain the 16-bit pairs.
        put_u32(out, extension_field, static_cast<std::uint32_t>(out.size()));
        out.push_back(FEATURE_FEDAUTH);
        const std::uint8_t echo = login.fedauth->echo ? 1 : 0;
        if (const auto* token = std::get_if<FedAuthSecurityToken>(&login.fedauth->method)) {
            const auto bytes = utf16le(token->token);
            // Counts the option byte, the 4-byte token length, the token in UTF-16LE and the nonce
            // if present. A two-letter token without nonce gives 1 + 4 + 4 = 9, with one 41. It
            // must match the bytes appended below, or the server would look for the next feature
            // in the wrong place.
            const std::size_t data_len = 1 + 4 + bytes.size() + (token->nonce ? 32 : 0);
            append_u32(out, static_cast<std::uint32_t>(data_len));
            // The library number sits above the echo bit: 1 with echo gives 3, without it 2.
            out.push_back(static_cast<std::uint8_t>((FEDAUTH_LIBRARY_SECURITY_TOKEN << 1) | echo));
            append_u32(out, static_cast<std::uint32_t>(bytes.size()));
            out.insert(out.end(), bytes.begin(), bytes.end());
            if (token->nonce) {
                out.insert(out.end(), token->nonce->begin(), token->nonce->end());
            }
        } else {
            const auto& adal = std::get<FedAuthAdal>(login.fedauth->method);
            // Two bytes follow, the option byte and the workflow; no token is sent in this form.
            append_u32(out, 2);
            out.push_back(static_cast<std::uint8_t>((FEDAUTH_LIBRARY_ADAL << 1) | echo));
            out.push_back(adal.workflow);
        }
        out.push_back(FEATURE_TERMINATOR);
    }
    // The total length includes the feature block and its terminator, so it can only be written
    // once nothing more is appended.
    put_u32(out, 0, static_cast<std::uint32_t>(out.size()));
    return out;
}

}  // namespace ql::tds
