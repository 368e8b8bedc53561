#pragma once

// The audit log: one row per state-changing action, written after the change,
// and the listing operators page through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/operations.h"
#include "api/records.h"
#include "api/records_json.h"
#include "core/context.h"
#include "core/error.h"

namespace steerd::audit {

// One stored row.
struct AuditRow {
  std::string id;
  std::string actor;
  std::string action;
  std::string target_type;
  std::string target_id;
  std::optional<std::string> payload;  // compact JSON text
  int64_t created_at = 0;              // Unix milliseconds
};

// An absent filter admits every row.
struct AuditQuery {
  std::optional<std::string> target_type;
  std::optional<std::string> target_id;
  int32_t offset = 0;
  int32_t limit = 50;
};

// Where audit rows are kept: the control database's audit table.
class AuditStore {
 public:
  virtual ~AuditStore() = default;
  virtual Status Insert(const Context& ctx, const AuditRow& row) = 0;
  // Newest first, filtered, then offset and limit.
  virtual Result<std::vector<AuditRow>> List(const Context& ctx, const AuditQuery& query) = 0;
};

// The actor of an action run with this context: the operator's name, or
// "system" when no operator is behind it.
std::string AuditActor(const api::RequestContext& ctx);

// Records one action with an explicit actor; the payload is compact JSON text
// (none: a null column). Returns the store's error.
Status WriteAuditAs(const api::RequestContext& ctx, AuditStore& store, std::string_view actor,
                    std::string_view action, std::string_view target_type,
                    std::string_view target_id, std::optional<std::string> payload_json);

// The same with the actor taken from the context.
Status WriteAudit(const api::RequestContext& ctx, AuditStore& store, std::string_view action,
                  std::string_view target_type, std::string_view target_id,
                  std::optional<std::string> payload_json);

// An answer record as an audit payload; one that cannot be encoded is no
// payload.
template <typename Record>
std::optional<std::string> AuditPayload(const Record& record) {
  auto text = api::EncodeRecord(record);
  if (!text) return std::nullopt;
  return std::move(*text);
}

api::AuditEntry MapAudit(const AuditRow& row);

// The paging rules of the listing: limit 50 when absent or below 1, at most
// 500; offset 0 when absent or negative; empty filters admit everything.
AuditQuery AuditQueryOf(const api::ListAuditParams& params);

// The ListAudit operation over a store: 200 with the page, or the 500
// problem of the store's error.
api::ListAuditResponseObject ListAuditAnswer(const api::RequestContext& ctx, AuditStore& store,
                                             const api::ListAuditRequestObject& request);

}  // namespace steerd::audit
