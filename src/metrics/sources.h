#pragma once

// What the metrics read at a scrape, behind small interfaces: the control
// database's metrics reads and the workload runner's unit listing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace steerd::metrics {

struct TenantStateRow {
  std::string Slug;
  std::string Kind;
  std::string State;
  std::string DeploymentState;      // "none" without a deployment
  int64_t DeploymentUpdatedAt = 0;  // Unix ms; 0 without a deployment
};

struct WorkloadRevisionRow {
  std::string Name;
  std::string Kind;
  std::string State;
  int64_t Revisions = 0;
  int64_t OldestCreatedAt = 0;  // Unix ms
};

struct ServiceWorkloadRow {
  std::string WorkloadKey;  // without its "service:" prefix
  std::string ObservedState;
  int64_t LastCheckedAt = 0;  // Unix ms; 0 when never checked
};

struct OpenAICredentialRow {
  std::string Slug;
  bool HasCredential = false;
};

struct TenantBackupRow {
  std::string Slug;
  int64_t LastOkAt = 0;  // Unix ms; 0 when none
  std::string LatestStatus;
  int64_t LastRestoreTestedAt = 0;  // Unix ms; 0 when never
};

struct RestoreDrillRow {
  int64_t LastOkAt = 0;  // Unix ms; 0 when none
  std::string LatestStatus;
  int64_t EndpointsTotal = 0;
  int64_t EndpointsEqual = 0;
  int64_t EndpointsDiscounted = 0;
};

// One tenant unit on the control host, as the workload runner reports it.
struct ContainerStatus {
  std::string Slug;
  std::string Kind;
  std::string State;
  int64_t Restarts = 0;
};

class FleetSource {
 public:
  virtual ~FleetSource() = default;
  virtual Result<std::vector<TenantStateRow>> MetricsTenantStates(const Context& ctx) = 0;
  virtual Result<std::vector<WorkloadRevisionRow>> MetricsWorkloadRevisions(const Context& ctx) = 0;
  virtual Result<std::vector<ServiceWorkloadRow>> MetricsServiceWorkloads(const Context& ctx) = 0;
};

class OpenAICredentialSource {
 public:
  virtual ~OpenAICredentialSource() = default;
  virtual Result<std::vector<OpenAICredentialRow>> MetricsTenantOpenAICredentials(
      const Context& ctx) = 0;
};

class BackupSource {
 public:
  virtual ~BackupSource() = default;
  virtual Result<std::vector<TenantBackupRow>> MetricsTenantBackups(const Context& ctx) = 0;
};

class DrillSource {
 public:
  virtual ~DrillSource() = default;
  virtual Result<RestoreDrillRow> MetricsRestoreDrill(const Context& ctx) = 0;
};

class ContainerSource {
 public:
  virtual ~ContainerSource() = default;
  virtual Result<std::vector<ContainerStatus>> ManagedContainers(const Context& ctx) = 0;
};

// The outcome of one route probe: the route's host, the status code (0 when
// the edge gave no answer) and the transport error, if any.
struct ProbeResult {
  std::string Host;
  int StatusCode = 0;
  std::optional<Error> Err;
};

// Receives the results of every probe cycle of the route prober.
class ProbeObserver {
 public:
  virtual ~ProbeObserver() = default;
  virtual void ObserveRouteProbes(const std::vector<ProbeResult>& results) = 0;
};

// Receives one observation per reconcile pass: its wall time and result.
class StepObserver {
 public:
  virtual ~StepObserver() = default;
  virtual void ObserveStep(std::chrono::nanoseconds elapsed, const Status& result) = 0;
};

}  // namespace steerd::metrics
