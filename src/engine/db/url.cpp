#include "engine/db/url.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::db {

using config::DbFlavor;
using config::DbType;
using config::SslMode;

namespace {

constexpr std::string_view SCHEME_ERROR =
    "URL non reconnue : schéma attendu postgres://, postgresql://, mysql://, mariadb://, mongodb://, "
    "mongodb+srv://, redis:// ou rediss://";
constexpr std::string_view NO_HOST_ERROR = "URL sans hôte";

// Hosted services recognised by host name, in the order they are tried.
struct ServiceDomain {
    std::string_view domain;
    DbFlavor flavor;
};
constexpr std::array<ServiceDomain, 6> SERVICE_DOMAINS = {{
    {"supabase.co", DbFlavor::Supabase},
    {"supabase.com", DbFlavor::Supabase},
    {"neon.tech", DbFlavor::Neon},
    {"psdb.cloud", DbFlavor::PlanetScale},
    {"cockroachlabs.cloud", DbFlavor::CockroachDb},
    {"redshift.amazonaws.com", DbFlavor::Redshift},
}};

int hex_value(char c) noexcept {
    return base::hex_digit_value(c);
}

bool is_ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// %XX becomes the byte XX; a '%' without two hex digits after it stays as it is. The
// bytes are then read as UTF-8, so a broken sequence cannot reach a field.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return base::utf8_lossy(bytes);
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// The part after the first "://" up to the first '/', '?' or '#', and where it ends;
// nullopt without "://".
struct Authority {
    std::size_t start = 0;
    std::size_t end = 0;
};
std::optional<Authority> find_authority(std::string_view text) {
    const auto mark = text.find("://");
    if (mark == std::string_view::npos) {
        return std::nullopt;
    }
    Authority a;
    a.start = mark + 3;
    a.end = text.find_first_of("/?#", a.start);
    if (a.end == std::string_view::npos) {
        a.end = text.size();
    }
    return a;
}

// ---- A WHATWG URL parser, reduced to what non-special schemes with an authority need.
// Special schemes (http, file, …) are refused outright: none of them is a connection URL.

struct WebUrl {
    std::string scheme;
    std::string_view username;  // raw: percent escapes left in
    std::string_view password;
    std::optional<std::string> host;  // an opaque host raw, an IPv6 address serialised
    std::optional<std::uint16_t> port;
    std::string path;  // serialised: "/" before each segment
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

bool is_special_scheme(std::string_view scheme) noexcept {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool is_forbidden_host_char(char c) noexcept {
    static constexpr std::string_view FORBIDDEN("\0\t\n\r #/:<>?@[\\]^|", 17);
    return FORBIDDEN.find(c) != std::string_view::npos;
}

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto eof = [&] { return p >= in.size(); };

    if (!in.empty() && in[0] == ':') {
        if (in.size() < 2 || in[1] != ':') {
            return std::nullopt;
        }
        p += 2;
        ++piece;
        compress = piece;
    }
    while (!eof()) {
        if (piece == 8) {
            return std::nullopt;
        }
        if (in[p] == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !eof() && hex_value(in[p]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (!eof() && in[p] == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) {
                return std::nullopt;
            }
            p -= length;
            if (piece > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (!eof()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (in[p] == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (eof() || !is_ascii_digit(in[p])) {
                    return std::nullopt;
                }
                while (!eof() && is_ascii_digit(in[p])) {
                    const unsigned number = static_cast<unsigned>(in[p] - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (!eof() && in[p] == ':') {
            ++p;
            if (eof()) {
                return std::nullopt;
            }
        } else if (!eof()) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const Ipv6& address) {
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) {
            continue;
        }
        ignore_zero = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string hex;
        unsigned v = address[i];
        do {
            hex.insert(hex.begin(), DIGITS[v % 16]);
            v /= 16;
        } while (v != 0);
        out += hex;
        if (i != 7) {
            out.push_back(':');
        }
    }
    return out;
}

std::optional<std::string> parse_host(std::string_view buffer) {
    if (!buffer.empty() && buffer.front() == '[') {
        if (buffer.size() < 2 || buffer.back() != ']') {
            return std::nullopt;
        }
        const auto address = parse_ipv6(buffer.substr(1, buffer.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    for (const char c : buffer) {
        if (is_forbidden_host_char(c)) {
            return std::nullopt;
        }
    }
    return std::string(buffer);
}

bool is_double_dot(std::string_view segment) {
    const auto s = ascii_lower(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

bool is_single_dot(std::string_view segment) {
    const auto s = ascii_lower(segment);
    return s == "." || s == "%2e";
}

// `input` must outlive the result: user information, query and fragment point into it.
std::optional<WebUrl> parse_web_url(const std::string& input) {
    const std::string_view in = input;
    WebUrl url;

    std::size_t p = 0;
    if (in.empty() || !sql::scan::is_ascii_letter(static_cast<unsigned char>(in[0]))) {
        return std::nullopt;
    }
    while (p < in.size() && in[p] != ':') {
        const char c = in[p];
        if (!sql::scan::is_ascii_letter(static_cast<unsigned char>(c)) && !is_ascii_digit(c) && c != '+' &&
            c != '-' && c != '.') {
            return std::nullopt;
        }
        ++p;
    }
    if (p >= in.size()) {
        return std::nullopt;
    }
    url.scheme = ascii_lower(in.substr(0, p));
    if (is_special_scheme(url.scheme)) {
        return std::nullopt;
    }
    ++p;  // ':'
    if (in.substr(p, 2) != "//") {
        // A path or an opaque path without a host: parsing it cannot fail, and nothing
        // in it is read.
        return url;
    }
    p += 2;

    // Authority: the user information ends at the last '@' before the first '/', '?', '#'.
    std::size_t end = in.find_first_of("/?#", p);
    if (end == std::string_view::npos) {
        end = in.size();
    }
    const auto authority = in.substr(p, end - p);
    std::string_view host_port = authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        host_port = authority.substr(at + 1);
        if (host_port.empty()) {
            return std::nullopt;
        }
        const auto colon = userinfo.find(':');
        url.username = userinfo.substr(0, colon);
        if (colon != std::string_view::npos) {
            url.password = userinfo.substr(colon + 1);
        }
    }

    // Host, then an optional port; ':' inside brackets belongs to the host.
    bool inside_brackets = false;
    std::size_t host_end = host_port.size();
    for (std::size_t i = 0; i < host_port.size(); ++i) {
        const char c = host_port[i];
        if (c == ':' && !inside_brackets) {
            host_end = i;
            break;
        }
        if (c == '[') {
            inside_brackets = true;
        } else if (c == ']') {
            inside_brackets = false;
        }
    }
    const auto host_text = host_port.substr(0, host_end);
    if (host_end < host_port.size()) {
        if (host_text.empty()) {
            return std::nullopt;
        }
        const auto port_text = host_port.substr(host_end + 1);
        std::uint32_t port = 0;
        for (const char c : port_text) {
            if (!is_ascii_digit(c)) {
                return std::nullopt;
            }
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) {
                return std::nullopt;
            }
        }
        if (!port_text.empty()) {
            url.port = static_cast<std::uint16_t>(port);
        }
    }
    url.host = parse_host(host_text);
    if (!url.host) {
        return std::nullopt;
    }

    // Path segments, with "." and ".." resolved as a browser would.
    p = end;
    std::vector<std::string_view> segments;
    if (p < in.size() && in[p] == '/') {
        ++p;
        while (true) {
            std::size_t seg_end = in.find_first_of("/?#", p);
            if (seg_end == std::string_view::npos) {
                seg_end = in.size();
            }
            const auto segment = in.substr(p, seg_end - p);
            const bool more = seg_end < in.size() && in[seg_end] == '/';
            if (is_double_dot(segment)) {
                if (!segments.empty()) {
                    segments.pop_back();
                }
                if (!more) {
                    segments.emplace_back();
                }
            } else if (is_single_dot(segment)) {
                if (!more) {
                    segments.emplace_back();
                }
            } else {
                segments.push_back(segment);
            }
            p = seg_end;
            if (!more) {
                break;
            }
            ++p;
        }
    }
    for (const auto segment : segments) {
        url.path.push_back('/');
        url.path += segment;
    }
    if (p < in.size() && in[p] == '?') {
        const auto hash = in.find('#', p + 1);
        url.query = in.substr(p + 1, (hash == std::string_view::npos ? in.size() : hash) - p - 1);
        p = hash == std::string_view::npos ? in.size() : hash;
    }
    if (p < in.size() && in[p] == '#') {
        url.fragment = in.substr(p + 1);
    }
    return url;
}

// The text a browser's URL parser would see: C0 controls and spaces cut from both ends,
// tabs and line breaks removed everywhere.
std::string web_url_input(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) {
        ++b;
    }
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) {
        --e;
    }
    std::string out;
    out.reserve(e - b);
    for (std::size_t i = b; i < e; ++i) {
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
            out.push_back(text[i]);
        }
    }
    return out;
}

// application/x-www-form-urlencoded: '+' is a space, then percent escapes are decoded.
std::string form_decode(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        if (c == '+') {
            c = ' ';
        }
    }
    return percent_decode(s);
}

std::optional<SslMode> ssl_mode_from_query(std::string_view value) {
    std::string v = ascii_lower(value);
    for (char& c : v) {
        if (c == '_') {
            c = '-';
        }
    }
    if (v == "disable" || v == "disabled") {
        return SslMode::Disable;
    }
    if (v == "allow" || v == "prefer" || v == "preferred") {
        return SslMode::Prefer;
    }
    if (v == "require" || v == "required") {
        return SslMode::Require;
    }
    if (v == "verify-ca") {
        return SslMode::VerifyCa;
    }
    if (v == "verify-full" || v == "verify-identity") {
        return SslMode::VerifyFull;
    }
    return std::nullopt;
}

std::optional<DbFlavor> flavor_of_host(std::string_view host) {
    const auto lower = ascii_lower(host);
    const std::string_view h = lower;
    for (const auto& [domain, flavor] : SERVICE_DOMAINS) {
        if (h == domain ||
            (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.')) {
            return flavor;
        }
    }
    return std::nullopt;
}

// user:@host leaves the parsed password empty, exactly as no password does; the text
// itself tells the two apart.
bool has_empty_password_mark(std::string_view text) {
    const auto authority = find_authority(text);
    if (!authority) {
        return false;
    }
    const auto part = text.substr(authority->start, authority->end - authority->start);
    const auto at = part.rfind('@');
    return at != std::string_view::npos && at > 0 && part[at - 1] == ':';
}

std::expected<ParsedUrl, std::string> parse_sql_url(std::string_view text) {
    const auto input = web_url_input(text);
    const auto url = parse_web_url(input);
    if (!url) {
        return std::unexpected(std::string(SCHEME_ERROR));
    }
    ParsedUrl out;
    if (url->scheme == "postgres" || url->scheme == "postgresql") {
        out.db_type = DbType::Postgres;
    } else if (url->scheme == "mysql" || url->scheme == "mariadb") {
        out.db_type = DbType::MySQL;
        if (url->scheme == "mariadb") {
            out.flavor = DbFlavor::MariaDb;
        }
    } else {
        return std::unexpected(std::string(SCHEME_ERROR));
    }
    if (!url->host || url->host->empty()) {
        return std::unexpected(std::string(NO_HOST_ERROR));
    }
    out.host = percent_decode(*url->host);
    if (out.host.empty()) {
        return std::unexpected(std::string(NO_HOST_ERROR));
    }
    out.username = non_empty(percent_decode(url->username));
    if (!url->password.empty()) {
        out.password = percent_decode(url->password);
    } else if (has_empty_password_mark(text)) {
        out.password = std::string();
    }
    std::string_view path = url->path;
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    out.database = non_empty(percent_decode(path));
    out.port = url->port;

    if (url->query) {
        std::string_view rest = *url->query;
        while (true) {
            const auto amp = rest.find('&');
            const auto pair = rest.substr(0, amp);
            if (!pair.empty()) {
                const auto eq = pair.find('=');
                const auto key = form_decode(pair.substr(0, eq));
                const auto value =
                    eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
                if (key == "sslmode" || key == "ssl-mode" || key == "ssl_mode") {
                    out.ssl_mode = ssl_mode_from_query(value);
                } else if (key == "ssl-ca" || key == "sslrootcert") {
                    // "system" means the system's roots, which is what no CA file gives.
                    out.ssl_ca = value == "system" ? std::nullopt : std::optional<std::string>(value);
                }
            }
            if (amp == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(amp + 1);
        }
    }
    if (out.ssl_mode == SslMode::Require && out.ssl_ca) {
        out.ssl_mode = SslMode::VerifyCa;
    }
    if (url->scheme != "mariadb") {
        out.flavor = flavor_of_host(out.host);
    }
    return out;
}

std::expected<ParsedUrl, std::string> parse_redis_url(std::string_view text, bool tls) {
    const auto input = web_url_input(text);
    const auto url = parse_web_url(input);
    if (!url) {
        return std::unexpected(std::string(SCHEME_ERROR));
    }
    ParsedUrl out;
    out.db_type = DbType::Redis;
    if (!url->host || url->host->empty()) {
        return std::unexpected(std::string(NO_HOST_ERROR));
    }
    out.host = percent_decode(*url->host);
    if (out.host.empty()) {
        return std::unexpected(std::string(NO_HOST_ERROR));
    }
    out.username = non_empty(percent_decode(url->username));
    if (!url->password.empty()) {
        out.password = percent_decode(url->password);
    }
    std::string_view path = url->path;
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    out.database = non_empty(percent_decode(path));
    if (out.database) {
        std::string_view digits = *out.database;
        if (digits.starts_with('+')) {
            digits.remove_prefix(1);
        }
        unsigned value = 0;
        bool valid = !digits.empty();
        for (const char c : digits) {
            if (!is_ascii_digit(c)) {
                valid = false;
                break;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 15) {
                valid = false;
                break;
            }
        }
        if (!valid) {
            return std::unexpected("Base Redis invalide : « " + *out.database + " » (0 à 15)");
        }
    }
    out.port = url->port;
    if (tls) {
        out.ssl_mode = url->fragment == "insecure" ? SslMode::Require : SslMode::VerifyFull;
    }
    return out;
}

// MongoDB strings may list several hosts, which no URL parser accepts: read by hand.
std::expected<ParsedUrl, std::string> parse_mongo_url(std::string_view text) {
    auto split = split_uri_password(text);
    ParsedUrl out;
    out.db_type = DbType::MongoDB;
    out.password = std::move(split.password);
    const std::string_view uri = split.uri;
    const auto authority = find_authority(uri);
    if (!authority) {  // unreachable: the dispatch found "://"
        return std::unexpected(std::string(NO_HOST_ERROR));
    }
    const auto part = uri.substr(authority->start, authority->end - authority->start);
    const auto at = part.rfind('@');
    const auto user = at == std::string_view::npos ? std::string_view() : part.substr(0, at);
    const auto hosts = at == std::string_view::npos ? part : part.substr(at + 1);
    const auto first = hosts.substr(0, hosts.find(','));
    if (first.empty()) {
        return std::unexpected(std::string(NO_HOST_ERROR));
    }
    std::string_view host;
    std::optional<std::string_view> port_text;
    if (first.front() == '[') {
        const auto close = first.find(']');
        host = first.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        if (close != std::string_view::npos && close + 1 < first.size() && first[close + 1] == ':') {
            port_text = first.substr(close + 2);
        }
    } else if (const auto colon = first.rfind(':'); colon != std::string_view::npos) {
        host = first.substr(0, colon);
        port_text = first.substr(colon + 1);
    } else {
        host = first;
    }
    if (port_text) {
        std::string_view digits = *port_text;
        if (digits.starts_with('+')) {
            digits.remove_prefix(1);
        }
        std::uint32_t port = 0;
        bool valid = !digits.empty();
        for (const char c : digits) {
            if (!is_ascii_digit(c)) {
                valid = false;
                break;
            }
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) {
                valid = false;
                break;
            }
        }
        if (!valid) {
            return std::unexpected("Port invalide : « " + std::string(*port_text) + " »");
        }
        out.port = static_cast<std::uint16_t>(port);
    }
    out.host = percent_decode(host);
    // A record with an empty host would fail later with a less helpful message.
    if (out.host.empty()) {
        return std::unexpected(std::string(NO_HOST_ERROR));
    }
    out.username = non_empty(percent_decode(user));
    auto rest = uri.substr(authority->end);
    if (rest.starts_with('/')) {
        rest.remove_prefix(1);
    }
    out.database = non_empty(percent_decode(rest.substr(0, rest.find_first_of("?#"))));
    out.uri = std::move(split.uri);
    return out;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_connection_url(std::string_view text) {
    text = sql::scan::trim_white_space(text);
    const auto mark = text.find("://");
    const auto scheme = mark == std::string_view::npos ? std::string() : ascii_lower(text.substr(0, mark));
    if (scheme == "redis" || scheme == "rediss") {
        return parse_redis_url(text, scheme == "rediss");
    }
    if (scheme == "mongodb" || scheme == "mongodb+srv") {
        return parse_mongo_url(text);
    }
    return parse_sql_url(text);
}

UriWithoutPassword split_uri_password(std::string_view text) {
    text = sql::scan::trim_white_space(text);
    UriWithoutPassword out{std::string(text), std::nullopt};
    const auto authority = find_authority(text);
    if (!authority) {
        return out;
    }
    const auto part = text.substr(authority->start, authority->end - authority->start);
    const auto at = part.rfind('@');
    if (at == std::string_view::npos) {
        return out;
    }
    const auto colon = part.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        return out;
    }
    std::string uri(text.substr(0, authority->start));  // the scheme and "://"
    uri += part.substr(0, colon);
    uri.push_back('@');
    uri += part.substr(at + 1);
    uri += text.substr(authority->end);
    out.uri = std::move(uri);
    out.password = percent_decode(part.substr(colon + 1, at - colon - 1));
    return out;
}

}  // namespace ql::engine::db
