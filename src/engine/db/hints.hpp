// French sentences put in front of a failed PostgreSQL or MySQL connection attempt when
// its wording shows a well-known cause: the TLS mode, the CA certificate, the IAM user.
#pragma once

#include "engine/config/config.hpp"
#include "engine/db/errors.hpp"

namespace ql::engine::db {

// The failure with a TLS hint ("{hint}\n({failure})"), or unchanged.
[[nodiscard]] DbError connection_error_hint(DbError failure, const config::ConnectionConfig& config);

// With Cloud SQL IAM on PostgreSQL or MySQL, an authentication failure gets the hint that
// names the database user the server expects; anything else passes unchanged.
[[nodiscard]] DbError postgres_auth_hint(DbError failure, const config::ConnectionConfig& config);

}  // namespace ql::engine::db
