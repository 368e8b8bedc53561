#pragma once

// The statements of the storage rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "db/query_handle.h"
#include "db/storage.h"

namespace steerd::db {

class StorageQueries {
 public:
  explicit StorageQueries(QueryHandle handle) : h_(std::move(handle)) {}

  // AppDsn is handed over and returned plain; at rest it is sealed.
  Result<TenantStorage> CreateStorage(const Context& ctx, const CreateStorageParams& arg);
  Result<TenantStorage> GetStorageByTenant(const Context& ctx, const std::string& tenant_id);
  // Moves the last backup's instant forward; an earlier one (or none)
  // changes nothing.
  Status UpdateStorageLastBackup(const Context& ctx, const UpdateStorageLastBackupParams& arg);
  Status UpdateStorageSchema(const Context& ctx, const UpdateStorageSchemaParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
