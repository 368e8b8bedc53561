/*
 * Carries two flows over state kept in the TenantPass. A snapshot copy is filled by
 * RestoreSnapshot and, once it runs, by LoadSnapshotArchive; a promote goes through
 * CheckPromotable, ArchivePromotedTrial, LoadPromotedTrial and HandPromotedTrialOver, overwriting
 * the source tenant with its trial. In both, the restore leaves an archive path in the pass, and
 * HandArchiveOver later sends that archive to the tenant's endpoint. Once a promote is past its
 * check, failures go through AbandonPromote, which decides whether the trial is kept.
 */
#include "reconcile/copies.h"

#include "core/id.h"
#include "core/tenant_kind.h"
#include "core/tenant_state.h"
#include "core/text.h"
#include "reconcile/moves.h"
#include "reconcile/plan.h"
#include "reconcile/redact.h"

namespace steerd::reconcile {
Result<db::Tenant> Copies::PromotingTrial(const Context& ctx, const db::Tenant& tenant) {
  // A snapshot copy is not a promote target, so it is answered without a query, with the same
  // empty row that stands for "no trial" below.
  if (ParseTenantKind(tenant.Kind) == TenantKind::kSnapshot) return db::Tenant{};
  auto trial = p_.q.snapshots.GetPromotingTrialBySource(ctx, tenant.ID);
  if (!trial) {
    if (trial.error().Is(ErrorKind::kNoRows)) return db::Tenant{};
    return Wrap(trial.error(), "load promoting trial");
  }
  return trial;
}

// Failures here are returned plainly, not through AbandonPromote, so the trial and the promote
// request stay as they are. The later promote steps use p_.backups and p_.snapshots without
// testing them and rely on this check having run first.
Status Copies::CheckPromotable(const Context& ctx, TenantPass& pass) {
  auto frozen = rules_.Frozen(ctx, pass.t);
  if (!frozen) return Fail(frozen.error());
  if (!*frozen) {
    return Fail(fmt::format(
        "{} is not frozen; only a tenant its own import trial holds read-only may be overwritten",
        pass.t.Slug));
  }
  if (!p_.backups) {
    return Fail(
        "no backup repository is configured; a promote may not drop a live tenant "
        "without one");
  }
  if (!p_.snapshots) return Fail("snapshot restore is not configured");
  return {};
}

Status Copies::ArchivePromotedTrial(const Context& ctx, TenantPass& pass) {
  auto ref = p_.backups->PromoteArchive(ctx, pass.promote.ID);
  // The request is given up on failure; on success the reference is kept in the pass, where
  // LoadPromotedTrial reads it as the snapshot to restore.
  if (!ref) return AbandonPromote(ctx, pass, ref.error());
  pass.promoteRef = std::move(*ref);
  return {};
}

Status Copies::LoadPromotedTrial(const Context& ctx, TenantPass& pass) {
  auto auth = rules_.AuthRuntime(ctx, p_.cfg.HostForTenant(pass.t), pass.t);
  if (!auth) return AbandonPromote(ctx, pass, auth.error());
  // The target is the tenant being overwritten: its id, slug, databases and blob path, with only
  // the snapshot reference coming from the trial.
  auto res = p_.snapshots->RestoreSnapshot(
      ctx, SnapshotRestoreRequest{pass.t.ID, pass.t.Slug, pass.promoteRef, pass.tdb.AppDSN,
                                  pass.tdb.DirectDSN, p_.cfg.BlobRefFor(pass.t.Slug), auth->first});
  if (!res) return AbandonPromote(ctx, pass, res.error());
  pass.archive = res->ArchivePath;
  pass.spool = res->Spool;
  // The trial's data needs the release the trial ran when it was archived.
  if (auto st = PinRestoredRelease(ctx, pass.t, res->ImagePin); !st) {
    return AbandonPromote(ctx, pass, st.error());
  }
  return {};
}

Status Copies::HandPromotedTrialOver(const Context& ctx, TenantPass& pass) {
  // Declared before the work, so its destructor runs on both ways out, after AbandonPromote too.
  RestoreGuard cleanup{pass};
  Status loaded = HandArchiveOver(
      ctx, pass, "the tenant is up but reports no endpoint to be given the trial's archive");
  if (!loaded) return AbandonPromote(ctx, pass, loaded.error());
  return {};
}

// Tests its needs in order: a backup service, an archive left by the restore, and an endpoint,
// which the tenant has only once it is up. The caller words the last failure, since it alone knows
// whether this is a copy or a promote.
Status Copies::HandArchiveOver(const Context& ctx, const TenantPass& pass,
                               std::string_view no_endpoint) {
  if (!p_.backups) {
    return Fail("the archive cannot be handed over: no backup service is configured");
  }
  if (pass.archive.empty()) return Fail("the restore left no archive to hand over");
  if (pass.endpoint.empty()) return Fail(std::string(no_endpoint));
  return p_.backups->LoadArchive(ctx, pass.t.ID, pass.endpoint, pass.archive);
}

Status Copies::PinRestoredRelease(const Context& ctx, const db::Tenant& tenant,
                                  std::string_view image_pin) {
  std::string_view pin = TrimSpace(image_pin);
  // A blank pin is no pin: the deployment is neither created nor changed.
  if (pin.empty()) return {};
  // A new copy gets its deployment row only at "ensure deployment", after
  // the restore; make it now so the pin has a row to land on.
  if (auto d = rules_.EnsureDeployment(ctx, tenant); !d) {
    return Wrap(d.error(), "pin restored release");
  }
  auto dep =
      p_.q.deployments.SetDeploymentImagePin(ctx, {tenant.ID, std::string(pin), NowMillis()});
  if (!dep) return Wrap(dep.error(), "pin restored release");
  return {};
}

// Always returns a failure: the given error joined with those met while cleaning up. The error is
// first recorded on the trial's instance row; what follows depends on whether the tenant's
// database was already dropped.
Status Copies::AbandonPromote(const Context& ctx, TenantPass& pass, const Error& err) {
  std::vector<Error> all{err};
  if (auto st = p_.q.snapshots.SetSnapshotInstanceError(ctx, {pass.promote.ID, ShownFailure(err)});
      !st) {
    all.push_back(st.error());
  }
  // With the database gone, the tenant has nothing to go back to. Clearing the request or
  // archiving the trial here would give up the data meant to replace it, so both stay.
  if (pass.wiped) {
    p_.Logf(
        "reconcile: tenant {} ({}): promote failed after its database was dropped; the trial and "
        "the promote request are kept: {}",
        pass.t.Slug, pass.t.ID, StripSecrets(err.Message()));
    return Fail(Error::Join(std::move(all)));
  }
  // The tenant's own data is still in place, so the promote is undone. A failure to clear the
  // request does not keep the trial from being retired; both errors are collected.
  if (auto st = p_.q.snapshots.ClearSnapshotPromote(ctx, pass.promote.ID); !st)
    all.push_back(st.error());
  if (auto st = RetireTrial(ctx, pass.promote); !st) all.push_back(st.error());
  p_.Logf(
      "reconcile: tenant {} ({}): promote failed; the trial is retired and the tenant is "
      "writable again: {}",
      pass.t.Slug, pass.t.ID, StripSecrets(err.Message()));
  pass.failure_transient = true;
  return Fail(Error::Join(std::move(all)));
}

Status Copies::RetireTrial(const Context& ctx, const db::Tenant& trial) {
  auto archived = ArchiveOtherTenant(p_, ctx, trial);
  if (!archived) return Wrap(archived.error(), fmt::format("retire trial {}", trial.Slug));
  return {};
}

Status Copies::RetireHeldCopy(const Context& ctx, TenantPass& pass) {
  // Uses MoveHeldTenant, not ArchiveOtherTenant as RetireTrial does, because the pass already
  // holds this tenant's lock.
  auto moved = MoveHeldTenant(p_, ctx, pass.t, kStateArchived, MoveRule::kDirect, NowMillis());
  if (!moved) return Wrap(moved.error(), fmt::format("retire trial {}", pass.t.Slug));
  return {};
}

Status Copies::DropSnapshotBlobs(const Context& ctx, const db::Tenant& tenant) {
  // The kind test keeps the purge away from tenants that are not copies; without a purge hook
  // there is nothing to do, which counts as success.
  if (ParseTenantKind(tenant.Kind) != TenantKind::kSnapshot || !p_.purge) return {};
  return p_.purge(ctx, tenant.Slug);
}

Status Copies::RestoreSnapshot(const Context& ctx, TenantPass& pass) {
  if (!p_.snapshots) return Fail("snapshot restore is not configured");
  auto inst = p_.q.snapshots.GetSnapshotInstance(ctx, pass.t.ID);
  if (!inst) return Wrap(inst.error(), "load snapshot instance");
  // RestoredAt is set only at the end of LoadSnapshotArchive. A copy that failed anywhere before
  // that is therefore restored again, while a finished one is left alone and its pass gets no
  // archive.
  if (inst->RestoredAt) return {};
  auto backup = p_.q.backups.GetBackup(ctx, inst->BackupID);
  if (!backup) return Wrap(backup.error(), fmt::format("load backup {}", inst->BackupID));
  auto auth = rules_.AuthRuntime(ctx, p_.cfg.HostForTenant(pass.t), pass.t);
  if (!auth) return Fail(auth.error());
  auto res = p_.snapshots->RestoreSnapshot(
      ctx, SnapshotRestoreRequest{pass.t.ID, pass.t.Slug, backup->SnapshotRef, pass.tdb.AppDSN,
                                  pass.tdb.DirectDSN, p_.cfg.BlobRefFor(pass.t.Slug), auth->first});
  if (!res) {
    // The failure is stored on the instance row as well as returned; if storing it fails too, the
    // caller gets both errors.
    if (auto st =
            p_.q.snapshots.SetSnapshotInstanceError(ctx, {pass.t.ID, ShownFailure(res.error())});
        !st) {
      return Fail(Error::Join({res.error(), st.error()}));
    }
    return Fail(res.error());
  }
  pass.archive = res->ArchivePath;
  pass.spool = res->Spool;
  return PinRestoredRelease(ctx, pass.t, res->ImagePin);
}

// The order matters: hand the archive over, replay the source's erasures on the loaded data, and
// only then mark the copy restored.
Status Copies::LoadSnapshotArchive(const Context& ctx, TenantPass& pass) {
  RestoreGuard cleanup{pass};
  Status loaded =
      HandArchiveOver(ctx, pass, "the copy is up but reports no endpoint to be given its archive");
  // A failed hand-over is recorded but the copy is not retired, and with RestoredAt unset a later
  // RestoreSnapshot starts over.
  if (!loaded) {
    if (auto st =
            p_.q.snapshots.SetSnapshotInstanceError(ctx, {pass.t.ID, ShownFailure(loaded.error())});
        !st) {
      return Fail(Error::Join({loaded.error(), st.error()}));
    }
    return loaded;
  }

  // The row names the source tenant whose erasures apply. If it cannot be read, that counts as a
  // failed replay, and the copy is retired below. HandArchiveOver succeeded, so p_.backups is set
  // here.
  auto inst = p_.q.snapshots.GetSnapshotInstance(ctx, pass.t.ID);
  Status replayed =
      inst ? p_.backups->ReplayErasures(ctx, inst->SourceTenantID, pass.t.ID, pass.endpoint)
           : Wrap(inst.error(), "load snapshot instance");
  if (!replayed) {
    // A copy that still shows data its source erased must not stay up.
    Error wrapped = replayed.error().Wrap("replay erasures");
    std::vector<Error> all{wrapped};
    if (auto st = p_.q.snapshots.SetSnapshotInstanceError(ctx, {pass.t.ID, ShownFailure(wrapped)});
        !st) {
      all.push_back(st.error());
    }
    // Runs even when recording the error failed, so that failure cannot keep the copy up.
    if (auto st = RetireHeldCopy(ctx, pass); !st) all.push_back(st.error());
    p_.Logf("reconcile: snapshot instance {} could not replay erasures; tearing it down: {}",
            pass.t.Slug, StripSecrets(replayed.error().Message()));
    pass.failure_transient = true;
    return Fail(Error::Join(std::move(all)));
  }
  return p_.q.snapshots.MarkSnapshotInstanceRestored(ctx, {pass.t.ID, NowMillis()});
}

Status Copies::ExpireSnapshots(const Context& ctx) {
  auto expired = p_.q.snapshots.ListExpiredSnapshotInstances(ctx, NowMillis());
  if (!expired) return Wrap(expired.error(), "list expired snapshot instances");
  ErrorList errs;
  for (const auto& t : *expired) {
    // One copy that cannot be archived does not hold up the rest: its error is collected and the
    // loop goes on. A false result is no error; it only leaves out the log line.
    auto archived = ArchiveOtherTenant(p_, ctx, t);
    if (!archived) {
      errs.Add(archived.error().Wrap(fmt::format("expire snapshot {} ({})", t.Slug, t.ID)));
      continue;
    }
    if (*archived) p_.Logf("reconcile: snapshot instance {} expired; tearing it down", t.Slug);
  }
  return errs.Result();
}

}  // namespace steerd::reconcile
