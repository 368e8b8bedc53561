/*
 * Brings the gateway's database, running unit, revision record and route into line in Reconcile,
 * then switches the recorded active revision in Commit. The two share pending_: Reconcile stores
 * the workload and the observed unit there when that unit is not yet settled as the active one,
 * and Commit does nothing when it is empty. Once the workload row exists, a failure to provision
 * or deploy is also recorded on it as "degraded".
 */
#include "runtime/mcp/manager.h"

#include "conf/ini_text.h"
#include "core/id.h"
#include "core/text.h"
#include "core/utf8.h"

namespace steerd::runtime::mcp {
namespace {

constexpr std::string_view kProxyPolicy = "service_sse";

// A null error or an empty message gives no text at all, and other messages pass through ValidUtf8
// before they reach a row.
std::optional<std::string> FailureText(const Error* failure) {
  if (failure == nullptr || failure->Message().empty()) return std::nullopt;
  return ValidUtf8(failure->Message());
}

}  // namespace

Result<std::string> MCPGatewayINI(const MCPConfig& config) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"gateway.issuer", config.Issuer},
      {"gateway.tenant_url_template", config.TenantURLTemplate},
  };
  if (!config.TenantAliases.empty()) {
    pairs.emplace_back("gateway.tenant_aliases", config.TenantAliases);
  }
  return conf::RenderINI(pairs);
}

MCPManager::MCPManager(db::Queries q, std::shared_ptr<MCPRuntimeManager> runner,
                       std::shared_ptr<MCPDatabaseManager> database, MCPConfig config)
    : q_(std::move(q)),
      runner_(std::move(runner)),
      database_(std::move(database)),
      config_(std::move(config)) {}

// Reconcile calls this twice in a pass: first without a digest, to have a row that failures can be
// recorded on, then with the digest of the unit that runs. A new ID is offered each time, so
// callers must use the ID of the returned row.
Result<db::ManagedWorkload> MCPManager::EnsureWorkload(const Context& ctx, int64_t now,
                                                       std::optional<std::string> digest) {
  return q_.services.EnsureServiceWorkload(
      ctx, {NewID(), std::string(kMCPWorkloadKey), config_.Image, std::move(digest), now, now});
}

// The row is identified by the observation's revision ID, which must not be empty. ReadyAt is set
// only when there is no failure.
Status MCPManager::UpsertRevision(const Context& ctx, const db::ManagedWorkload& workload,
                                  const reconcile::RuntimeObservation& obs, std::string_view state,
                                  const Error* failure, int64_t now) {
  db::UpsertWorkloadRevisionParams p;
  p.ID = obs.RevisionID;
  p.WorkloadID = workload.ID;
  p.ImageRef = config_.Image;
  p.ImageDigest = obs.ImageDigest;
  p.ContainerName = obs.ContainerName;
  p.ContainerID = obs.ContainerID;
  p.Endpoint = obs.Endpoint;
  p.State = std::string(state);
  p.LastError = FailureText(failure);
  p.CreatedAt = now;
  if (failure == nullptr) p.ReadyAt = now;
  p.UpdatedAt = now;
  auto row = q_.workloads.UpsertWorkloadRevision(ctx, p);
  if (!row) return Fail(row.error());
  return {};
}

Status MCPManager::RecordStatus(const Context& ctx, const std::string& workload_id,
                                std::string_view state, const Error* failure) {
  return q_.services.UpdateServiceWorkloadStatus(
      ctx, {workload_id, std::string(state), FailureText(failure), NowMillis()});
}

