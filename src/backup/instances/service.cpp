/*
 * Turns requests about copies of a backup into database rows and leaves the slow work to a
 * reconcile pass. Create checks the request, the source tenant, the backup and the limits, then
 * writes the copy's tenant, deployment, optional auth and instance rows in one transaction. Reset,
 * Promote and Archive first look the copy up through Get, which searches the List of one source,
 * so a copy is reachable only under the source it belongs to. In Create, Reset and Promote the
 * pass is asked for only after the commit, so that it can see the new rows. State text is derived
 * on each read from the tenant state and the recorded error.
 */
#include "backup/instances/service.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include "core/id.h"
#include "core/tenant_kind.h"
#include "core/tenant_state.h"
#include "core/text.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "dbx/tx.h"
#include "token/service.h"

namespace steerd::backup::instances {
namespace {

// Upper bound on a bearer token's life, however long the trial still runs; Grant shortens it
// further when the trial ends sooner.
constexpr auto kMaxTrialToken = std::chrono::minutes(30);
// Stands in when the configured total is 0 or less; it equals the default of Limits::max_total, so
// change both together.
constexpr int kDefaultMaxTotal = 20;

Error Kind(ErrorKind kind, std::string_view message) { return Error::Of(kind, message); }

// Six hex digits are the first three bytes of the SHA-256, enough to tell labels with the same
// slug and minute apart while keeping the suffix short.
std::string ShortDigest(std::string_view text) {
  return crypto::HexEncode(crypto::Sha256(text)).substr(0, 6);
}

// An empty purpose means a view. The result is an owned string, so it stays valid after the
// caller's text is gone.
Result<std::string> PurposeOf(std::string_view purpose) {
  if (purpose.empty() || purpose == kView) return std::string(kView);
  if (purpose == kImport) return std::string(kImport);
  return Fail(Kind(ErrorKind::kValidation, fmt::format("unknown purpose {:?}", purpose)));
}

// Returns a view into the caller's text, which must outlive it; text made only of dashes comes
// back empty.
std::string_view StripDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// Gives a malformed id the same answer as an unknown one, without running the query. Only the
// no-rows error becomes kNotFound; other database errors pass through unchanged.
Result<db::Tenant> LoadSource(db::Queries& q, const Context& ctx, const std::string& id) {
  auto t = IsIDText(id) ? q.tenants.GetTenant(ctx, id) : Fail(Error::Of(ErrorKind::kNoRows));
  if (!t && t.error().Is(ErrorKind::kNoRows)) {
    return Fail(Kind(ErrorKind::kNotFound, "tenant " + id));
  }
  return t;
}

}  // namespace

std::string Stamp(int64_t unix_ms) {
  // Integer division rounds toward zero, so an instant before 1970 with a millisecond remainder
  // needs one second less to round down. For -1 ms, -1 / 1000 is 0 and the remainder is -1, giving
  // second -1 and the stamp 19691231-2359.
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0));
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min);
}

std::string Label(std::string_view source_slug, int64_t finished_ms,
                  std::string_view digest_input) {
  // For a four-digit year the suffix has a fixed length of 21: a dash, the 13-character stamp, a
  // dash and six hex digits.
  const std::string suffix = "-" + Stamp(finished_ms) + "-" + ShortDigest(digest_input);
  std::string_view slug = StripDashes(source_slug);
  // 63 is the longest a single DNS label may be, and the result is used as one in Host. With a
  // 21-character suffix, 42 characters remain for the slug, so a 50-character slug loses its last
  // 8. The suffix is never cut, since it is what tells copies apart.
  const size_t room = 63 - suffix.size();
  if (slug.size() > room) {
    // The cut can land just after a dash, which would put two dashes in front of the stamp, so
    // trailing ones are dropped again.
    slug = slug.substr(0, room);
    while (!slug.empty() && slug.back() == '-') slug.remove_suffix(1);
  }
  return std::string(slug) + suffix;
}

// The order of the tests matters: a recorded error wins over every tenant state, so an active copy
// with an error reads as failed. An error of only whitespace counts as none. A state that no test
// matches reads as starting.
std::string InstanceState(std::string_view tenant_state, std::string_view error) {
  if (!TrimSpace(error).empty() || tenant_state == kStateFailed) return "failed";
  if (tenant_state == kStateActive) return "ready";
  if (NotToRun(tenant_state)) return "expiring";
  return "starting";
}

