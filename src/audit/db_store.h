#pragma once

#include "audit/audit.h"
#include "db/queries.h"

namespace steerd::audit {

// The audit log in the control database's audit table. The query object must
// outlive the store; it should be the pool's, so that a row is written
// outside the transaction of the change it records.
class QueriesAuditStore : public AuditStore {
 public:
  explicit QueriesAuditStore(db::Queries& q) : q_(q) {}

  Status Insert(const Context& ctx, const AuditRow& row) override;
  Result<std::vector<AuditRow>> List(const Context& ctx, const AuditQuery& query) override;

 private:
  db::Queries& q_;
};

}  // namespace steerd::audit
