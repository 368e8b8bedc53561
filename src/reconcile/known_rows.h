#pragma once

// What a few set-wise reads found of many tenants' rows, so a pass decides
// about every tenant in memory instead of reading each one's rows on its own.
// Private to the reconcile module and its tests.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "db/queries.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::reconcile {

struct KnownRows {
  // The tenants the reads were keyed on: for them a missing row is a row
  // that does not exist; any other tenant is read on its own.
  std::unordered_set<std::string> tenants;
  std::unordered_map<std::string, db::TenantDeployment> deployments;  // by tenant id
  std::unordered_map<std::string, db::GetTenantAuthRow> auth;         // by tenant id
  std::unordered_map<std::string, int64_t> live_import_trials;        // by source tenant id
  // The workloads with their active revisions' endpoints and units.
  std::unordered_map<std::string, db::ListWorkloadActiveRevisionsRow> workloads;  // by tenant id
  std::unordered_map<std::string, db::TenantRoute> routes;  // the active ones, by host
  // The copies' instances with their backups' digests, by copy tenant id.
  std::unordered_map<std::string, db::ListSnapshotInstancesByTenantsRow> instances;
  // The AI keys the issuer answered for, by tenant id; a tenant missing here
  // is asked for on its own.
  std::map<std::string, std::string> ai_keys;

  bool Covers(const std::string& tenant_id) const { return tenants.contains(tenant_id); }
  // Whether an active route already carries exactly what the wanted route names, so
  // ensuring it would change nothing.
  bool RouteListed(const RouteSpec& spec) const;
};

// One of the known rows, or an error of kind kNoRows as a read of a row that
// does not exist answers.
template <typename Row>
Result<Row> KnownRow(const std::unordered_map<std::string, Row>& rows, const std::string& key) {
  auto it = rows.find(key);
  if (it == rows.end()) return Fail(Error::Of(ErrorKind::kNoRows));
  return it->second;
}

// The rows of the tenants that a rollout compares with what runs: their
// deployments, sign-in rows, live import trials, workloads with the
// workloads' active revisions, the copies' instances, and every active route.
// A fixed number of statements, whatever the number of tenants.
Result<KnownRows> ReadRolloutRows(const Context& ctx, db::Queries& q,
                                  const std::vector<db::Tenant>& tenants);

// What an activation decides on, of the tenants whose generations the edge
// serves: their workloads with the number of live revisions each has, and
// the served revisions that are recorded; two statements.
struct ActivationRows {
  std::unordered_map<std::string, db::ListWorkloadLiveCountsRow> workloads;      // by tenant id
  std::unordered_map<std::string, db::ListWorkloadRevisionStatesRow> revisions;  // by id
};

// Revision ids that cannot be row keys are left out: the runtime names
// revisions itself, and one malformed id would fail the read for every
// tenant; such a revision reads as not recorded.
Result<ActivationRows> ReadActivationRows(const Context& ctx, db::Queries& q,
                                          const std::vector<std::string>& tenant_ids,
                                          std::vector<std::string> revision_ids);

}  // namespace steerd::reconcile
