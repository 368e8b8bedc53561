#include "handlers/backup_refusals.h"

#include "backup/restic.h"
#include "handlers/answers.h"

namespace steerd::handlers {

api::ProblemResponse BackupsUnconfigured() {
  return Refusal(501, "backups_unconfigured", "Not implemented",
                 "this control plane has no backup repository");
}

api::ProblemResponse BackupRefusal(const Error& err) {
  if (err.IsSentinel(backup::ErrRepositoryNotConfigured())) return BackupsUnconfigured();
  if (err.IsSentinel(backup::ErrBackupRunning())) {
    return Refusal(409, "backup_running", "Conflict", err.Message());
  }
  // restic's own words name the lock's holder (host, process, user): the
  // caller learns only that it should come back.
  if (err.IsSentinel(backup::ErrRepositoryBusy())) {
    return Refusal(409, "repository_busy", "Conflict",
                   "the backup repository is busy with other work (such as its weekly prune); "
                   "try again in a few minutes");
  }
  if (err.Is(ErrorKind::kNotFound)) return NotFoundRefusal(err.Message());
  if (err.Is(ErrorKind::kConflict)) return ConflictRefusal(err.Message());
  return Internal(err);
}

}  // namespace steerd::handlers
