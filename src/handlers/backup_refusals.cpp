/*
 * Maps failures of the backup service to problem answers with a status and code for each case.
 * BackupRefusal does the choosing; the other functions each build one answer, and handlers can
 * also call them directly when they already know the case.
 */
#include "handlers/backup_refusals.h"

#include <fmt/format.h>

#include "backup/download.h"
#include "backup/restic.h"
#include "core/id.h"
#include "core/log.h"
#include "handlers/answers.h"

namespace steerd::handlers {

api::ProblemResponse BackupsUnconfigured() {
  return Refusal(501, "backups_unconfigured", "Not implemented",
                 "this control plane has no backup repository");
}

api::ProblemResponse TenantNotRunningRefusal(const Error& err) {
  return Refusal(409, "tenant_not_running", "Conflict", err.Message());
}

api::ProblemResponse RepositoryBusyRefusal(std::string_view consequence) {
  // restic's own words name the lock's holder (host, process, user): the
  // caller learns only that it should come back.
  std::string detail = "the backup repository is busy with other work (such as its weekly prune); ";
  if (!consequence.empty()) {
    detail += consequence;
    detail += "; ";
  }
  detail += "try again in a few minutes";
  auto refusal = Refusal(409, "repository_busy", "Conflict", std::move(detail));
  refusal.problem.retry_after = kRepositoryBusyRetryAfter;
  return refusal;
}

api::ProblemResponse RepositoryUnreadableRefusal(const Error& err, std::string_view consequence) {
  // The same id goes into the log line and the answer, so a caller's report can be matched to the
  // logged cause. The consequence is inserted without a test for empty, unlike in the busy answer,
  // so pass a real phrase.
  const std::string id = NewID();
  Logf("api: backup repository cannot be read, request {}: {}", id, err.Message());
  auto refusal = Refusal(503, "repository_unavailable", "Service unavailable",
                         fmt::format("the backup repository cannot be read (its storage or server "
                                     "may be away); {}; try again once it is back (request {})",
                                     consequence, id));
  refusal.problem.retry_after = kRepositoryBusyRetryAfter;
  return refusal;
}

// Sentinels are tested before kinds: an error that also had the kind kConflict would otherwise get
// the general "conflict" code and lose its specific one.
api::ProblemResponse BackupRefusal(const Error& err) {
  if (err.IsSentinel(backup::ErrRepositoryNotConfigured())) return BackupsUnconfigured();
  if (err.IsSentinel(backup::ErrBackupRunning())) {
    return Refusal(409, "backup_running", "Conflict", err.Message());
  }
  // The error's own text is dropped here, neither answered nor logged.
  if (err.IsSentinel(backup::ErrRepositoryBusy())) return RepositoryBusyRefusal();
  if (err.IsSentinel(backup::ErrTenantNotRunning())) return TenantNotRunningRefusal(err);
  if (err.IsSentinel(backup::ErrDownloadsBusy())) {
    auto refusal =
        Refusal(503, "overloaded", "Service unavailable", err.Message() + "; try again later");
    // This case uses the API's general overload delay, not the repository's 60 seconds.
    refusal.problem.retry_after = api::kOverloadRetryAfter;
    return refusal;
  }
  if (err.Is(ErrorKind::kNotFound)) return NotFoundRefusal(err.Message());
  if (err.Is(ErrorKind::kConflict)) return ConflictRefusal(err.Message());
  return Internal(err);
}

}  // namespace steerd::handlers
