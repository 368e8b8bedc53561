/*
 * Translates between audit rows and the parameters and records of the audit table's statements,
 * handing a statement's error back unchanged.
 */
#include "audit/db_store.h"

namespace steerd::audit {

Status QueriesAuditStore::Insert(const Context& ctx, const AuditRow& row) {
  auto inserted = q_.CreateAuditLog(ctx, {row.id, row.actor, row.action, row.target_type,
                                          row.target_id, row.payload, row.created_at});
  if (!inserted) return Fail(inserted.error());
  return {};
}

Result<std::vector<AuditRow>> QueriesAuditStore::List(const Context& ctx, const AuditQuery& query) {
  auto rows = q_.ListAuditLog(ctx, {query.target_type, query.target_id, query.offset, query.limit});
  if (!rows) return Fail(rows.error());
  std::vector<AuditRow> out;
  out.reserve(rows->size());
  // Rows is a local result, so its strings are moved out rather than copied. The braces are
  // positional: the order here has to follow AuditRow's own.
  for (auto& r : *rows) {
    out.push_back({std::move(r.ID), std::move(r.Actor), std::move(r.Action),
                   std::move(r.TargetType), std::move(r.TargetID), std::move(r.Payload),
                   r.CreatedAt});
  }
  return out;
}

}  // namespace steerd::audit
