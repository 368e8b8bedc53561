#include "api/limits.h"

namespace steerd::api {

http::BodyPlan BodyPlanOf(const RouteSpec& route) {
  switch (route.body) {
    case BodyKind::kJson:
      return {kJsonBodyLimit};
    case BodyKind::kMultipart:
      return {kFeedbackBodyLimit};
    case BodyKind::kRaw:
      return {kPushedArchiveLimit, /*streamed=*/true};
    case BodyKind::kNone:
      break;
  }
  // Nothing reads a body sent to an operation that declares none: it is
  // never read, and the connection closes after the answer.
  return {};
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
