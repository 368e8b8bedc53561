#pragma once

// The statements of the audit rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/audit.h"
#include "db/models.h"
#include "db/query_handle.h"

namespace steerd::db {

class AuditQueries {
 public:
  explicit AuditQueries(QueryHandle handle) : h_(std::move(handle)) {}

  Result<AuditLog> CreateAuditLog(const Context& ctx, const CreateAuditLogParams& arg);
  Result<std::vector<AuditLog>> ListAuditLog(const Context& ctx, const ListAuditLogParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
