#pragma once

// How the backup operations, the operators' and the tenants' own, answer a
// backup service that refused or failed.

#include "api/problem.h"
#include "core/error.h"

namespace steerd::handlers {

// 501 "backups_unconfigured": this control plane has no backup repository.
api::ProblemResponse BackupsUnconfigured();

// No repository 501; another backup running 409 "backup_running"; the
// repository held by other work past the request's wait 409
// "repository_busy"; a tenant that cannot be backed up yet 409; an unknown
// tenant 404. Anything else is this host's fault: 500.
api::ProblemResponse BackupRefusal(const Error& err);

}  // namespace steerd::handlers