// tenants_ is built from the members, not from the parameters, because db and settings have been
// moved from by then. This relies on tenants_ being declared last in the class, since members are
// initialised in declaration order.
Service::Service(std::shared_ptr<dbx::Pool> db, db::Queries q, Settings settings)
    : db_(std::move(db)), q_(q), s_(std::move(settings)), tenants_(db_, q_, s_.base_host) {}

// Uses the clock from the settings when there is one. Create sets a copy's expiry from this clock
// and Grant measures the remaining time on it, so the two must stay on the same source.
int64_t Service::NowMs() const {
  auto now = s_.now ? s_.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// The trigger's answer is dropped and a missing trigger is accepted: the request is already
// recorded, so its outcome does not depend on this call.
void Service::Kick() const {
  if (s_.trigger) (void)s_.trigger();
}

// The label becomes a single DNS label in front of the bak subdomain, which is why Label limits
// its length.
std::string Service::Host(std::string_view label) const {
  return fmt::format("{}.bak.{}", label, s_.base_host);
}

// 443 is the default port of https, so it is left out, as is an unset port; with port 8443 the
// host is followed by :8443.
std::string Service::URL(std::string_view host) const {
  if (s_.public_https_port.empty() || s_.public_https_port == "443") {
    return fmt::format("https://{}", host);
  }
  return fmt::format("https://{}:{}", host, s_.public_https_port);
}

Result<std::vector<db::Backup>> Service::ListBackups(const Context& ctx,
                                                     const std::string& source_id) {
  return q_.snapshots.ListSelfBackups(ctx, {source_id, 100});
}

// Missing host and error columns become empty strings, and the state is computed here for each
// row, so callers compare against the derived words and not the stored tenant state.
Result<std::vector<Instance>> Service::List(const Context& ctx, const std::string& source_id) {
  auto rows = q_.snapshots.ListSnapshotInstancesBySource(ctx, source_id);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Instance> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    const std::string host(TrimSpace(r.PublicHost.value_or("")));
    const std::string error = r.Error.value_or("");
    out.push_back({.TenantID = r.TenantID,
                   .BackupID = r.BackupID,
                   .Purpose = r.Purpose,
                   .Slug = r.Slug,
                   .Host = host,
                   .URL = URL(host),
                   .State = InstanceState(r.State, error),
                   .ExpiresAt = r.ExpiresAt,
                   .Error = error});
  }
  return out;
}

// Searches the source's own list, so the id of a copy made from another source gives the same
// kNotFound as an id that does not exist. Malformed ids are turned away before the query. Reset,
// Promote and Archive rely on this as their ownership check.
Result<Instance> Service::Get(const Context& ctx, const std::string& source_id,
                              const std::string& instance_id) {
  if (!IsIDText(instance_id) || !IsIDText(source_id)) {
    return Fail(Kind(ErrorKind::kNotFound, "snapshot instance " + instance_id));
  }
  auto all = List(ctx, source_id);
  if (!all) return std::unexpected(all.error());
  for (auto& i : *all) {
    if (i.TenantID == instance_id) return std::move(i);
  }
  return Fail(Kind(ErrorKind::kNotFound, "snapshot instance " + instance_id));
}

