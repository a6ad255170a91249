// The token endpoint exchange and the sign-in error texts.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include "engine/db/entra_interactive.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::db {

namespace {

using sql::scan::trim_white_space;

// Far beyond any real token life; keeps the instant arithmetic from overflowing.
constexpr std::uint64_t MAX_EXPIRES_IN = std::uint64_t{10} * 365 * 24 * 3600;

// Without a line break find() gives npos, and substr then takes the whole text.
[[nodiscard]] std::string_view first_line(std::string_view text) {
    return trim_white_space(text.substr(0, text.find('\n')));
}

// Takes a number or a string of digits and caps it at MAX_EXPIRES_IN. Negative, fractional, blank
// or otherwise unusable values give 0, which makes the token expire the moment it arrives.
[[nodiscard]] std::uint64_t expires_in_seconds(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        return std::min(value.get<std::uint64_t>(), MAX_EXPIRES_IN);
    }
    // The library counts unsigned values as integers too, so the unsigned case has to be tested
    // first.
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n < 0 ? 0 : std::min(static_cast<std::uint64_t>(n), MAX_EXPIRES_IN);
    }
    if (value.is_string()) {
        const std::string_view text = trim_white_space(value.get_ref<const std::string&>());
        if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
            return 0;
        }
        std::uint64_t n = 0;
        for (const char c : text) {
            // Tested before each multiplication: n is then at most 315360000, and ten times that
            // plus 9 fits easily in 64 bits. A very long run of digits ends here instead of
            // wrapping round.
            if (n > MAX_EXPIRES_IN) {
                return MAX_EXPIRES_IN;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return std::min(n, MAX_EXPIRES_IN);
    }
    return 0;
}

// JSON with every member name given at most once.
[[nodiscard]] bool has_repeated_member(std::string_view body) {
    // Also true for a body that is not valid JSON, so the caller needs one test for both. Repeats
    // have to be caught during the parse, because the finished object holds each name once.
    bool repeated = false;
    std::vector<std::set<std::string>> seen;
    const nlohmann::json::parser_callback_t check = [&](int depth, nlohmann::json::parse_event_t event,
                                                        nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            // The library reports an object's start at the depth outside it and its keys one
            // deeper. The outermost object starts at depth 0, its keys come with depth 1, so its
            // names live in seen[1] and the vector needs depth + 2 slots.
            seen.resize(static_cast<std::size_t>(depth) + 2);
            // Sibling objects share a depth. Without the clear, the second object of
            // [{"a":1},{"a":2}] would look like a repeat.
            seen[static_cast<std::size_t>(depth) + 1].clear();
        } else if (event == E::key) {
            auto& names = seen[static_cast<std::size_t>(depth)];
            if (!names.insert(parsed.get<std::string>()).second) {
                repeated = true;
            }
        }
        // True keeps the element; false would make the parser discard it.
        return true;
    };
    const auto doc = nlohmann::json::parse(body, check, false);
    return repeated || doc.is_discarded();
}

// Chooses the advice by the first match, with consent problems ahead of all others. The codes
// 50011 and 7000218 concern settings of an organisation's own application, so with the built-in
// client they fall through to the general text.
[[nodiscard]] std::string_view refused_hint(const Refused& r, bool custom) {
    const auto code = [&](std::uint64_t n) { return has_error_code(r.error_codes, r.error_description, n); };
    if (code(65001) || r.error == "consent_required") {
        return custom
                   ? "L'application n'a pas l'autorisation d'accéder à Azure SQL : un administrateur doit "
                     "accorder la permission déléguée « Azure SQL Database / user_impersonation »."
                   : "Ton organisation n'autorise pas l'application des drivers Microsoft pour Azure SQL : "
                     "demande à un administrateur d'accorder son consentement, ou indique l'ID client de "
                     "l'application de ton organisation dans les options avancées de la connexion (champ ID "
                     "app dans le terminal).";
    }
    if (custom && code(50011)) {
        return "L'URI de redirection `http://localhost` n'est pas déclarée : ajoute-la dans la plateforme "
               "« Applications mobiles et de bureau » de l'application.";
    }
    if (custom && code(7000218)) {
        return "Active « Autoriser les flux clients publics » dans l'application.";
    }
    if (code(700016)) {
        return custom ? "Application introuvable dans ce tenant : vérifie l'ID client et le tenant."
                      : "Ce tenant ne connaît pas l'application des drivers Microsoft : vérifie le tenant "
                        "dans les "
                        "options avancées de la connexion (champ Tenant dans le terminal), ou laisse-le vide "
                        "pour "
                        "utiliser celui du serveur.";
    }
    if (code(90002)) {
        return "Tenant introuvable : vérifie le tenant.";
    }
    return "Échec de la connexion Azure AD.";
}

}  // namespace

