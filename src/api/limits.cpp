#include "api/limits.h"

#include <algorithm>
#include <array>

namespace steerd::api {
namespace {

// Operations that may hold their handler for many seconds: each waits up to
// a minute for a tenant's work lock while a reconcile pass (or another
// request) works on the tenant, and a permanent deletion then erases the
// tenant and its backup instances.
constexpr std::array<std::string_view, 5> kLongRunning = {
    "ArchiveTenant",          "DeletePreview", "DeleteSelfSnapshotInstance",
    "DeleteTenantDeployment", "ReseedTenant",
};

}  // namespace

http::BodyPlan BodyPlanOf(const RouteSpec& route) {
  http::BodyPlan plan;
  switch (route.body) {
    case BodyKind::kJson:
      plan.max_bytes = kJsonBodyLimit;
      break;
    case BodyKind::kMultipart:
      plan.max_bytes = kFeedbackBodyLimit;
      break;
    case BodyKind::kRaw:
      plan.max_bytes = kPushedArchiveLimit;
      plan.streamed = true;
      break;
    case BodyKind::kNone:
      // Nothing reads a body sent to an operation that declares none: it is
      // never read, and the connection closes after the answer.
      break;
  }
  plan.long_running =
      std::find(kLongRunning.begin(), kLongRunning.end(), route.operation) != kLongRunning.end();
  return plan;
}

std::optional<std::chrono::milliseconds> StatementTimeoutOf(std::string_view operation) {
  if (operation == "GetHealth" || operation == "GetLive" || operation == "GetReady") {
    return std::nullopt;
  }
  // Drops the tenant's database and role, which takes as long as the
  // database is large.
  if (operation == "DeleteTenantDeployment") return std::chrono::minutes(2);
  return kStatementTimeout;
}

}  // namespace steerd::api