// Runs before Create opens its transaction, so it gives early, readable refusals; a second view
// inserted in between is still caught by the unique violations handled in Create.
Status Service::WithinLimits(const Context& ctx, const db::Backup& backup, std::string_view purpose,
                             const std::string& source_id) {
  // The one-instance-per-backup check applies to views only, so several import trials may start
  // from the same backup. Here kNoRows is the good outcome, and any other error stops the request.
  if (purpose == kView) {
    auto existing = q_.snapshots.GetSnapshotInstanceByBackup(ctx, {backup.ID, std::string(kView)});
    if (existing) return Fail(Kind(ErrorKind::kConflict, "that backup already has an instance"));
    if (!existing.error().Is(ErrorKind::kNoRows)) return std::unexpected(existing.error());
  }
  // A limit of 0 or less skips the count altogether. Otherwise reaching the limit already refuses:
  // with a limit of 3, a source with 3 live copies cannot start a fourth.
  if (const int limit = s_.limits.max_per_tenant; limit > 0) {
    auto n = q_.snapshots.CountLiveSnapshotInstancesBySource(ctx, source_id);
    if (!n) return std::unexpected(n.error());
    if (*n >= limit) {
      return Fail(Kind(ErrorKind::kConflict,
                       fmt::format("this workspace already runs {} of {} backup instances; stop "
                                   "one first",
                                   *n, limit)));
    }
  }
  // Unlike the limit per source, this one cannot be switched off: 0 or less falls back to 20.
  const int total = s_.limits.max_total > 0 ? s_.limits.max_total : kDefaultMaxTotal;
  auto n = q_.snapshots.CountLiveSnapshotInstances(ctx);
  if (!n) return std::unexpected(n.error());
  if (*n >= total) {
    return Fail(Kind(ErrorKind::kConflict,
                     fmt::format("the fleet already runs {} of {} backup instances; try again "
                                 "later",
                                 *n, total)));
  }
  return {};
}

