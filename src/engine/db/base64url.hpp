// Base64 with the URL-safe alphabet and no padding (RFC 4648, section 5), as OAuth and JWTs
// use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ql::engine::db {

[[nodiscard]] std::string base64url(std::string_view bytes);
// Nothing when the text is not unpadded base64url (a stray character, an impossible length
// or leftover bits set).
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace ql::engine::db
