/*
 * Works out where and how a connection signs in to Entra ID: login host, tenant, client id and
 * scope. entra_authority does the main work, starting from the cloud that the server's host name
 * belongs to and letting server information replace the login host and tenant when the user typed
 * no tenant. A tenant noted earlier takes the same road: authority_for_tenant rewrites it as
 * server information, so it passes the same checks. The functions keep no state, and libcurl only
 * parses URLs here.
 */
#include "engine/db/entra_authority.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "engine/sql/scan_chars.hpp"

namespace ql::engine::db {

namespace {

using sql::scan::trim_white_space;

// Indexed by the value of NationalCloud, in cloud_info and in cloud_of_resource, so the rows must
// stay in the enum's order. The public row has no suffixes because it's what remains when no other
// cloud matches.
constexpr std::array<CloudInfo, 3> CLOUDS{{
    {"Public",
     "login.microsoftonline.com",
     "https://database.windows.net",
     {"", ""},
     "AzureCloud",
     "Azure (cloud public)"},
    {"UsGovernment",
     "login.microsoftonline.us",
     "https://database.usgovcloudapi.net",
     {".database.usgovcloudapi.net", ".sql.azuresynapse.usgovcloudapi.net"},
     "AzureUSGovernment",
     "Azure Government"},
    {"China",
     "login.chinacloudapi.cn",
     "https://database.chinacloudapi.cn",
     {".database.chinacloudapi.cn", ".sql.azuresynapse.azure.cn"},
     "AzureChinaCloud",
     "Azure Chine (21Vianet)"},
}};

[[nodiscard]] std::string opt_trimmed(const std::optional<std::string>& text) {
    return text ? std::string(trim_white_space(*text)) : std::string();
}

// Returns a row of the static table, or null for an unlisted host. A server or a note can
// therefore only lead the sign-in to a host of KNOWN_LOGIN_HOSTS.
[[nodiscard]] const KnownLoginHost* known_login_host(std::string_view host) {
    for (const auto& row : KNOWN_LOGIN_HOSTS) {
        if (equals_ascii_ci(row.login_host, host)) {
            return &row;
        }
    }
    return nullptr;
}

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
// Owns a string allocated by libcurl, which must be released with curl_free; that accepts null, so
// an unfilled one is fine. Copying is deleted because two owners would free it twice.
struct CurlText {
    char* text = nullptr;
    CurlText() = default;
    CurlText(const CurlText&) = delete;
    CurlText& operator=(const CurlText&) = delete;
    ~CurlText() { curl_free(text); }
};

[[nodiscard]] std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    CurlText out;
    if (curl_url_get(url, part, &out.text, 0) != CURLUE_OK || out.text == nullptr) {
        return std::nullopt;
    }
    return std::string(out.text);
}

// The login host and tenant that server information names, when all of it is usable.
struct Discovered {
    std::string_view canonical;
    std::string tenant;
};
[[nodiscard]] std::optional<Discovered> usable_discovery(const FedAuthInfo& info) {
    const std::string sts(trim_white_space(info.sts_url));
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, sts.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!scheme || ascii_lower(*scheme) != "https") {
        return std::nullopt;
    }
    // A URL without a port has no such part and passes, as does an explicit 443.
    if (const auto port = url_part(url.get(), CURLUPART_PORT); port && *port != "443") {
        return std::nullopt;
    }
    const auto user = url_part(url.get(), CURLUPART_USER);
    if ((user && !user->empty()) || url_part(url.get(), CURLUPART_PASSWORD)) {
        return std::nullopt;
    }
    const auto host = url_part(url.get(), CURLUPART_HOST);
    const KnownLoginHost* row = host ? known_login_host(*host) : nullptr;
    if (row == nullptr) {
        return std::nullopt;
    }
    const std::string path = url_part(url.get(), CURLUPART_PATH).value_or("/");
    if (!path.starts_with('/')) {
        return std::nullopt;
    }
    // The tenant is the first path segment: in "/contoso.com/x" the second slash is at 12, so 11
    // characters are taken from 1. A bare "/" gives an empty segment, which is_domain_name
    // refuses, as it does a percent-encoded one.
    const auto end = path.find('/', 1);
    std::string segment = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (!is_domain_name(segment) || is_well_known_tenant(segment)) {
        return std::nullopt;
    }
    // `canonical` is a view into the static table, so it stays valid after the URL handle is
    // freed.
    return Discovered{row->canonical, std::move(segment)};
}

