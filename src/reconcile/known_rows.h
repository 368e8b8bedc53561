#pragma once

// What a few set-wise reads found of many tenants' rows, so a pass decides
// about every tenant in memory instead of reading each one's rows on its own.
// Private to the reconcile module and its tests.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "db/queries.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::reconcile {

// Rows of one kind, each found by a key it holds itself: a pass keeps
// thousands, and an index of views copies none of their keys. Where two rows
// share a key, the later one is found.
template <typename Row>
class RowIndex {
 public:
  void Fill(std::vector<Row> rows, std::string Row::*key) {
    rows_ = std::move(rows);
    index_.clear();
    index_.reserve(rows_.size());
    for (Row& r : rows_) index_.insert_or_assign(std::string_view(r.*key), &r);
  }
  const Row* Find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
  }
  Row* Find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
  }
  bool Contains(std::string_view key) const { return index_.contains(key); }

 private:
  std::vector<Row> rows_;  // never grows once filled: the index points into it
  std::unordered_map<std::string_view, Row*> index_;
};

struct KnownRows {
  // The tenants the reads were keyed on, as views of the ids of the tenants
  // they were read for (which outlive them): for them a missing row is a row
  // that does not exist; any other tenant is read on its own.
  std::unordered_set<std::string_view> tenants;
  RowIndex<db::TenantDeployment> deployments;                   // by tenant id
  RowIndex<db::GetTenantAuthRow> auth;                          // by tenant id
  std::unordered_map<std::string, int64_t> live_import_trials;  // by source tenant id
  // The workloads with their active revisions' endpoints and units.
  RowIndex<db::ListWorkloadActiveRevisionsRow> workloads;  // by tenant id
  RowIndex<db::TenantRoute> routes;                        // the active ones, by host
  // The copies' instances with their backups' digests, by copy tenant id.
  RowIndex<db::ListSnapshotInstancesByTenantsRow> instances;
  // The AI keys the issuer answered for, by tenant id; a tenant missing here
  // is asked for on its own.
  CredentialKeys ai_keys;

  bool Covers(const std::string& tenant_id) const { return tenants.contains(tenant_id); }
  // Whether an active route already carries exactly what the wanted route
  // names, so ensuring it would change nothing.
  bool RouteListed(const RouteSpec& spec) const;
};

// One of the known rows, or an error of kind kNoRows as a read of a row that
// does not exist answers.
template <typename Row>
Result<Row> KnownRow(const RowIndex<Row>& rows, const std::string& key) {
  const Row* row = rows.Find(key);
  if (row == nullptr) return Fail(Error::Of(ErrorKind::kNoRows));
  return *row;
}

// The active tenants, newest first, and the rows of theirs that a rollout
// compares with what runs: their deployments, sign-in rows, live import
// trials, workloads with the workloads' active revisions, the copies'
// instances, and every active route. A fixed number of statements, whatever
// the number of tenants.
struct RolloutRows {
  std::vector<db::Tenant> tenants;
  KnownRows known;  // its views point into tenants
};
Result<RolloutRows> ReadRolloutRows(const Context& ctx, db::Queries& q);

// What an activation decides on, of the tenants whose generations the edge
// serves: their workloads with the number of live revisions each has, and
// the served revisions that are recorded; two statements. The workloads
// depend only on which tenants have routes, so they are read while observe,
// called once on the caller's thread, finds which revisions are served.
struct ActivationRows {
  RowIndex<db::ListWorkloadLiveCountsRow> workloads;      // by tenant id
  RowIndex<db::ListWorkloadRevisionStatesRow> revisions;  // by id
};

// Revision ids that cannot be row keys are left out: the runtime names
// revisions itself, and one malformed id would fail the read for every
// tenant; such a revision reads as not recorded.
Result<ActivationRows> ReadActivationRows(const Context& ctx, db::Queries& q,
                                          const std::vector<std::string>& tenant_ids,
                                          const std::function<std::vector<std::string>()>& observe);

}  // namespace steerd::reconcile
