#pragma once

// The statements of the auth rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/auth.h"
#include "db/models.h"
#include "db/query_handle.h"

namespace steerd::db {

class AuthQueries {
 public:
  explicit AuthQueries(QueryHandle handle) : h_(std::move(handle)) {}

  Result<CreateTenantAuthRow> CreateTenantAuth(const Context& ctx,
                                               const CreateTenantAuthParams& arg);
  Result<GetTenantAuthRow> GetTenantAuth(const Context& ctx, const std::string& tenant_id);
  // The sign-in rows of many tenants; a tenant without one is missing.
  Result<std::vector<GetTenantAuthRow>> ListTenantAuthByTenants(
      const Context& ctx, const std::vector<std::string>& tenant_ids);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