// All checks and reads come before the transaction, so a refused request writes nothing. The rows
// then stand or fall together, since each early return between Begin and Commit leaves without
// committing.
Result<std::pair<Instance, Access>> Service::Create(const Context& ctx,
                                                    const std::string& source_id,
                                                    const std::string& backup_id,
                                                    std::string_view purpose_text) {
  auto purpose = PurposeOf(purpose_text);
  if (!purpose) return std::unexpected(purpose.error());
  auto source = LoadSource(q_, ctx, source_id);
  if (!source) return std::unexpected(source.error());
  // Copies are created below with the snapshot kind, so this test keeps a copy from becoming the
  // source of another copy.
  if (ParseTenantKind(source->Kind) == TenantKind::kSnapshot) {
    return Fail(Kind(ErrorKind::kValidation, "a read-only copy cannot boot a copy of itself"));
  }
  // Checked before anything is written, because Grant runs only after the commit and would
  // otherwise refuse when the copy already exists.
  if (*purpose == kImport && !s_.keys) {
    return Fail(Kind(ErrorKind::kValidation, "this control plane mints no trial tokens"));
  }
  auto backup = IsIDText(backup_id) ? q_.backups.GetBackup(ctx, backup_id)
                                    : Fail(Error::Of(ErrorKind::kNoRows));
  if (!backup && !backup.error().Is(ErrorKind::kNoRows)) return std::unexpected(backup.error());
  // A backup of another tenant is answered exactly like a missing one, so the caller does not
  // learn that the id exists.
  if (!backup || backup->TenantID != source_id) {
    return Fail(Kind(ErrorKind::kNotFound, "backup " + backup_id));
  }
  // All three conditions are needed: the snapshot reference is what gets restored, and FinishedAt
  // is dereferenced below for the label and the display name.
  if (backup->Status != "ok" || TrimSpace(backup->SnapshotRef).empty() || !backup->FinishedAt) {
    return Fail(
        Kind(ErrorKind::kValidation,
             fmt::format("backup {} did not complete; there is nothing to boot", backup_id)));
  }
  if (backup->ForgottenAt) {
    return Fail(Kind(ErrorKind::kValidation,
                     fmt::format("backup {} is no longer kept by retention; there is nothing to "
                                 "boot",
                                 backup_id)));
  }
  if (auto s = WithinLimits(ctx, *backup, *purpose, source_id); !s) {
    return std::unexpected(s.error());
  }

  const std::string copy_id = NewID();
  // A view's digest comes from the backup id, so a second view of the same backup gets the same
  // label. An import trial's digest comes from the fresh copy id, so trials of one backup get
  // labels of their own.
  const std::string label =
      Label(source->Slug, *backup->FinishedAt, *purpose == kView ? backup->ID : copy_id);
  const std::string host = Host(label);
  const std::string display = source->DisplayName + " " + Stamp(*backup->FinishedAt);

  auto dep = q_.deployments.GetDeploymentByTenant(ctx, source_id);
  if (!dep) {
    if (dep.error().Is(ErrorKind::kNoRows)) {
      return Fail(
          Kind(ErrorKind::kConflict,
               fmt::format("tenant {} has no deployment to copy a release from", source_id)));
    }
    return std::unexpected(dep.error());
  }
  // Prefers the image recorded as actually running over the desired one, which can differ during a
  // rollout; a missing or blank actual image falls back to the desired one.
  const std::string parent = dep->ActualImage && !TrimSpace(*dep->ActualImage).empty()
                                 ? *dep->ActualImage
                                 : dep->DesiredImage;
  const int64_t now = NowMillis();
  // A ttl of 0 or less means 24 hours. With a ttl of 2 hours the expiry is NowMs plus 7200000.
  const auto ttl = s_.limits.ttl.count() > 0 ? s_.limits.ttl : std::chrono::hours(24);
  const int64_t expires =
      NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();

  // A source without an auth row is allowed: the copy then gets none either. Any other error ends
  // the request before the transaction opens.
  auto auth = q_.auth.GetTenantAuth(ctx, source_id);
  if (!auth && !auth.error().Is(ErrorKind::kNoRows)) return std::unexpected(auth.error());

  auto tx = db_->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // Statements that must commit together go through this q; a call through the member q_ would run
  // outside the transaction.
  db::Queries q = q_.WithTx(**tx);
  auto tenant = q.tenants.CreateTenant(ctx, {.ID = copy_id,
                                             .Slug = label,
                                             .DisplayName = display,
                                             .State = std::string(kStateProvisioning),
                                             .HostingKind = std::string(kHostingHosted),
                                             .Kind = std::string(kKindSnapshot),
                                             .Branch = std::nullopt,
                                             .SeedOnBoot = 0,
                                             .Ephemeral = 1,
                                             .LastPushAt = std::nullopt,
                                             .CreatedAt = now,
                                             .UpdatedAt = now,
                                             .PublicHost = host,
                                             .TunnelIp = std::nullopt});
  if (!tenant) {
    // A clash on a unique column, such as the repeated label of a second view, is reported as a
    // conflict and not as a database failure.
    if (IsUniqueViolation(tenant.error())) {
      return Fail(Kind(ErrorKind::kConflict, label + " is already booted"));
    }
    return std::unexpected(tenant.error());
  }
  auto created = q.deployments.CreateDeployment(ctx, {.ID = NewID(),
                                                      .TenantID = copy_id,
                                                      .DesiredImage = parent,
                                                      .ActualImage = std::nullopt,
                                                      .ReleaseChannel = "snapshot",
                                                      .RolloutRing = "snapshot",
                                                      .DesiredState = "running",
                                                      .ActualState = "unknown",
                                                      .LastError = std::nullopt,
                                                      .CreatedAt = now,
                                                      .UpdatedAt = now});
  if (!created) return std::unexpected(created.error());
  // The pin names the same image as DesiredImage above, the one taken from the source, so the copy
  // is tied to the release its source had.
  if (auto p = q.deployments.SetDeploymentImagePin(ctx, {copy_id, parent, now}); !p) {
    return std::unexpected(p.error());
  }
  // Takes over the source's auth settings as a whole, then replaces what must belong to the copy:
  // its own row id, tenant id and timestamps. The signup admin email is cleared and so not carried
  // over. A field added to the params later is copied from the source unless it is reset here.
  if (auth) {
    db::CreateTenantAuthParams a = *auth;
    a.ID = NewID();
    a.TenantID = copy_id;
    a.SignupAdminEmail = std::nullopt;
    a.CreatedAt = now;
    a.UpdatedAt = now;
    if (auto r = q.auth.CreateTenantAuth(ctx, a); !r) return std::unexpected(r.error());
  }
  auto row = q.snapshots.CreateSnapshotInstance(ctx, {.TenantID = copy_id,
                                                      .SourceTenantID = source_id,
                                                      .BackupID = backup_id,
                                                      .ExpiresAt = expires,
                                                      .RestoredAt = std::nullopt,
                                                      .Error = std::nullopt,
                                                      .CreatedAt = now,
                                                      .Purpose = *purpose});
  if (!row) {
    // Catches a request for the same backup that got in after the check in WithinLimits, and
    // answers with the same message.
    if (IsUniqueViolation(row.error())) {
      return Fail(Kind(ErrorKind::kConflict, "that backup already has an instance"));
    }
    return std::unexpected(row.error());
  }
  if (auto c = (*tx)->Commit(ctx); !c) return std::unexpected(c.error());
  Kick();

  Instance inst{.TenantID = copy_id,
                .BackupID = backup_id,
                .Purpose = *purpose,
                .Slug = label,
                .Host = host,
                .URL = URL(host),
                .State = "starting",
                .ExpiresAt = row->ExpiresAt,
                .Error = ""};
  // A view gets no token, so it returns an empty Access. For a trial the rows are already
  // committed, so an error from Grant does not undo the copy.
  if (*purpose == kView) return std::make_pair(std::move(inst), Access{});
  auto access = Grant(ctx, copy_id, row->ExpiresAt);
  if (!access) return std::unexpected(access.error());
  return std::make_pair(std::move(inst), std::move(*access));
}

