#pragma once

// Row and parameter records of the statements on the side services'
// workloads and their edge routes; parameter fields in placeholder order.

#include <cstdint>
#include <optional>
#include <string>

#include "db/workload.h"

namespace steerd::db {

// One row of service_route.
struct ServiceRoute {
  std::string ID;
  std::string WorkloadID;
  std::string Host;
  std::string Target;
  std::string ProxyPolicy;
  std::string Status;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool operator==(const ServiceRoute&) const = default;
};

struct EnsureServiceWorkloadParams {
  std::string ID;
  std::string WorkloadKey;
  std::string DesiredImage;
  std::optional<std::string> DesiredDigest;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

struct UpdateServiceWorkloadStatusParams {
  std::string ID;
  std::string ObservedState;
  std::optional<std::string> LastError;
  std::optional<int64_t> LastCheckedAt;
};

struct UpsertServiceRouteParams {
  std::string ID;
  std::string WorkloadID;
  std::string Host;
  std::string Target;
  std::string ProxyPolicy;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

}  // namespace steerd::db
