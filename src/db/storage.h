#pragma once

// Row and parameter records of the statements on tenant_storage; parameter
// fields in placeholder order.

#include <cstdint>
#include <optional>
#include <string>

namespace steerd::db {

// One row of tenant_storage. AppDsn is the plain connection string: the
// statements seal it on the way in and open it on the way out.
struct TenantStorage {
  std::string ID;
  std::string TenantID;
  std::string Cluster;
  std::string DbName;
  std::string AppDsn;
  std::string BlobRef;
  std::string BackupPolicy;
  int64_t SchemaVersion = 0;
  std::string SchemaStatus;
  std::optional<int64_t> LastBackupAt;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool operator==(const TenantStorage&) const = default;
};

// The written row holds every column, so it is the row itself.
using CreateStorageParams = TenantStorage;

struct UpdateStorageLastBackupParams {
  std::string TenantID;
  std::optional<int64_t> LastBackupAt;
  int64_t UpdatedAt = 0;
};

struct UpdateStorageSchemaParams {
  std::string TenantID;
  int64_t SchemaVersion = 0;
  std::string SchemaStatus;
  int64_t UpdatedAt = 0;
};

}  // namespace steerd::db