// Signs with the key looked up for the copy's id, not the source's. Called after the commit by
// Create and Reset, it writes no row itself, and a trial with no time left is refused before the
// key is fetched.
Result<Access> Service::Grant(const Context& ctx, const std::string& copy_id, int64_t expires_at) {
  if (!s_.keys) {
    return Fail(Kind(ErrorKind::kValidation, "this control plane mints no trial tokens"));
  }
  const int64_t now = NowMs();
  const int64_t remaining = expires_at - now;
  if (remaining <= 0) return Fail(Kind(ErrorKind::kConflict, "the trial has expired"));
  auto key = s_.keys->AccessSigningKey(ctx, copy_id);
  if (!key) return std::unexpected(key.error());
  // The token ends with the trial or after 30 minutes, whichever comes first: with 24 hours left
  // it lives 30 minutes, with 10 minutes left it lives 10.
  const std::chrono::milliseconds life =
      std::min<std::chrono::milliseconds>(std::chrono::milliseconds(remaining), kMaxTrialToken);
  token::Request req;
  req.key = *key;
  req.subject = "urn:vyr:service:import";
  req.claims = {"projects:write", "worktime:write", "people:write", "finance:write",
                "settings:write"};
  req.id = "control-import";
  // Passes the same instant that the remaining time was measured from, so the token's start and
  // the ExpiresAt returned below agree.
  req.now = std::chrono::system_clock::time_point(std::chrono::milliseconds(now));
  req.ttl = life;
  auto tok = token::Mint(req);
  if (!tok) return std::unexpected(tok.error());
  return Access{.Token = std::move(*tok), .ExpiresAt = now + life.count()};
}

// Ready means the tenant was active with no recorded error when it was read. That reading may be
// out of date by the time the transaction runs, so RequestTrialReset has the last word.
Result<std::pair<Instance, Access>> Service::Reset(const Context& ctx, const std::string& source_id,
                                                   const std::string& instance_id) {
  auto inst = Get(ctx, source_id, instance_id);
  if (!inst) return std::unexpected(inst.error());
  if (inst->Purpose != kImport) {
    return Fail(Kind(ErrorKind::kValidation, "only an import trial can be reset"));
  }
  if (inst->State != "ready") {
    return Fail(Kind(ErrorKind::kConflict,
                     fmt::format("trial {} is {}; it can only be reset once it is ready",
                                 inst->Slug, inst->State)));
  }
  const int64_t now = NowMillis();
  auto tx = db_->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  db::Queries q = q_.WithTx(**tx);
  // Clearing the restore record and requesting the reset share a transaction; when the second step
  // finds no row, the return before Commit leaves the clearing uncommitted as well.
  if (auto c = q.snapshots.ClearSnapshotInstanceRestore(ctx, instance_id); !c) {
    return std::unexpected(c.error());
  }
  auto moved = q.snapshots.RequestTrialReset(
      ctx, {instance_id, std::string(kStateProvisioning), now, std::string(kStateActive)});
  if (!moved) {
    // No row here means the trial no longer qualified, which is reported as another reset having
    // come first.
    if (moved.error().Is(ErrorKind::kNoRows)) {
      return Fail(
          Kind(ErrorKind::kConflict, fmt::format("trial {} is already being reset", inst->Slug)));
    }
    return std::unexpected(moved.error());
  }
  if (auto c = (*tx)->Commit(ctx); !c) return std::unexpected(c.error());
  Kick();
  // The new token is bounded by the expiry read at the start; a reset passes no new expiry, so it
  // does not lengthen the trial.
  auto access = Grant(ctx, instance_id, inst->ExpiresAt);
  if (!access) return std::unexpected(access.error());
  // The instance was read before the reset and still says ready, so its state is corrected by
  // hand.
  inst->State = "starting";
  return std::make_pair(std::move(*inst), std::move(*access));
}

