// What a tenant instance manages of its own with its control token: its
// reported build, its backups and the backup instances booted from them.

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/id.h"
#include "core/tenant_kind.h"
#include "core/utf8.h"
#include "handlers/answers.h"
#include "handlers/archive_file.h"
#include "handlers/backup_refusals.h"
#include "handlers/mappers.h"
#include "handlers/server.h"
#include "token/controltoken.h"

namespace steerd::handlers {
namespace {

// Lets a tenant act on its own record, backups and backup instances, with the control token as its
// only proof of identity. Each handler starts with SelfTenant, which turns the token into a tenant
// row, and then passes that row's ID to the services, so the token and not the request decides
// whose data is touched. The handlers that create or change a backup or an instance finish in
// AuditedSelf, which records the action under a SelfActor before the answer leaves. Listings,
// version reports and archive downloads return without that step.
constexpr size_t kMaxAssertedActor = 200;

std::string Trimmed(std::string_view s) { return std::string(Trim(s, kAsciiSpace)); }

// The person a tenant says is acting: trimmed, without control characters
// (they would forge lines in the audit trail), and bounded.
std::string AssertedName(const api::OptText& header) {
  if (!header) return {};
  std::string clean;
  // Bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up, pass the
  // test; as signed values they would be negative and be dropped as control characters.
  for (unsigned char c : *header) {
    if (c < 0x20 || c == 0x7f) continue;
    clean.push_back(static_cast<char>(c));
  }
  // The inner trim keeps leading blanks from using up the bound, and the outer one removes a blank
  // that the cut may leave at the end.
  return Trimmed(ValidUtf8(Trimmed(clean), kMaxAssertedActor));
}

// Keeps what is proven apart from what is claimed: the tenant comes from a verified token, the
// employee from a header the tenant fills in. Both renderings label the claim as such and leave it
// out when it is empty.
struct SelfActor {
  std::string tenant;
  std::string employee;

