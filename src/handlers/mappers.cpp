/*
 * Copies database rows field by field into the records the API answers with, without querying
 * anything or keeping state. Small helpers at the top do the recurring conversions of times and
 * ids, and the larger mappers build on the smaller ones: the backup overview embeds a mapped
 * backup and drill. Absence comes in three forms in the rows, as a null, an empty text or a 0, and
 * the test has to fit the column, or a missing value turns into a real-looking one.
 */
#include "handlers/mappers.h"

#include "core/tenant_kind.h"

namespace steerd::handlers {

// A 0 is converted like any other number; where 0 stands for "nothing", the caller has to test for
// it first, as MapBackupOverviewItem does.
api::Instant InstantOf(int64_t millis) { return api::InstantFromMillis(millis); }

// Only a null column gives null; a stored 0 still becomes an instant.
api::OptInstant InstantPtr(const std::optional<int64_t>& millis) {
  if (!millis) return std::nullopt;
  return InstantOf(*millis);
}

api::Uuid UuidOf(const std::string& id) { return api::UuidOrZero(id); }

// A null id ends up as the all-zero id, not as null. Where the answer should leave the id out,
// test before calling, as MapNode does for the jump node.
api::Uuid UuidOf(const std::optional<std::string>& id) { return UuidOf(id.value_or("")); }

api::Tenant MapTenant(const db::Tenant& row) {
  api::Tenant t;
  t.id = UuidOf(row.ID);
  t.slug = row.Slug;
  t.display_name = row.DisplayName;
  t.state = row.State;
  t.hosting_kind = row.HostingKind;
  t.kind = row.Kind;
  // Derived from the kind on each call, so the flag and the kind in one answer cannot disagree.
  t.preview = ParseTenantKind(row.Kind) == TenantKind::kPreview;
  t.branch = row.Branch;
  t.tunnel_ip = row.TunnelIp;
  t.wg_public_key = row.WgPublicKey;
  t.reported_version = row.ReportedVersion;
  t.reported_at = InstantPtr(row.ReportedAt);
  // The preview columns are answered under retirement names, here and in MapPreview; a change to
  // one mapper belongs in the other too.
  t.retirement_absent_since = InstantPtr(row.PreviewAbsentSince);
  t.retirement_derouted_at = InstantPtr(row.PreviewDeroutedAt);
  t.created_at = InstantOf(row.CreatedAt);
  t.updated_at = InstantOf(row.UpdatedAt);
  return t;
}

api::Route MapRoute(const db::TenantRoute& row) {
  api::Route r;
  r.id = UuidOf(row.ID);
  r.tenant_id = UuidOf(row.TenantID);
  r.host = row.Host;
  r.upstream_kind = row.UpstreamKind;
  r.upstream_target = row.UpstreamTarget;
  r.status = row.Status;
  r.created_at = InstantOf(row.CreatedAt);
  r.updated_at = InstantOf(row.UpdatedAt);
  return r;
}

api::Deployment MapDeployment(const db::TenantDeployment& row) {
  api::Deployment d;
  d.id = UuidOf(row.ID);
  d.tenant_id = UuidOf(row.TenantID);
  d.desired_image = row.DesiredImage;
  d.actual_image = row.ActualImage;
  d.release_channel = row.ReleaseChannel;
  d.rollout_ring = row.RolloutRing;
  d.desired_state = row.DesiredState;
  d.actual_state = row.ActualState;
  d.last_error = row.LastError;
  d.image_pin = row.ImagePin;
  d.created_at = InstantOf(row.CreatedAt);
  d.updated_at = InstantOf(row.UpdatedAt);
  return d;
}

api::Mail MapMail(const db::TenantMail& row) {
  api::Mail m;
  m.id = UuidOf(row.ID);
  m.tenant_id = UuidOf(row.TenantID);
  m.address = row.Address;
  m.forward_to = row.ForwardTo;
  // The column holds a number; anything but 0 counts as enabled.
  m.ingest_enabled = row.IngestEnabled != 0;
  m.status = row.Status;
  m.created_at = InstantOf(row.CreatedAt);
  m.updated_at = InstantOf(row.UpdatedAt);
  return m;
}

api::Release MapRelease(const db::Release& row) {
  api::Release r;
  r.id = UuidOf(row.ID);
  r.image_ref = row.ImageRef;
  r.channel = row.Channel;
  r.state = row.State;
  r.created_at = InstantOf(row.CreatedAt);
  r.promoted_at = InstantPtr(row.PromotedAt);
  r.halt_reason = row.HaltReason;
  return r;
}

// Joins two rows into one record: identity, state and times come from the tenant, images and the
// last error from its deployment.
api::Preview MapPreview(const tenant::PreviewView& view) {
  const db::Tenant& t = view.Tenant;
  const db::TenantDeployment& d = view.Deployment;
  api::Preview p;
  p.id = UuidOf(t.ID);
  // A null branch becomes empty text here, while MapTenant passes the null on.
  p.branch = t.Branch.value_or("");
  p.slug = t.Slug;
  p.host = view.Host;
  p.image = d.DesiredImage;
  p.actual_image = d.ActualImage;
  if (!view.Container.empty()) p.container = view.Container;
  p.last_error = d.LastError;
  p.state = t.State;
  // Without a recorded push the creation time is used, so a preview created at 1000 and not pushed
  // since shows 1000.
  p.last_push_at = InstantOf(t.LastPushAt.value_or(t.CreatedAt));
  p.retirement_absent_since = InstantPtr(t.PreviewAbsentSince);
  p.retirement_derouted_at = InstantPtr(t.PreviewDeroutedAt);
  p.created_at = InstantOf(t.CreatedAt);
  p.updated_at = InstantOf(t.UpdatedAt);
  return p;
}

api::Backup MapBackup(const db::Backup& row) {
  api::Backup b;
  b.id = UuidOf(row.ID);
  b.tenant_id = UuidOf(row.TenantID);
  b.snapshot_ref = row.SnapshotRef;
  b.kind = row.Kind;
  b.status = row.Status;
  b.started_at = InstantOf(row.StartedAt);
  b.created_at = InstantOf(row.CreatedAt);
  b.finished_at = InstantPtr(row.FinishedAt);
  b.restore_tested_at = InstantPtr(row.RestoreTestedAt);
  b.size_bytes = row.SizeBytes;
  return b;
}

api::RestoreDrill MapRestoreDrill(const db::ListRestoreDrillsByTenantRow& row) {
  api::RestoreDrill d;
  d.id = UuidOf(row.ID);
  d.tenant_id = UuidOf(row.TenantID);
  d.backup_id = UuidOf(row.BackupID);
  d.status = row.Status;
  d.kind = row.Kind;
  d.started_at = InstantOf(row.StartedAt);
  d.finished_at = InstantPtr(row.FinishedAt);
  // The node name arrives as empty text when there is none, which is answered as null.
  if (!row.NodeName.empty()) d.node = row.NodeName;
  d.error = row.Error;
  d.endpoints_total = row.EndpointsTotal;
  d.endpoints_equal = row.EndpointsEqual;
  d.endpoints_discounted = row.EndpointsDiscounted;
  return d;
}

api::BackupOverviewItem MapBackupOverviewItem(const db::BackupOverviewRow& row) {
  // The overview's figures are 0 where there is nothing to show.
  const auto non_zero = [](int64_t millis) -> api::OptInstant {
    if (millis == 0) return std::nullopt;
    return InstantOf(millis);
  };
  api::BackupOverviewItem out;
  out.tenant_id = UuidOf(row.TenantID);
  out.slug = row.Slug;
  out.display_name = row.DisplayName;
  out.policy = row.BackupPolicy;
  out.deployment_stopped = row.DeploymentStopped;
  out.last_ok_at = non_zero(row.LastOkAt);
  // Copied without a test: where there is no successful backup, the size reads 0 while last_ok_at
  // is null.
  out.last_ok_size_bytes = row.LastOkSizeBytes;
  out.restore_tested_at = non_zero(row.RestoreTestedAt);
  // The row holds a backup and a drill record even when the tenant has none, and an empty ID marks
  // that. Without the tests the answer would show a made-up backup or drill with an all-zero id.
  if (!row.LastBackup.ID.empty()) out.last_backup = MapBackup(row.LastBackup);
  if (!row.LastDrill.ID.empty()) out.last_drill = MapRestoreDrill(row.LastDrill);
  return out;
}

}  // namespace steerd::handlers
