#pragma once

// How a tenant's database objects and secrets are named and derived. Pure
// computations: nothing here touches a server, so any component may
// recompute them at any moment.

#include <string>
#include <string_view>

namespace steerd::tenantdb {

// PostgreSQL keeps at most this many bytes of an identifier.
inline constexpr size_t kMaxIdentifierBytes = 63;

// The MCP gateway's database and role.
inline constexpr std::string_view kMCPName = "vyr_mcp";

// Lower-cased (Unicode), every code point other than 0-9, a-z and "_"
// replaced by one "_", "_" trimmed at both ends, "x" when nothing is left.
std::string Sanitize(std::string_view text);

// The database of a tenant and its role, both of one name.
struct Names {
  std::string database;
  std::string role;
};

// "vyr_t_" followed by the sanitised slug. A name past PostgreSQL's limit
// would be cut silently by the server, so two long slugs could land on one
// database; such a name keeps its head and ends in a hash of the whole.
Names TenantNames(std::string_view slug);

// The tenant role's password: the first 32 hex digits of an HMAC of the
// tenant ID under the secret.
std::string RolePassword(std::string_view secret, std::string_view tenant_id);

// The tenant's access signing key: 64 hex digits of an HMAC under the secret
// over a fixed label and the tenant ID. Tenants' service tokens are signed
// with it, so the label never changes.
std::string SigningKey(std::string_view secret, std::string_view tenant_id);

}  // namespace steerd::tenantdb
