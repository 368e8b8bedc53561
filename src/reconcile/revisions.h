#pragma once

// The workload revisions the runtime reports, recorded as rows, and made
// active once the edge serves them.

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "reconcile/parts.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::reconcile {

class Revisions {
 public:
  explicit Revisions(Parts& p) : p_(p) {}
  Revisions(const Revisions&) = delete;
  Revisions& operator=(const Revisions&) = delete;

  Status RecordReadyRevision(const Context& ctx, const std::string& image, const db::Tenant& tenant,
                             const RuntimeObservation& obs);
  Status BackfillRevision(const Context& ctx, const std::string& tenant_id,
                          const RuntimeObservation& obs);
  Status ActivatePublishedRevisions(const Context& ctx, const std::vector<db::TenantRoute>& routes);

 private:
  Parts& p_;
};

}  // namespace steerd::reconcile
