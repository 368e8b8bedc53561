#pragma once

// Row and parameter records of the statements on tenant_deployment; parameter
// fields in placeholder order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.h"

namespace steerd::db {

// The actual state of a deployment whose workloads a pass stops because its
// tenant is not to run (suspended or archived), recorded before the first
// unit stops: its routes stay off the edge, and whatever of it still runs is
// stopped, until a pass has started it again. The statements name it in
// their text.
inline constexpr std::string_view kDeploymentStopped = "stopped";

// One row of tenant_deployment: the image and state a tenant's workload should
// have and the outcome of the last pass.
struct TenantDeployment {
  std::string ID;
  std::string TenantID;
  std::string DesiredImage;
  std::optional<std::string> ActualImage;
  std::string ReleaseChannel;
  std::string RolloutRing;
  std::string DesiredState;
  std::string ActualState;
  std::optional<std::string> LastError;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<std::string> ImagePin;

  bool operator==(const TenantDeployment&) const = default;
};

struct CreateDeploymentParams {
  std::string ID;
  std::string TenantID;
  std::string DesiredImage;
  std::optional<std::string> ActualImage;
  std::string ReleaseChannel;
  std::string RolloutRing;
  std::string DesiredState;
  std::string ActualState;
  std::optional<std::string> LastError;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

struct SetDeploymentImagePinParams {
  std::string TenantID;
  std::optional<std::string> ImagePin;
  int64_t UpdatedAt = 0;
};

struct UpdateDeploymentActualParams {
  std::string TenantID;
  std::optional<std::string> ActualImage;
  std::string ActualState;
  std::optional<std::string> LastError;
  int64_t UpdatedAt = 0;
};

struct UpdateDeploymentDesiredParams {
  std::string TenantID;
  std::string DesiredImage;
  std::string ReleaseChannel;
  std::string RolloutRing;
  std::string DesiredState;
  int64_t UpdatedAt = 0;
};

struct SetDeploymentStoppedParams {
  std::string TenantID;
  int64_t UpdatedAt = 0;
  std::optional<std::string> LastError;  // what says the stop is not confirmed yet
};

struct SetStoppedDeploymentErrorParams {
  std::string TenantID;
  std::optional<std::string> LastError;  // absent: the stop is confirmed
  int64_t UpdatedAt = 0;
};

struct ListStandbyDeploymentsParams {
  int32_t Limit = 0;
  std::string After;  // the slug the list goes on after; empty: from the first
};

// A tenant whose workloads a pass stops or starts again by its state, with
// its deployment.
struct ListStandbyDeploymentsRow {
  Tenant tenant;
  TenantDeployment deployment;

  bool operator==(const ListStandbyDeploymentsRow&) const = default;
};

// Per tenant, the image it is to run.
struct UpdateDeploymentDesiredImagesParams {
  std::vector<std::string> TenantIDs;
  std::vector<std::string> DesiredImages;
  int64_t UpdatedAt = 0;
};

}  // namespace steerd::db