// Collects the number behind each "AADSTS" in the text: "AADSTS65001: x AADSTS50011" gives 65001
// and 50011. A mark without digits, or with a number too large for 64 bits, is left out.
std::vector<std::uint64_t> aadsts_digits(std::string_view description) {
    std::vector<std::uint64_t> out;
    constexpr std::string_view MARK = "AADSTS";
    for (auto at = description.find(MARK); at != std::string_view::npos;
         at = description.find(MARK, at + 1)) {
        std::size_t i = at + MARK.size();
        std::uint64_t n = 0;
        bool digits = false;
        bool overflow = false;
        while (i < description.size() && description[i] >= '0' && description[i] <= '9') {
            digits = true;
            const auto d = static_cast<std::uint64_t>(description[i] - '0');
            // The same test as n * 10 + d > max, written so that it cannot wrap itself. The loop
            // still runs to the last digit, and the wrapped value is thrown away below.
            if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                overflow = true;
            }
            n = n * 10 + d;
            ++i;
        }
        if (digits && !overflow) {
            out.push_back(n);
        }
    }
    return out;
}

// Searches the description as well, because an answer may carry its code only in the text and have
// no error_codes member.
bool has_error_code(const std::vector<std::uint64_t>& codes, std::string_view description,
                    std::uint64_t code) {
    if (std::ranges::find(codes, code) != codes.end()) {
        return true;
    }
    const auto digits = aadsts_digits(description);
    return std::ranges::find(digits, code) != digits.end();
}

std::string sign_in_error_text(const SignInError& error, bool custom_client) {
    // std::visit needs an overload for each alternative of SignInError, so a new alternative does
    // not compile until it has a text here.
    struct Visitor {
        bool custom;
        std::string operator()(const NotARedirect&) const { return "Réponse de connexion inattendue."; }
        std::string operator()(const StateMismatch&) const {
            return "Réponse de connexion inattendue (state différent), ignorée : termine la connexion dans "
                   "l'onglet ouvert par quietLighthouse.";
        }
        std::string operator()(const Cancelled& c) const {
            const std::string_view detail = first_line(c.description);
            return detail.empty() ? std::string("Connexion annulée dans le navigateur.")
                                  : fmt::format("Connexion annulée dans le navigateur. ({})", detail);
        }
        std::string operator()(const Refused& r) const {
            std::string_view detail = first_line(r.error_description);
            // A blank description would leave empty brackets, so the short error name takes its
            // place.
            if (detail.empty()) {
                detail = r.error;
            }
            return fmt::format("{} ({})", refused_hint(r, custom), detail);
        }
        std::string operator()(const TimedOut&) const {
            return "Connexion non terminée dans le navigateur après 5 minutes.";
        }
        std::string operator()(const Unreachable& u) const {
            return fmt::format("Impossible de joindre Entra ID ({})", u.text);
        }
        std::string operator()(const Unreadable& u) const {
            return fmt::format("Réponse d'Entra ID illisible ({})", u.text);
        }
    };
    return std::visit(Visitor{custom_client}, error);
}

