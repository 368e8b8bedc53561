/*
 * Declares the create, read and update calls for a tenant's mail row, each returning the full row
 * or an error.
 */
#pragma once

// The statements of the mail rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/mail.h"
#include "db/models.h"
#include "db/query_handle.h"

namespace steerd::db {

class MailQueries {
 public:
  explicit MailQueries(QueryHandle handle) : h_(std::move(handle)) {}

  Result<TenantMail> CreateTenantMail(const Context& ctx, const CreateTenantMailParams& arg);
  // Looks up by the tenant's ID, not by the mail row's own ID; UpdateTenantMail uses the same key.
  Result<TenantMail> GetTenantMailByTenant(const Context& ctx, const std::string& tenant_id);
  Result<TenantMail> UpdateTenantMail(const Context& ctx, const UpdateTenantMailParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
