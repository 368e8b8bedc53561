#pragma once

// Row records of the control tables: one field per column, in the table's
// column order. TEXT and UUID columns are strings (UUIDs in canonical text),
// BIGINT columns signed 64-bit integers (instants in Unix milliseconds, flags
// 0 or 1), and a nullable column is an optional.

#include <cstdint>
#include <optional>
#include <string>

namespace steerd::db {

// One row of tenant.
struct Tenant {
  std::string ID;
  std::string Slug;
  std::string DisplayName;
  std::string State;
  std::string HostingKind;
  std::string Kind;
  std::optional<std::string> Branch;
  int64_t SeedOnBoot = 0;
  int64_t Ephemeral = 0;
  std::optional<int64_t> LastPushAt;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<int64_t> PreviewAbsentSince;
  std::optional<int64_t> PreviewDeroutedAt;
  std::optional<int64_t> ReseedRequestedAt;
  std::optional<std::string> PublicHost;
  std::optional<std::string> TunnelIp;
  std::optional<std::string> WgPublicKey;
  std::optional<std::string> ReportedVersion;
  std::optional<int64_t> ReportedAt;

  bool operator==(const Tenant&) const = default;
};

}  // namespace steerd::db