// Touches two tenants: the trial is marked for promotion and the source is claimed for it. The
// source's database is not swapped here; the pass asked for at the end takes that up.
Result<Instance> Service::Promote(const Context& ctx, const std::string& source_id,
                                  const std::string& instance_id) {
  auto inst = Get(ctx, source_id, instance_id);
  if (!inst) return std::unexpected(inst.error());
  if (inst->Purpose != kImport) {
    return Fail(Kind(ErrorKind::kValidation, "only an import trial can be promoted"));
  }
  if (inst->State != "ready") {
    return Fail(Kind(ErrorKind::kConflict,
                     fmt::format("trial {} is {}; it can only be promoted once it is ready",
                                 inst->Slug, inst->State)));
  }
  auto source = LoadSource(q_, ctx, source_id);
  if (!source) return std::unexpected(source.error());
  auto trials = q_.snapshots.CountLiveImportTrialsBySource(ctx, source_id);
  if (!trials) return std::unexpected(trials.error());
  // Counted again for the source although Get has just found a ready trial, because that trial may
  // have ended since, and the source may be overwritten only while a live import trial holds it.
  if (*trials < 1) {
    return Fail(Kind(ErrorKind::kConflict,
                     fmt::format("{} is not frozen; a tenant is only overwritten while its own "
                                 "import trial holds it read-only",
                                 source->Slug)));
  }
  const int64_t now = NowMillis();
  auto tx = db_->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  db::Queries q = q_.WithTx(**tx);
  // Marking comes first and the claim second, in one transaction. If the source cannot be claimed,
  // the mark is not committed either, so a later attempt is not refused as already being promoted.
  auto stamped = q.snapshots.RequestSnapshotPromote(ctx, {instance_id, now});
  if (!stamped) {
    if (stamped.error().Is(ErrorKind::kNoRows)) {
      return Fail(Kind(ErrorKind::kConflict,
                       fmt::format("trial {} is already being promoted", inst->Slug)));
    }
    return std::unexpected(stamped.error());
  }
  auto claimed = q.snapshots.ClaimTenantForPromote(
      ctx, {source_id, std::string(kStateProvisioning), now, std::string(kStateActive)});
  if (!claimed) {
    // No row means the source could not be claimed in the state asked for, so other work on it
    // goes first and the caller has to try again.
    if (claimed.error().Is(ErrorKind::kNoRows)) {
      return Fail(Kind(ErrorKind::kConflict,
                       fmt::format("{} is {}; the control plane is working on it and cannot "
                                   "swap its database now",
                                   source->Slug, source->State)));
    }
    return std::unexpected(claimed.error());
  }
  if (auto c = (*tx)->Commit(ctx); !c) return std::unexpected(c.error());
  Kick();
  return inst;
}

// Has no test of purpose or state, so views and trials can be archived whether starting, ready or
// failed.
Status Service::Archive(const Context& ctx, const std::string& source_id,
                        const std::string& instance_id) {
  // The result serves only as the ownership check: the tenant lookup that follows takes just the
  // copy's id and knows nothing of the source.
  auto inst = Get(ctx, source_id, instance_id);
  if (!inst) return std::unexpected(inst.error());
  auto copy = tenants_.Get(ctx, instance_id);
  if (!copy) return std::unexpected(copy.error());
  // Once the pass provisioning the copy is done with it: archived under its
  // feet, the copy would be made active again and run until it expires.
  auto archived = tenants_.ArchiveHeld(ctx, *copy, "deletion");
  if (!archived) return std::unexpected(archived.error());
  Kick();
  return {};
}

}  // namespace steerd::backup::instances
