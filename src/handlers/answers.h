#pragma once

// Shorthands for the answers of the operations.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api/problem.h"
#include "api/uuid.h"
#include "audit/audit.h"
#include "core/error.h"

namespace steerd::handlers {

inline api::ProblemResponse Refusal(int status, std::string code, std::string title,
                                    std::string detail) {
  return api::ProblemAnswer(status, std::move(code), std::move(title), std::move(detail));
}
inline api::ProblemResponse ValidationRefusal(std::string detail) {
  return Refusal(400, "validation_failed", "Validation failed", std::move(detail));
}
inline api::ProblemResponse NotFoundRefusal(std::string detail) {
  return Refusal(404, "not_found", "Not found", std::move(detail));
}
inline api::ProblemResponse ConflictRefusal(std::string detail) {
  return Refusal(409, "conflict", "Conflict", std::move(detail));
}
// A control token that is not genuine, or names no tenant that may use it:
// every such refusal is the same, so a caller learns nothing of which.
inline api::ProblemResponse InvalidControlTokenRefusal() {
  return Refusal(401, "invalid_control_token", "Unauthorized", "invalid control capability");
}
// A collaborator missing from the configuration, named by its key.
inline api::ProblemResponse NotConfiguredKey(const std::string& key) {
  return Refusal(501, "not_configured", "Not configured",
                 key + " is not set in steerd's configuration");
}
inline api::ProblemResponse FromError(const Error& err) {
  return api::ProblemResponse{api::ProblemFromError(err)};
}
inline api::ProblemResponse Internal(const Error& err) {
  return api::ProblemResponse{api::InternalProblem(err)};
}

// The id of a path parameter as it is stored.
inline std::string IdText(const api::Uuid& id) { return id.ToString(); }

// The success answer of the operation, made of the record, once the audit
// row with the record as payload is written; when the row cannot be written,
// the 500 problem (what was changed stays changed).
template <typename Resp, typename Record>
Resp Audited(const api::RequestContext& ctx, audit::AuditStore& store, std::string_view action,
             std::string_view target_type, const std::string& target_id, Record record) {
  std::variant_alternative_t<1, Resp> out;
  static_cast<Record&>(out) = std::move(record);
  if (auto st = audit::WriteAudit(ctx, store, action, target_type, target_id,
                                  audit::AuditPayload(static_cast<const Record&>(out)));
      !st) {
    return Resp(Internal(st.error()));
  }
  return Resp(std::move(out));
}

// Whether an answer is the operation's success.
template <typename Resp>
bool Succeeded(const Resp& resp) {
  return resp.index() == 1;
}

}  // namespace steerd::handlers
