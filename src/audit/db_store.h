#pragma once

#include <utility>

#include "audit/audit.h"
#include "db/audit_queries.h"

namespace steerd::audit {

// The audit log in the control database's audit table. The statements'
// handle must outlive the store; it should be the pool's, so that a row is
// written outside the transaction of the change it records.
class QueriesAuditStore : public AuditStore {
 public:
  explicit QueriesAuditStore(db::AuditQueries q) : q_(std::move(q)) {}

  Status Insert(const Context& ctx, const AuditRow& row) override;
  Result<std::vector<AuditRow>> List(const Context& ctx, const AuditQuery& query) override;

 private:
  db::AuditQueries q_;
};

}  // namespace steerd::audit
