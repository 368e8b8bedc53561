#pragma once

// Records of the statements on tenant_auth, a tenant's sign-in settings; the
// table has no row record of its own. Parameter fields in placeholder order.

#include <cstdint>
#include <optional>
#include <string>

namespace steerd::db {

// A sign-in row as its statements return it: providers and the first
// administrator's address stand ahead of the two instants.
struct TenantAuthColumns {
  std::string ID;
  std::string TenantID;
  std::string Mode;
  std::optional<std::string> Issuer;
  std::optional<std::string> Audience;
  std::optional<std::string> JwksUri;
  std::optional<std::string> ClientID;
  std::optional<std::string> Scopes;
  std::optional<std::string> Providers;
  std::optional<std::string> SignupAdminEmail;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool operator==(const TenantAuthColumns&) const = default;
};

// The written row holds every column, so it is the row itself.
using CreateTenantAuthParams = TenantAuthColumns;
struct CreateTenantAuthRow : TenantAuthColumns {};
struct GetTenantAuthRow : TenantAuthColumns {};

}  // namespace steerd::db