Status MCPManager::Reconcile(const Context& ctx) {
  if (!runner_ || !database_) return Fail("mcp manager is not configured");
  const int64_t now = NowMillis();
  // Only a missing row counts as a first run. Any other read error ends the pass here, because the
  // reset drops the database and a failed read does not prove that nobody uses it.
  if (auto existing = q_.services.GetServiceWorkloadByKey(ctx, std::string(kMCPWorkloadKey));
      !existing) {
    if (!existing.error().Is(ErrorKind::kNoRows)) return Fail(existing.error());
    // A first run on this control database: whatever an earlier
    // installation left in the gateway's database belongs to no one.
    if (auto reset = database_->ResetMCPDatabase(ctx); !reset) {
      return Wrap(reset.error(), "reset legacy MCP database");
    }
  }
  // The row is written after the reset, so a failed reset leaves no row and the next pass tries
  // the reset again.
  auto workload = EnsureWorkload(ctx, now, std::nullopt);
  if (!workload) return Fail(workload.error());

  auto url = database_->EnsureMCPDatabase(ctx, config_.DatabasePassword);
  if (!url) {
    (void)RecordStatus(ctx, workload->ID, "degraded", &url.error());
    return Wrap(url.error(), "provision MCP database");
  }
  auto ini = MCPGatewayINI(config_);
  if (!ini) {
    (void)RecordStatus(ctx, workload->ID, "degraded", &ini.error());
    return Wrap(ini.error(), "deploy MCP generation");
  }
  ServiceSpec spec;
  spec.Key = std::string(kMCPServiceKey);
  spec.Image = config_.Image;
  spec.Kind = "service";
  spec.Port = kMCPPort;
  // The port here is a placeholder: ServiceArgs puts the address chosen at launch in place of
  // ":9091" and appends the metrics flag, which is not in this list.
  spec.Args = {"--addr", ":" + std::to_string(kMCPPort)};
  // The environment is part of the service fingerprint, so a changed database URL or encryption
  // key leads to a new generation.
  spec.Env = {"VYR_MCP_DB=" + *url, "VYR_MCP_ENCRYPTION_KEY=" + config_.EncryptionKey};
  spec.ListenFlag = "--addr";
  spec.MetricsFlag = "--metrics-addr";
  spec.Config = std::move(*ini);

  auto ensured = runner_->EnsureService(ctx, spec);
  const auto& obs = ensured.Observation;
  if (!ensured.Outcome) {
    const Error& failure = ensured.Outcome.error();
    // An empty revision ID means that the call failed before anything was launched, so there is no
    // revision to mark as failed.
    if (!obs.RevisionID.empty()) {
      (void)UpsertRevision(ctx, *workload, obs, "failed", &failure, now);
    }
    (void)RecordStatus(ctx, workload->ID, "degraded", &failure);
    return Wrap(failure, "deploy MCP generation");
  }

  std::optional<std::string> digest;
  if (!obs.ImageDigest.empty()) digest = obs.ImageDigest;
  workload = EnsureWorkload(ctx, now, std::move(digest));
  if (!workload) return Fail(workload.error());
  // With r1 recorded as active and r1 observed, the status becomes "healthy" at once. With r2
  // observed it stays "provisioning" until Commit. A reused unit can also be inactive here, when
  // an earlier pass started it but its commit did not finish.
  const bool not_active =
      !workload->ActiveRevisionID || *workload->ActiveRevisionID != obs.RevisionID;
  const bool pending = ensured.Started || not_active;
  if (pending) {
    if (auto st = UpsertRevision(ctx, *workload, obs, "ready", nullptr, now); !st) return st;
  }
  if (auto st = RecordStatus(ctx, workload->ID, not_active ? "provisioning" : "healthy", nullptr);
      !st) {
    return st;
  }
  auto route = q_.services.UpsertServiceRoute(
      ctx,
      {NewID(), workload->ID, config_.Host, obs.Endpoint, std::string(kProxyPolicy), now, now});
  if (!route) return Fail(route.error());
  // Stored last, so a pass that fails to record the revision, status or route hands Commit nothing
  // new.
  if (pending) {
    std::lock_guard lock(mu_);
    pending_ = Pending{std::move(*workload), obs};
  }
  return {};
}

Status MCPManager::Commit(const Context& ctx) {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(mu_);
    // Copied, not moved out: when a later step fails, pending_ is still set and the next Commit
    // runs all the steps again.
    taken = pending_;
  }
  if (!taken) return {};
  const int64_t now = NowMillis();
  const auto& revision = taken->runtime.RevisionID;
  const auto& workload_id = taken->workload.ID;
  if (auto st = q_.workloads.ActivateWorkloadRevision(ctx, {revision, now}); !st) return st;
  if (auto st = q_.workloads.SetWorkloadActiveRevision(ctx, {workload_id, revision, now}); !st)
    return st;
  if (auto st = q_.workloads.RetireOtherWorkloadRevisions(ctx, {workload_id, revision, now}); !st)
    return st;
  // Old units are stopped only after the new revision is recorded as active, so a database failure
  // above leaves them running.
  if (auto st = runner_->PruneService(ctx, std::string(kMCPServiceKey), taken->runtime.Endpoint);
      !st) {
    return st;
  }
  if (auto st = RecordStatus(ctx, workload_id, "healthy", nullptr); !st) return st;
  std::lock_guard lock(mu_);
  // The lock was free during the calls above, so a Reconcile may have stored a newer generation.
  // That one must stay for its own commit.
  if (pending_ && pending_->runtime == taken->runtime) pending_.reset();
  return {};
}

}  // namespace steerd::runtime::mcp
