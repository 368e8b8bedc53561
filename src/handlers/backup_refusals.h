#pragma once

// How the backup operations, the operators' and the tenants' own, answer a
// backup service that refused or failed.

#include <chrono>
#include <string_view>

#include "api/problem.h"
#include "core/error.h"

namespace steerd::handlers {

// 501 "backups_unconfigured": this control plane has no backup repository.
api::ProblemResponse BackupsUnconfigured();

// No repository 501; another backup running 409 "backup_running"; the
// repository held by other work past the request's wait 409
// "repository_busy"; a tenant whose workloads are not recorded running 409
// "tenant_not_running", saying why; as many archive downloads under way as
// the tenant, or the spool, may have 503 "overloaded" with Retry-After; a
// tenant that cannot be backed up yet 409; an unknown tenant 404. Anything
// else is this host's fault: 500.
api::ProblemResponse BackupRefusal(const Error& err);

// 409 "tenant_not_running", its detail the error's message (what does not
// run, and why): nothing of the tenant runs to back up or compare with.
api::ProblemResponse TenantNotRunningRefusal(const Error& err);

// 409 "repository_busy" with Retry-After: the repository (or this control
// plane's backup lock) stayed held by other work for as long as the request
// could wait. `consequence`, when given, tells the caller what was and was
// not done.
api::ProblemResponse RepositoryBusyRefusal(std::string_view consequence = {});

// 503 "repository_unavailable" with Retry-After: the repository could not be
// read (its storage gone, its server down) where what it holds decides.
// restic's words name the repository, so they are logged under the request
// id the answer gives, never answered. `consequence` as above.
api::ProblemResponse RepositoryUnreadableRefusal(const Error& err, std::string_view consequence);

// How long a caller turned away by a busy repository is asked to wait: a
// prune holds it for minutes.
inline constexpr std::chrono::seconds kRepositoryBusyRetryAfter{60};

}  // namespace steerd::handlers
