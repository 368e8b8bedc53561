#pragma once

// The statements of the openai rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "db/openai.h"
#include "db/query_handle.h"

namespace steerd::db {

class OpenAIQueries {
 public:
  explicit OpenAIQueries(QueryHandle handle) : h_(std::move(handle)) {}

  // ApiKey is handed over and returned plain; at rest it is sealed.
  Status DeleteOpenAICredential(const Context& ctx, const std::string& tenant_id);
  Result<TenantOpenaiCredential> GetOpenAICredential(const Context& ctx,
                                                     const std::string& tenant_id);
  // The credentials the tenants have, in no order; one key that does not
  // open fails the whole list.
  Result<std::vector<TenantOpenaiCredential>> ListOpenAICredentialsByTenants(
      const Context& ctx, const std::vector<std::string>& tenant_ids);
  Result<TenantOpenaiCredential> UpsertOpenAICredential(const Context& ctx,
                                                        const UpsertOpenAICredentialParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