[[nodiscard]] std::optional<NationalCloud> cloud_of_resource(std::string_view spn) {
    std::string_view text = trim_white_space(spn);
    if (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    for (std::size_t i = 0; i < CLOUDS.size(); ++i) {
        if (equals_ascii_ci(CLOUDS[i].sql_resource, text)) {
            return static_cast<NationalCloud>(i);
        }
    }
    return std::nullopt;
}

// Keeps the text within one path segment: "a/b" becomes "a%2Fb" and a space "%20". The cast to
// unsigned char is needed because std::isalnum is undefined for negative values.
[[nodiscard]] std::string percent_encode_segment(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

}  // namespace

// Accepted login hosts, each with the one to use in its place. Only login.windows.net is an alias;
// the others map to themselves.
const std::array<KnownLoginHost, 5> KNOWN_LOGIN_HOSTS{{
    {"login.windows.net", "login.microsoftonline.com"},
    {"login.microsoftonline.com", "login.microsoftonline.com"},
    {"login.microsoftonline.us", "login.microsoftonline.us"},
    {"login.chinacloudapi.cn", "login.chinacloudapi.cn"},
    {"login.partner.microsoftonline.cn", "login.partner.microsoftonline.cn"},
}};

const CloudInfo& cloud_info(NationalCloud cloud) noexcept {
    return CLOUDS[static_cast<std::size_t>(cloud)];
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

// Accepts the server as typed in a connection form: "tcp:srv.database.usgovcloudapi.net,1433"
// loses its prefix and port, then matches the US Government suffix. Final dots of a fully
// qualified name are dropped too, or the suffix wouldn't match. An empty or unknown host counts as
// public.
NationalCloud azure_cloud_of_host(std::string_view host) {
    std::string_view text = trim_white_space(host);
    if (text.size() >= 4 && equals_ascii_ci(text.substr(0, 4), "tcp:")) {
        text.remove_prefix(4);
    }
    text = text.substr(0, text.find_first_of(",:"));
    while (text.ends_with('.')) {
        text.remove_suffix(1);
    }
    const std::string lower = ascii_lower(text);
    for (const NationalCloud cloud : {NationalCloud::UsGovernment, NationalCloud::China}) {
        for (const std::string_view suffix : cloud_info(cloud).suffixes) {
            // ends_with is true for an empty suffix, so a row with an unused slot would otherwise
            // match every host.
            if (!suffix.empty() && lower.ends_with(suffix)) {
                return cloud;
            }
        }
    }
    return NationalCloud::Public;
}

std::string default_scope(NationalCloud cloud) {
    return fmt::format("{}/.default", cloud_info(cloud).sql_resource);
}

// A check of characters and length only (253 is the DNS limit), which a GUID passes as well. At
// least one letter or digit is required, so "-.-" fails, and bytes from 0x80 up fail whatever the
// locale.
bool is_domain_name(std::string_view text) noexcept {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    bool alnum = false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && std::isalnum(u) != 0) {
            alnum = true;
        } else if (c != '.' && c != '-') {
            return false;
        }
    }
    return alnum;
}

bool is_well_known_tenant(std::string_view text) noexcept {
    return equals_ascii_ci(text, "common") || equals_ascii_ci(text, "consumers");
}

bool is_guid(std::string_view text) noexcept {
    constexpr std::array<std::size_t, 5> sizes{8, 4, 4, 4, 12};
    std::size_t part = 0;
    std::size_t run = 0;
    for (const char c : text) {
        if (c == '-') {
            // `part` is tested first, so sizes[part] is read only for the first four groups and a
            // fifth hyphen fails. The last group has no hyphen after it; the return checks its 12
            // digits.
            if (part >= 4 || run != sizes[part]) {
                return false;
            }
            ++part;
            run = 0;
        } else if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            ++run;
        } else {
            return false;
        }
    }
    return part == 4 && run == sizes[4];
}

// Returns the message to show, or nullopt when both values are acceptable. Empty ones are: the
// tenant is then found automatically and the default client id is used.
std::optional<std::string> validate_tenant_input(std::string_view tenant, std::string_view client_id) {
    const std::string_view t = trim_white_space(tenant);
    // Comes first because "common" and "consumers" would pass as domain names.
    if (is_well_known_tenant(t)) {
        return fmt::format(
            "Indique le tenant de ton organisation (GUID ou domaine) ou laisse-le vide, pas « {} »",
            ascii_lower(t));
    }
    if (t.empty() || is_domain_name(t)) {
        const std::string_view c = trim_white_space(client_id);
        if (c.empty() || is_guid(c)) {
            return std::nullopt;
        }
        return std::string("L'ID client de l'application doit être un GUID");
    }
    return std::string(
        "Le tenant doit être un GUID ou un nom de domaine (lettres, chiffres, « . » et « - »)");
}

