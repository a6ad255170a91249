// The MongoDB road of `connect`: the connection string from the saved settings, the
// driver's options (credentials, TLS, time-outs) and the first ping.
#pragma once

#include <expected>
#include <string>

#include "engine/config/config.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/errors.hpp"

namespace ql::engine::db {

// The connection string before the driver parses it: the trimmed URI with the configured
// password put after its user (percent-encoded, any password of the URI dropped), or
// "mongodb://host:port/" from the fields.
[[nodiscard]] std::string mongo_connection_string(const config::ConnectionConfig& config);

[[nodiscard]] std::expected<DbConnection, DbError> connect_mongo(const config::ConnectionConfig& config);

}  // namespace ql::engine::db