// Sorts an answer in a fixed order: malformed content is Unreadable, then an error member is
// Refused, then an access token with a 2xx status is a success, and what remains is Unreadable.
// Only the status goes into the Unreadable text, not the body.
std::expected<EntraTokens, SignInError> read_token_answer(long status, std::string_view body, WallTime now) {
    const auto unreadable = [&] {
        return std::unexpected(SignInError(Unreadable{fmt::format("HTTP {}", status)}));
    };
    if (has_repeated_member(body)) {
        return unreadable();
    }
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return unreadable();
    }
    // An absent member is fine and leaves the output unset. A present one of another type, null
    // included, makes the whole answer unreadable.
    const auto text_member = [&](const char* name, std::optional<std::string>& out) {
        const auto it = doc.find(name);
        if (it == doc.end()) {
            return true;
        }
        if (!it->is_string()) {
            return false;
        }
        out = it->get<std::string>();
        return true;
    };
    std::optional<std::string> access, refresh, error, description;
    if (!text_member("access_token", access) || !text_member("refresh_token", refresh) ||
        !text_member("error", error) || !text_member("error_description", description)) {
        return unreadable();
    }
    std::vector<std::uint64_t> codes;
    if (const auto it = doc.find("error_codes"); it != doc.end()) {
        if (!it->is_array()) {
            return unreadable();
        }
        for (const auto& c : *it) {
            if (!c.is_number_unsigned()) {
                return unreadable();
            }
            codes.push_back(c.get<std::uint64_t>());
        }
    }
    // Comes before the token test and ignores the status, so an answer with both an error and an
    // access token is a refusal.
    if (error) {
        return std::unexpected(SignInError(Refused{*error, description.value_or(""), std::move(codes)}));
    }
    if (access && status >= 200 && status <= 299) {
        // Without expires_in the life stays 0 and expires_at equals now.
        std::uint64_t life = 0;
        if (const auto it = doc.find("expires_in"); it != doc.end()) {
            life = expires_in_seconds(*it);
        }
        EntraTokens tokens;
        tokens.access_token = std::move(*access);
        // An empty refresh token is treated as absent; otherwise remember_sign_in would overwrite
        // a good keyring entry with an empty string.
        if (refresh && !refresh->empty()) {
            tokens.refresh_token = std::move(*refresh);
        }
        // The cap in expires_in_seconds keeps both the cast and the addition in range. A life of
        // 3600 gives now plus one hour.
        tokens.expires_at = now + std::chrono::seconds(static_cast<std::int64_t>(life));
        return tokens;
    }
    return std::unexpected(SignInError(Unreadable{fmt::format("HTTP {}, pas de jeton d'accès", status)}));
}

// Builds the form for either grant, posts it to the token endpoint and lets read_token_answer
// judge the reply. Both grants share the client and scope fields; the code grant also sends the
// redirect address and verifier that belong to that code.
std::expected<EntraTokens, SignInError> exchange_token(const SignInParams& params, const SignInEnv& env,
                                                       const TokenGrant& grant, const std::stop_token& stop) {
    FormPairs form{{"client_id", params.client_id}, {"scope", params.scope}};
    if (const auto* code = std::get_if<AuthorizationCodeGrant>(&grant)) {
        form.emplace_back("grant_type", "authorization_code");
        form.emplace_back("code", code->code);
        form.emplace_back("redirect_uri", code->redirect_uri);
        form.emplace_back("code_verifier", code->code_verifier);
    } else {
        form.emplace_back("grant_type", "refresh_token");
        form.emplace_back("refresh_token", std::get<RefreshTokenGrant>(grant).refresh_token);
    }
    const std::string url = authority_endpoint_url(params, "token");
    auto answer = http_request("POST", url, {"Content-Type: application/x-www-form-urlencoded"},
                               form_urlencode(form), env.http, stop);
    if (!answer) {
        // Too big means that the server did answer, so the user is told the reply is unreadable
        // rather than the service unreachable.
        if (answer.error().too_big) {
            return std::unexpected(SignInError(Unreadable{answer.error().text}));
        }
        return std::unexpected(SignInError(Unreachable{answer.error().text}));
    }
    // The clock is read after the answer is in, so the token's life counts from its arrival and
    // not from the request.
    return read_token_answer(answer->status, answer->body, env.clock());
}

}  // namespace ql::engine::db
