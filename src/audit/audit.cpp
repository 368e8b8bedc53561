/*
 * Records audit rows and answers the audit listing. On the write side, WriteAudit works out the
 * actor from the request context and hands over to WriteAuditAs, which builds the row and inserts
 * it. On the read side, ListAuditAnswer turns request parameters into a bounded query, runs it on
 * the store and maps each row to its API form. Nothing is kept between calls; the caller supplies
 * the store.
 */
#include "audit/audit.h"

#include "auth/principal.h"
#include "core/id.h"

namespace steerd::audit {

std::string AuditActor(const api::RequestContext& ctx) {
  auto principal = auth::PrincipalOf(ctx);
  if (principal == nullptr) return "system";
  return principal->actor;
}

Status WriteAuditAs(const api::RequestContext& ctx, AuditStore& store, std::string_view actor,
                    std::string_view action, std::string_view target_type,
                    std::string_view target_id, std::optional<std::string> payload_json) {
  // The id and the timestamp are made here, so callers cannot set them, and two calls with the
  // same arguments give two separate rows.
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

Status WriteAudit(const api::RequestContext& ctx, AuditStore& store, std::string_view action,
                  std::string_view target_type, std::string_view target_id,
                  std::optional<std::string> payload_json) {
  // The temporary string from AuditActor lives until this full expression ends, so the view of it
  // stays valid throughout the call.
  return WriteAuditAs(ctx, store, AuditActor(ctx), action, target_type, target_id,
                      std::move(payload_json));
}

api::AuditEntry MapAudit(const AuditRow& row) {
  api::AuditEntry e;
  e.action = row.action;
  e.actor = row.actor;
  e.created_at = api::InstantFromMillis(row.created_at);
  e.id = api::UuidOrZero(row.id);
  e.payload = row.payload;
  e.target_id = row.target_id;
  e.target_type = row.target_type;
  return e;
}

AuditQuery AuditQueryOf(const api::ListAuditParams& params) {
  AuditQuery q;
  q.limit = params.limit.value_or(50);
  // A limit below 1 falls back to the default instead of being raised to 1: 0 and -5 both give 50,
  // while 900 is cut to 500 below.
  if (q.limit < 1) q.limit = 50;
  if (q.limit > 500) q.limit = 500;
  q.offset = params.offset.value_or(0);
  if (q.offset < 1) q.offset = 0;
  // An empty string is left out of the query, since passing it on would ask for rows whose target
  // type is itself empty.
  if (params.target_type && !params.target_type->empty()) q.target_type = params.target_type;
  if (params.target_id && !params.target_id->empty()) q.target_id = params.target_id;
  return q;
}

api::ListAuditResponseObject ListAuditAnswer(const api::RequestContext& ctx, AuditStore& store,
                                             const api::ListAuditRequestObject& request) {
  auto rows = store.List(ctx.Ctx(), AuditQueryOf(request.params));
  if (!rows) return api::ProblemResponse{api::InternalProblem(rows.error())};
  api::ListAudit200JSONResponse out;
  out.items.reserve(rows->size());
  for (const auto& row : *rows) out.items.push_back(MapAudit(row));
  return out;
}

}  // namespace steerd::audit
