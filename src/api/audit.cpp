/*
 * Writes rows to the audit store and answers requests that list them. A write takes its actor from
 * the principal carried by the request context, or from the caller through WriteAuditAs, and
 * stamps the row with a new id and the current time before inserting it. A listing turns the
 * request's raw parameters into a bounded query, then maps the stored rows to API entries; a store
 * failure becomes an internal problem answer.
 */
#include "api/audit.h"

#include "api/auth_principal.h"
#include "core/id.h"

namespace steerd::api {

std::string AuditActor(const RequestContext& ctx) {
  auto principal = PrincipalOf(ctx);
  if (principal == nullptr) return "system";
  return principal->actor;
}

Status WriteAuditAs(const RequestContext& ctx, AuditStore& store, std::string_view actor,
                    std::string_view action, std::string_view target_type,
                    std::string_view target_id, std::optional<std::string> payload_json) {
  AuditRow row;
  row.id = NewID();
  row.actor = actor;
  row.action = action;
  row.target_type = target_type;
  row.target_id = target_id;
  row.payload = std::move(payload_json);
  row.created_at = NowMillis();
  return store.Insert(ctx.Ctx(), row);
}

Status WriteAudit(const RequestContext& ctx, AuditStore& store, std::string_view action,
                  std::string_view target_type, std::string_view target_id,
                  std::optional<std::string> payload_json) {
  // The actor string is a temporary passed on as a view; it lives until this whole expression
  // ends, so WriteAuditAs can read it throughout.
  return WriteAuditAs(ctx, store, AuditActor(ctx), action, target_type, target_id,
                      std::move(payload_json));
}

AuditEntry MapAudit(const AuditRow& row) {
  AuditEntry e;
  e.action = row.action;
  e.actor = row.actor;
  e.created_at = InstantFromMillis(row.created_at);
  e.id = UuidOrZero(row.id);
  e.payload = row.payload;
  e.target_id = row.target_id;
  e.target_type = row.target_type;
  return e;
}

AuditQuery AuditQueryOf(const ListAuditParams& params) {
  AuditQuery q;
  q.limit = params.limit.value_or(50);
  // A limit below 1 counts as not given, so 0 or -3 gives 50, while 1000 is cut to 500 by the next
  // line.
  if (q.limit < 1) q.limit = 50;
  if (q.limit > 500) q.limit = 500;
  q.offset = params.offset.value_or(0);
  if (q.offset < 1) q.offset = 0;
  // An empty filter counts as no filter and stays unset in the query.
  if (params.target_type && !params.target_type->empty()) q.target_type = params.target_type;
  if (params.target_id && !params.target_id->empty()) q.target_id = params.target_id;
  return q;
}

ListAuditResponseObject ListAuditAnswer(const RequestContext& ctx, AuditStore& store,
                                        const ListAuditRequestObject& request) {
  auto rows = store.List(ctx.Ctx(), AuditQueryOf(request.params));
  if (!rows) return ProblemResponse{InternalProblem(rows.error())};
  ListAudit200JSONResponse out;
  out.items.reserve(rows->size());
  for (const auto& row : *rows) out.items.push_back(MapAudit(row));
  return out;
}

}  // namespace steerd::api
