// Connection URLs come from the clipboard: any bytes must give a well-formed record or
// one of the parser's own messages, and a password once split off must stay off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "engine/db/url.hpp"

namespace {

using ql::engine::config::DbType;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The host message must match exactly. The others are matched by their fixed start, or start and
// end, because the text between is the rejected input and can be anything. A message that the
// parser gains or rewords has to be mirrored here, or the harness aborts on it.
bool is_known_error(std::string_view error) {
    return error.starts_with("URL non reconnue : schéma attendu ") || error == "URL sans hôte" ||
           (error.starts_with("Port invalide : « ") && error.ends_with(" »")) ||
           (error.starts_with("Base Redis invalide : « ") && error.ends_with(" » (0 à 15)"));
}

// An absent field passes; only a present one has to be valid UTF-8.
bool valid_text(const std::optional<std::string>& text) {
    return !text || ql::base::is_valid_utf8(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto split = ql::engine::db::split_uri_password(text);
    const auto again = ql::engine::db::split_uri_password(split.uri);
    // Splitting is idempotent: the URI that comes out of the first split goes back in and must
    // return unchanged, with no second password found.
    check(again.uri == split.uri && !again.password);
    check(valid_text(split.password));

    const auto parsed = ql::engine::db::parse_connection_url(text);
    if (!parsed) {
        check(is_known_error(parsed.error()));
        return 0;
    }
    const auto& url = *parsed;
    check(url.db_type == DbType::Postgres || url.db_type == DbType::MySQL || url.db_type == DbType::MongoDB ||
          url.db_type == DbType::Redis);
    check(!url.host.empty() && ql::base::is_valid_utf8(url.host));
    check(valid_text(url.username) && valid_text(url.password) && valid_text(url.database) &&
          valid_text(url.ssl_ca));
    check(!url.username || !url.username->empty());
    check(!url.database || !url.database->empty());
    // The URI is kept for MongoDB and for no other type, and the copy kept must already be without
    // its password.
    check(url.uri.has_value() == (url.db_type == DbType::MongoDB));
    if (url.uri) {
        check(!ql::engine::db::split_uri_password(*url.uri).password);
    }
    if (url.db_type == DbType::Redis && url.database) {
        std::string_view digits = *url.database;
        if (digits.starts_with('+')) {
            digits.remove_prefix(1);
        }
        check(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
        const auto first = digits.find_first_not_of('0');
        // Leading zeros are dropped before measuring: "+007" becomes "007", then "7", while "000"
        // has no other digit and counts as "0".
        const auto value = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
        // The length test comes first so that std::stoi sees at most two digits and cannot throw
        // on a huge number.
        check(value.size() <= 2 && std::stoi(std::string(value)) <= 15);
    }
    return 0;
}
