/*
 * Declares the typed calls that store, finish, list and pick restore drills. Each takes a Context
 * and hands back its record, or an error, through Result, and goes through the one QueryHandle the
 * object holds.
 */
#pragma once

// The statements of the drill rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/drill.h"
#include "db/models.h"
#include "db/query_handle.h"

namespace steerd::db {

class DrillQueries {
 public:
  explicit DrillQueries(QueryHandle handle) : h_(std::move(handle)) {}

  // The parameter type is an alias of RestoreDrill, so the caller fills the whole row, ID and
  // CreatedAt included.
  Result<RestoreDrill> CreateRestoreDrill(const Context& ctx, const CreateRestoreDrillParams& arg);
  Result<RestoreDrill> FinishRestoreDrill(const Context& ctx, const FinishRestoreDrillParams& arg);
  Result<int64_t> LastRestoreDrillStartedAt(const Context& ctx);
  Result<std::vector<ListRestoreDrillsByTenantRow>> ListRestoreDrillsByTenant(
      const Context& ctx, const ListRestoreDrillsByTenantParams& arg);
  Result<NextRestoreDrillCandidateRow> NextRestoreDrillCandidate(const Context& ctx);
  // Shares its row type with NextRestoreDrillCandidate, so one handler can take either pick.
  Result<RestoreDrillCandidateForTenantRow> RestoreDrillCandidateForTenant(
      const Context& ctx, const std::string& tenant_id);
  Result<RunningRestoreDrillRow> RunningRestoreDrill(const Context& ctx);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