  std::string AuditActor() const {
    // The slug acme with the name Ann gives "tenant:acme asserts:Ann"; without a name it is
    // "tenant:acme".
    return employee.empty() ? "tenant:" + tenant : "tenant:" + tenant + " asserts:" + employee;
  }
  nlohmann::ordered_json Json() const {
    nlohmann::ordered_json j = {{"tenant", tenant}, {"tenantVerifiedBy", "control-token"}};
    if (!employee.empty()) {
      j["employee"] = employee;
      j["employeeSource"] = "tenant-asserted";
    }
    return j;
  }
};

// Lists the audited fields by hand, so a field added to Instance stays out of the audit trail
// until it is added here. The access token travels separately, in Access, and is not passed in.
nlohmann::ordered_json InstancePayload(const backup::instances::Instance& i) {
  return {{"TenantID", i.TenantID}, {"BackupID", i.BackupID},   {"Purpose", i.Purpose},
          {"Slug", i.Slug},         {"Host", i.Host},           {"URL", i.URL},
          {"State", i.State},       {"ExpiresAt", i.ExpiresAt}, {"Error", i.Error}};
}

std::string SelfPayload(const SelfActor& actor, const backup::instances::Instance* instance) {
  nlohmann::ordered_json j = {{"actor", actor.Json()}};
  if (instance) j["instance"] = InstancePayload(*instance);
  // With its default error handler dump() throws on invalid UTF-8, which is one reason the
  // asserted name goes through ValidUtf8 before it gets here.
  return j.dump();
}

api::SelfBackup MapSelfBackup(const db::Backup& b) {
  api::SelfBackup out;
  // All three must hold: a backup with status ok but a blank snapshot reference, or without a
  // finish time, is shown as not bootable.
  out.bootable = b.Status == "ok" && !Trimmed(b.SnapshotRef).empty() && b.FinishedAt.has_value();
  if (b.Error && !b.Error->empty()) out.error = *b.Error;
  out.id = UuidOf(b.ID);
  out.kind = b.Kind;
  out.restore_tested = b.RestoreTestedAt.has_value();
  out.size_bytes = b.SizeBytes.value_or(0);
  out.status = b.Status;
  // A backup that has not finished shows its start time, so the field is filled for a running one
  // too.
  out.taken_at = InstantOf(b.FinishedAt.value_or(b.StartedAt));
  return out;
}

api::SnapshotInstance MapSnapshotInstance(const backup::instances::Instance& i) {
  api::SnapshotInstance out;
  out.backup_id = UuidOf(i.BackupID);
  if (!i.Error.empty()) out.error = i.Error;
  out.expires_at = InstantOf(i.ExpiresAt);
  out.host = i.Host;
  out.id = UuidOf(i.TenantID);
  out.purpose = i.Purpose;
  out.state = i.State;
  out.url = i.URL;
  return out;
}

// With an empty token the record comes back unchanged, with neither token nor expiry set, so a
// client never sees an expiry without its token.
api::SnapshotInstance WithAccess(const backup::instances::Access& a, api::SnapshotInstance rec) {
  if (!a.Token.empty()) {
    rec.token = a.Token;
    rec.token_expires_at = InstantOf(a.ExpiresAt);
  }
  return rec;
}

}  // namespace

// The caller's tenant row, or the answer to return unchanged. Every refusal
// is the same, so a caller learns nothing about which check failed.
std::expected<db::Tenant, api::ProblemResponse> Server::SelfTenant(const api::RequestContext& ctx,
                                                                   const std::string& token) {
  using Refused = std::unexpected<api::ProblemResponse>;
  // The snapshot service is required for every self-service call, the backup ones included. The
  // handlers rely on this check and use hooks_.Snapshots without testing it again, whereas
  // hooks_.Backups is not covered and is tested where it is needed.
  if (!hooks_.Snapshots || hooks_.ControlSecret.empty())
    return Refused(InvalidControlTokenRefusal());
  auto subject = token::control::Verify(hooks_.ControlSecret, token);
  if (!subject) return Refused(InvalidControlTokenRefusal());
  auto tenant = Tenants().Get(ctx.Ctx(), *subject);
  if (!tenant) {
    // Only a missing row counts as a bad token. Any other lookup failure is answered as an
    // internal error, so a database fault does not look like a rejected credential.
    if (tenant.error().Is(ErrorKind::kNotFound)) return Refused(InvalidControlTokenRefusal());
    return Refused(Internal(tenant.error()));
  }
  // A token that verifies is not enough: a row of any kind but these two gets the same refusal.
  if (ParseTenantKind(tenant->Kind) != TenantKind::kTenant &&
      ParseTenantKind(tenant->Kind) != TenantKind::kPreview) {
    return Refused(InvalidControlTokenRefusal());
  }
  return std::move(*tenant);
}

namespace {
// Called once the action has been done. If the audit write fails, the prepared answer is dropped
// for an internal error, but the action itself is not undone. A null instance leaves the instance
// part out of the payload.
template <typename Resp>
Result<Resp> AuditedSelf(const api::RequestContext& ctx, audit::AuditStore& store,
                         const SelfActor& actor, std::string_view action,
                         const std::string& target_id, const backup::instances::Instance* instance,
                         Resp answer) {
  if (auto st = audit::WriteAuditAs(ctx, store, actor.AuditActor(), action, "tenant", target_id,
                                    SelfPayload(actor, instance));
      !st) {
    return Resp(Internal(st.error()));
  }
  return answer;
}
}  // namespace

Result<api::ListSelfBackupsResponseObject> Server::ListSelfBackups(
    const api::RequestContext& ctx, api::ListSelfBackupsRequestObject request) {
  using Resp = api::ListSelfBackupsResponseObject;
  auto tenant = SelfTenant(ctx, request.params.x_vyr_control_token);
  if (!tenant) return Resp(std::move(tenant.error()));
  auto rows = hooks_.Snapshots->ListBackups(ctx.Ctx(), tenant->ID);
  if (!rows) return Resp(Internal(rows.error()));
  api::ListSelfBackups200JSONResponse out;
  out.items = MapAll(*rows, MapSelfBackup);
  return Resp(std::move(out));
}

Result<api::CreateSelfBackupResponseObject> Server::CreateSelfBackup(
    const api::RequestContext& ctx, api::CreateSelfBackupRequestObject request) {
  using Resp = api::CreateSelfBackupResponseObject;
  auto tenant = SelfTenant(ctx, request.params.x_vyr_control_token);
  if (!tenant) return Resp(std::move(tenant.error()));
  // Tested after the token, so a caller without a valid one cannot learn whether backups are
  // configured.
  if (!hooks_.Backups) return Resp(BackupsUnconfigured());
  auto row = hooks_.Backups->StartManual(ctx.Ctx(), tenant->ID);
  if (!row) return Resp(BackupRefusal(row.error()));
  api::CreateSelfBackup202JSONResponse out;
  // Assigns through the base type because the mapper returns a plain SelfBackup, not the response
  // type built on it.
  static_cast<api::SelfBackup&>(out) = MapSelfBackup(*row);
  const SelfActor actor{tenant->Slug, AssertedName(request.params.x_vyr_actor)};
  return AuditedSelf(ctx, Audit(), actor, "backup.create", tenant->ID, nullptr,
                     Resp(std::move(out)));
}

Result<api::ReceiveSelfBackupResponseObject> Server::ReceiveSelfBackup(
    const api::RequestContext& ctx, api::ReceiveSelfBackupRequestObject request) {
  using Resp = api::ReceiveSelfBackupResponseObject;
  auto tenant = SelfTenant(ctx, request.params.x_vyr_control_token);
  if (!tenant) return Resp(std::move(tenant.error()));
  if (!hooks_.Backups) return Resp(BackupsUnconfigured());
  // Only a self-hosted tenant exports its own archive; a hosted one is
  // backed up by the control plane and cannot push one over its history.
  if (ParseHostingKind(tenant->HostingKind) != HostingKind::kSelfHost) {
    return Resp(ValidationRefusal("only a self-hosted tenant sends its own archive"));
  }
  if (!request.body) return Resp(ValidationRefusal("the archive is required"));
  // The reader lambda holds its own copy of the body handle, and Receive pulls the archive through
  // it into a buffer that Receive supplies.
  auto body = request.body;
  auto row = hooks_.Backups->Receive(ctx.Ctx(), tenant->ID,
                                     [body](char* buf, size_t n) { return body->Read(buf, n); });
  if (!row) {
    // An archive that is damaged, empty or unfit to restore is the sender's
    // to mend. A joined failure means this host also failed to record it.
    const Error& err = row.error();
    if (err.Is(ErrorKind::kValidation) && err.Parts().empty()) {
      return Resp(ValidationRefusal(err.Message()));
    }
    return Resp(BackupRefusal(err));
  }
  api::ReceiveSelfBackup201JSONResponse out;
  static_cast<api::SelfBackup&>(out) = MapSelfBackup(*row);
  // No name is asserted on this route, so the audit actor is the tenant alone.
  return AuditedSelf(ctx, Audit(), SelfActor{tenant->Slug, ""}, "backup.receive", tenant->ID,
                     nullptr, Resp(std::move(out)));
}

Result<api::GetSelfBackupArchiveResponseObject> Server::GetSelfBackupArchive(
    const api::RequestContext& ctx, api::GetSelfBackupArchiveRequestObject request) {
  using Resp = api::GetSelfBackupArchiveResponseObject;
  auto tenant = SelfTenant(ctx, request.params.x_vyr_control_token);
  if (!tenant) return Resp(std::move(tenant.error()));
  if (!hooks_.Backups) return Resp(BackupsUnconfigured());
  // The record is fetched by its id alone, whoever owns it. The owner check below must therefore
  // stay ahead of any answer that tells something about the row.
  auto row = BackupRecords().Get(ctx.Ctx(), IdText(request.backup_id));
  if (!row) {
    if (row.error().Is(ErrorKind::kNoRows)) return Resp(NotFoundRefusal("no such backup"));
    return Resp(Internal(row.error()));
  }
  // Another tenant's backup is as unknown as one that does not exist.
  if (row->TenantID != tenant->ID) return Resp(NotFoundRefusal("no such backup"));
  if (row->Status != "ok" || Trimmed(row->SnapshotRef).empty() || row->ForgottenAt) {
    return Resp(NotFoundRefusal("that backup holds no archive"));
  }
  // The archive is spooled as restic reads it, and sent from the spool as
  // the client takes it: neither the repository nor a handler waits for a
  // slow client. An early failure is still answered as a problem.
  auto archive = hooks_.Backups->SpoolArchive(ctx.Ctx(), tenant->ID, row->SnapshotRef);
  if (!archive) return Resp(BackupRefusal(archive.error()));
  // Taken before the archive is moved into the response, since the handle must not be used after
  // that.
  const auto length = static_cast<int64_t>((*archive)->size());
  return Resp(
      api::GetSelfBackupArchive200ApplicationzipResponse{ArchiveFile(std::move(*archive)), length});
}

Result<api::ReportSelfVersionResponseObject> Server::ReportSelfVersion(
    const api::RequestContext& ctx, api::ReportSelfVersionRequestObject request) {
  using Resp = api::ReportSelfVersionResponseObject;
  auto tenant = SelfTenant(ctx, request.params.x_vyr_control_token);
  if (!tenant) return Resp(std::move(tenant.error()));
  const std::string version = Trimmed(request.body.version);
  if (version.empty()) return Resp(ValidationRefusal("version is required"));
  // Version 1.4.2 with channel beta is stored as "beta 1.4.2"; a missing or blank channel leaves
  // "1.4.2".
  std::string reported = version;
  if (request.body.channel) {
    const std::string channel = Trimmed(*request.body.channel);
    if (!channel.empty()) reported = channel + " " + version;
  }
  if (auto st = Tenants().ReportVersion(ctx.Ctx(), tenant->ID, reported); !st) {
    return Resp(Internal(st.error()));
  }
  return Resp(api::ReportSelfVersion204Response{});
}

Result<api::ListSelfSnapshotInstancesResponseObject> Server::ListSelfSnapshotInstances(
    const api::RequestContext& ctx, api::ListSelfSnapshotInstancesRequestObject request) {
  using Resp = api::ListSelfSnapshotInstancesResponseObject;
  auto tenant = SelfTenant(ctx, request.params.x_vyr_control_token);
  if (!tenant) return Resp(std::move(tenant.error()));
  auto list = hooks_.Snapshots->List(ctx.Ctx(), tenant->ID);
  if (!list) return Resp(Internal(list.error()));
  api::ListSelfSnapshotInstances200JSONResponse out;
  out.items = MapAll(*list, MapSnapshotInstance);
  return Resp(std::move(out));
}

Result<api::CreateSelfSnapshotInstanceResponseObject> Server::CreateSelfSnapshotInstance(
    const api::RequestContext& ctx, api::CreateSelfSnapshotInstanceRequestObject request) {
  using Resp = api::CreateSelfSnapshotInstanceResponseObject;
  auto tenant = SelfTenant(ctx, request.params.x_vyr_control_token);
  if (!tenant) return Resp(std::move(tenant.error()));
  auto made = hooks_.Snapshots->Create(ctx.Ctx(), tenant->ID, IdText(request.backup_id),
                                       request.params.purpose.value_or(""));
  if (!made) return Resp(FromError(made.error()));
  api::CreateSelfSnapshotInstance201JSONResponse out;
  // Create yields the instance and its access as a pair. The token goes into the answer here,
  // while the audit call below gets the instance alone.
  static_cast<api::SnapshotInstance&>(out) =
      WithAccess(made->second, MapSnapshotInstance(made->first));
  const SelfActor actor{tenant->Slug, AssertedName(request.params.x_vyr_actor)};
  // The audit target is the new instance's ID, not that of the tenant who asked; the tenant is
  // named as the actor.
  return AuditedSelf(ctx, Audit(), actor, "snapshot.create", made->first.TenantID, &made->first,
                     Resp(std::move(out)));
}

Result<api::ResetSelfSnapshotInstanceResponseObject> Server::ResetSelfSnapshotInstance(
    const api::RequestContext& ctx, api::ResetSelfSnapshotInstanceRequestObject request) {
  using Resp = api::ResetSelfSnapshotInstanceResponseObject;
  auto tenant = SelfTenant(ctx, request.params.x_vyr_control_token);
  if (!tenant) return Resp(std::move(tenant.error()));
  const std::string id = IdText(request.tenant_id);
  // The service gets the caller's ID along with the instance id from the request, as the id alone
  // says nothing about who owns it.
  auto reset = hooks_.Snapshots->Reset(ctx.Ctx(), tenant->ID, id);
  if (!reset) return Resp(FromError(reset.error()));
  api::ResetSelfSnapshotInstance202JSONResponse out;
  static_cast<api::SnapshotInstance&>(out) =
      WithAccess(reset->second, MapSnapshotInstance(reset->first));
  const SelfActor actor{tenant->Slug, AssertedName(request.params.x_vyr_actor)};
  return AuditedSelf(ctx, Audit(), actor, "snapshot.reset", id, &reset->first,
                     Resp(std::move(out)));
}

Result<api::PromoteSelfSnapshotInstanceResponseObject> Server::PromoteSelfSnapshotInstance(
    const api::RequestContext& ctx, api::PromoteSelfSnapshotInstanceRequestObject request) {
  using Resp = api::PromoteSelfSnapshotInstanceResponseObject;
  auto tenant = SelfTenant(ctx, request.params.x_vyr_control_token);
  if (!tenant) return Resp(std::move(tenant.error()));
  const std::string id = IdText(request.tenant_id);
  auto promoted = hooks_.Snapshots->Promote(ctx.Ctx(), tenant->ID, id);
  if (!promoted) return Resp(FromError(promoted.error()));
  api::PromoteSelfSnapshotInstance202JSONResponse out;
  // Promote returns no access, so unlike after a create or reset the answer carries no token.
  static_cast<api::SnapshotInstance&>(out) = MapSnapshotInstance(*promoted);
  const SelfActor actor{tenant->Slug, AssertedName(request.params.x_vyr_actor)};
  return AuditedSelf(ctx, Audit(), actor, "snapshot.promote", id, &*promoted, Resp(std::move(out)));
}

Result<api::DeleteSelfSnapshotInstanceResponseObject> Server::DeleteSelfSnapshotInstance(
    const api::RequestContext& ctx, api::DeleteSelfSnapshotInstanceRequestObject request) {
  using Resp = api::DeleteSelfSnapshotInstanceResponseObject;
  auto tenant = SelfTenant(ctx, request.params.x_vyr_control_token);
  if (!tenant) return Resp(std::move(tenant.error()));
  const std::string id = IdText(request.tenant_id);
  if (auto st = hooks_.Snapshots->Archive(ctx.Ctx(), tenant->ID, id); !st) {
    return Resp(FromError(st.error()));
  }
  const SelfActor actor{tenant->Slug, AssertedName(request.params.x_vyr_actor)};
  // Archive returns only a status, so the audit payload names the actor without an instance, and
  // the target id tells which one it was.
  return AuditedSelf(ctx, Audit(), actor, "snapshot.archive", id, nullptr,
                     Resp(api::DeleteSelfSnapshotInstance204Response{}));
}

}  // namespace steerd::handlers
