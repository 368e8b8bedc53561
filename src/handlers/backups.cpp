// The backups of one tenant (those whose snapshots the repository still
// holds), an operator's manual backup, the fleet-wide backup overview, and a
// tenant's restore drills: their list and an on-demand drill, answered
// "unavailable" when this control plane has no drill runner, and refused
// for a tenant that does not run.

#include "handlers/answers.h"
#include "handlers/backup_refusals.h"
#include "handlers/mappers.h"
#include "handlers/server.h"
#include "handlers/validate.h"

namespace steerd::handlers {

Result<api::ListTenantBackupsResponseObject> Server::ListTenantBackups(
    const api::RequestContext& ctx, api::ListTenantBackupsRequestObject request) {
  using Resp = api::ListTenantBackupsResponseObject;
  const Page page = Paginate(request.params.limit, request.params.offset);
  auto rows =
      BackupRecords().ListByTenant(ctx.Ctx(), IdText(request.tenant_id), page.limit, page.offset);
  if (!rows) return Resp(Internal(rows.error()));
  api::ListTenantBackups200JSONResponse out;
  out.items = MapAll(*rows, MapBackup);
  return Resp(std::move(out));
}

Result<api::StartTenantBackupResponseObject> Server::StartTenantBackup(
    const api::RequestContext& ctx, api::StartTenantBackupRequestObject request) {
  using Resp = api::StartTenantBackupResponseObject;
  if (!hooks_.Backups) return Resp(BackupsUnconfigured());
  const std::string tenant_id = IdText(request.tenant_id);
  auto row = hooks_.Backups->StartManual(ctx.Ctx(), tenant_id);
  if (!row) return Resp(BackupRefusal(row.error()));
  return Audited<Resp>(ctx, Audit(), "backup.create", "tenant", tenant_id, MapBackup(*row));
}

Result<api::GetBackupOverviewResponseObject> Server::GetBackupOverview(
    const api::RequestContext& ctx, api::GetBackupOverviewRequestObject) {
  using Resp = api::GetBackupOverviewResponseObject;
  auto rows = BackupRecords().Overview(ctx.Ctx());
  if (!rows) return Resp(Internal(rows.error()));
  api::GetBackupOverview200JSONResponse out;
  out.items = MapAll(*rows, MapBackupOverviewItem);
  // Without a drill runner: drills disabled, no hour, no scratch node.
  out.drills_enabled = false;
  if (hooks_.Drills) {
    const backup::drill::Availability a = hooks_.Drills->Available(ctx.Ctx());
    out.drills_enabled = a.enabled;
    out.drill_hour = a.drill_hour;
    if (!a.node.empty()) out.scratch_node = a.node;
  }
  return Resp(std::move(out));
}

Result<api::ListTenantRestoreDrillsResponseObject> Server::ListTenantRestoreDrills(
    const api::RequestContext& ctx, api::ListTenantRestoreDrillsRequestObject request) {
  using Resp = api::ListTenantRestoreDrillsResponseObject;
  const Page page = Paginate(request.params.limit, request.params.offset);
  auto rows =
      BackupRecords().DrillsByTenant(ctx.Ctx(), IdText(request.tenant_id), page.limit, page.offset);
  if (!rows) return Resp(Internal(rows.error()));
  api::ListTenantRestoreDrills200JSONResponse out;
  out.items = MapAll(*rows, MapRestoreDrill);
  return Resp(std::move(out));
}

Result<api::StartTenantRestoreDrillResponseObject> Server::StartTenantRestoreDrill(
    const api::RequestContext& ctx, api::StartTenantRestoreDrillRequestObject request) {
  using Resp = api::StartTenantRestoreDrillResponseObject;
  api::StartTenantRestoreDrill202JSONResponse out;
  if (!hooks_.Drills) {
    out.status = "unavailable";
    out.detail = "restore drills are not configured";
    return Resp(std::move(out));
  }
  const std::string tenant_id = IdText(request.tenant_id);
  auto ack = hooks_.Drills->Start(ctx.Ctx(), tenant_id);
  if (!ack) {
    if (ack.error().IsSentinel(backup::drill::ErrTenantNotLive())) {
      return Resp(TenantNotRunningRefusal(ack.error()));
    }
    return Resp(Internal(ack.error()));
  }
  out.status = ack->status;
  if (!ack->backup_id.empty()) out.backup_id = UuidOf(ack->backup_id);
  if (!ack->detail.empty()) out.detail = ack->detail;
  // Only a drill that was queued changed anything worth an audit row.
  if (ack->status != "queued") return Resp(std::move(out));
  return Audited<Resp>(ctx, Audit(), "restore_drill.start", "tenant", tenant_id, std::move(out));
}

}  // namespace steerd::handlers