std::expected<SignInParams, std::string> entra_authority(const config::ConnectionConfig& config,
                                                         const std::optional<FedAuthInfo>& discovery) {
    const std::string tenant = opt_trimmed(config.tenant_id);
    const std::string client = opt_trimmed(config.azure_client_id);
    if (auto error = validate_tenant_input(tenant, client)) {
        return std::unexpected(std::move(*error));
    }
    NationalCloud cloud = azure_cloud_of_host(config.host.value_or(""));
    std::string login_host(cloud_info(cloud).login_host);
    std::string chosen_tenant = tenant.empty() ? std::string(DEFAULT_TENANT) : tenant;
    // A typed tenant wins: the server's information is then ignored, login host included.
    if (discovery && tenant.empty()) {
        if (auto found = usable_discovery(*discovery)) {
            login_host = std::string(found->canonical);
            chosen_tenant = std::move(found->tenant);
            // The scope must name the resource the server expects, so its SPN overrides the cloud
            // guessed from the host name. An unknown SPN leaves that guess in place.
            if (const auto named = cloud_of_resource(discovery->spn)) {
                cloud = *named;
            }
        }
    }
    SignInParams params;
    params.authority = fmt::format("https://{}", login_host);
    params.tenant = std::move(chosen_tenant);
    // Lower case makes two spellings of one GUID give the same parameters.
    params.client_id = client.empty() ? std::string(default_client_id()) : ascii_lower(client);
    params.scope = fmt::format("{} offline_access openid profile", default_scope(cloud));
    if (std::string hint = opt_trimmed(config.username); !hint.empty()) {
        params.login_hint = std::move(hint);
    }
    return params;
}

// nullopt means either that the connection doesn't use the browser sign-in or that its typed
// tenant or client id is invalid.
std::optional<SignInParams> sign_in_params(const config::ConnectionConfig& config) {
    if (config.db_type != config::DbType::Azure ||
        config.azure_auth_method != config::AzureAuthMethod::InteractiveBrowser) {
        return std::nullopt;
    }
    auto params = entra_authority(config, std::nullopt);
    if (!params) {
        return std::nullopt;
    }
    return std::move(*params);
}

std::optional<FedAuthInfo> authority_for_tenant(const config::ConnectionConfig& config,
                                                std::string_view designation) {
    const NationalCloud cloud = azure_cloud_of_host(config.host.value_or(""));
    const auto at = designation.find('@');
    const std::string_view tenant = designation.substr(0, at);
    const std::string_view host =
        at == std::string_view::npos ? cloud_info(cloud).login_host : designation.substr(at + 1);
    const KnownLoginHost* row = known_login_host(host);
    // The default tenant names no particular one, so a note holding it adds nothing to the
    // defaults.
    if (row == nullptr || !is_domain_name(tenant) || equals_ascii_ci(tenant, DEFAULT_TENANT)) {
        return std::nullopt;
    }
    // The resource follows the login host and not the connection's host. The partner host is
    // tested by name because the China row of CLOUDS lists another login host; the remaining hosts
    // are public.
    NationalCloud row_cloud = NationalCloud::Public;
    if (row->login_host == cloud_info(NationalCloud::UsGovernment).login_host) {
        row_cloud = NationalCloud::UsGovernment;
    } else if (row->login_host == cloud_info(NationalCloud::China).login_host ||
               row->login_host == "login.partner.microsoftonline.cn") {
        row_cloud = NationalCloud::China;
    }
    return FedAuthInfo{fmt::format("https://{}/{}", row->login_host, tenant),
                       fmt::format("{}/", cloud_info(row_cloud).sql_resource)};
}

// A designation that can't be used isn't a failure: the result is then the same as without one.
// Only invalid typed values give nullopt.
std::optional<SignInParams> resolve_authority(const config::ConnectionConfig& config,
                                              std::string_view designation) {
    auto params = entra_authority(config, authority_for_tenant(config, designation));
    if (!params) {
        return std::nullopt;
    }
    return std::move(*params);
}

// With the tenant "contoso.com" and the endpoint "token" the path is
// "/contoso.com/oauth2/v2.0/token". Final slashes of the authority are removed so that none is
// doubled.
std::string authority_endpoint_url(const SignInParams& params, std::string_view endpoint) {
    std::string base = params.authority;
    while (base.ends_with('/')) {
        base.pop_back();
    }
    return fmt::format("{}/{}/oauth2/v2.0/{}", base, percent_encode_segment(params.tenant),
                       percent_encode_segment(endpoint));
}

}  // namespace ql::engine::db
