#pragma once

// The connection strings of a tenant database: the application form the
// workloads dial, the direct form on the administrative server's own address
// and the administrative form for one database.

#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::tenantdb {

// "postgres://user:password@host/database?sslmode=mode" with user, password
// and mode percent-encoded.
std::string ConnectionURL(std::string_view user, std::string_view password, std::string_view host,
                          std::string_view database, std::string_view sslmode);

// The host (and port) of an administrative URL as written, and its
// "sslmode" parameter; both empty when the text is no URL.
struct AdminEndpoint {
  std::string host;
  std::string sslmode;
};
AdminEndpoint EndpointOf(std::string_view admin_dsn);

// The administrative connection string aimed at another database: a URL
// keeps everything but its path; a key=value string gets the database
// replaced. A text that is neither fails.
Result<std::string> AdminDSNFor(std::string_view admin_dsn, std::string_view database);

}  // namespace steerd::tenantdb
