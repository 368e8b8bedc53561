/*
 * Plain value records, each holding the arguments of the TenantQueries method it is named after. A
 * caller fills one and passes it by const reference. A std::optional field can tell an absent
 * value from an empty or zero one, while a plain integer left unset holds 0.
 */
#pragma once

// Parameter records of the statements on tenant; fields in placeholder order.

#include <cstdint>
#include <optional>
#include <string>

namespace steerd::db {

struct ClearTenantReseedParams {
  std::string ID;
  int64_t UpdatedAt = 0;
};

struct CreateTenantParams {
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
  std::optional<std::string> PublicHost;
  std::optional<std::string> TunnelIp;
};

struct ListArchivedEphemeralTenantsParams {
  int32_t Limit = 0;
  std::string After;  // the slug the list goes on after; empty: from the first
};

// Offset stands before Limit and both are int32_t, so order matters in a braced initializer:
// {state, 50, 0} means skip 50 rows and return at most 0.
struct ListTenantsParams {
  std::optional<std::string> State;
  int32_t Offset = 0;
  int32_t Limit = 0;
};

struct MarkPreviewDeroutedParams {
  std::string ID;
  std::optional<int64_t> PreviewDeroutedAt;
};

// State is the state to move to and State_2 the one the tenant must still be in. Both are strings,
// so swapping them compiles.
struct MoveTenantStateParams {
  std::string ID;
  std::string State;
  int64_t UpdatedAt = 0;
  std::string State_2;
};

struct RequestTenantReseedParams {
  std::string ID;
  std::string State;
  std::optional<int64_t> ReseedRequestedAt;
  std::string State_2;
};

struct ResetPreviewRetirementObservationParams {
  std::string ID;
  int64_t UpdatedAt = 0;
};

struct SetTenantPushParams {
  std::string ID;
  std::string State;
  std::optional<int64_t> LastPushAt;
  int64_t UpdatedAt = 0;
  std::string State_2;
};

struct SetTenantReportedVersionParams {
  std::string ID;
  std::optional<std::string> ReportedVersion;
  std::optional<int64_t> ReportedAt;
};

struct SetTenantWgPublicKeyParams {
  std::string ID;
  std::optional<std::string> WgPublicKey;
  int64_t UpdatedAt = 0;
};

struct StartPreviewRetirementObservationParams {
  std::string ID;
  int64_t UpdatedAt = 0;
};

struct UpdateTenantParams {
  std::string ID;
  std::string DisplayName;
  std::string HostingKind;
  int64_t UpdatedAt = 0;
  std::optional<std::string> TunnelIp;
};

}  // namespace steerd::db
