#pragma once

// Records of the audit statements: the audit entry row and the parameter
// records (fields in placeholder order).

#include <cstdint>
#include <optional>
#include <string>

namespace steerd::db {

// One row of audit_log.
struct AuditLog {
  std::string ID;
  std::string Actor;
  std::string Action;
  std::string TargetType;
  std::string TargetID;
  std::optional<std::string> Payload;
  int64_t CreatedAt = 0;

  bool operator==(const AuditLog&) const = default;
};

// The written row holds every column, so it is the row itself.
using CreateAuditLogParams = AuditLog;

// An absent filter admits every entry; the offset comes before the limit.
struct ListAuditLogParams {
  std::optional<std::string> TargetType;
  std::optional<std::string> TargetID;
  int32_t Offset = 0;
  int32_t Limit = 0;
};

}  // namespace steerd::db
