/*
 * Sends each request of the API listeners to the part that serves it and, from the header alone,
 * decides how its body is read and what standing it has. FrontDoor tests paths in a fixed order:
 * redirects, sign-in, the feedback intake, the API tree, then the console. FrontDoorBodyPlan and
 * FrontDoorAdmission match against a second router built from the same route table, so they find
 * the operation the API tree would pick. DirectRequests selects the requests that need not wait
 * for a handler.
 */
#include "api/front_door.h"

#include <memory>

#include "api/binding.h"
#include "api/router.h"
#include "api/routes.h"
#include "core/percent.h"

namespace steerd::api {
namespace {

constexpr std::string_view kFeedbackIntake = "/v1/feedback/intake";

// Whether the path is the feedback intake's, matched as the router matches,
// segment by decoded segment, so that an escaped spelling of the path cannot
// pass its body limit by.
bool IsFeedbackIntake(std::string_view path) {
  // Without an escape every segment decodes to itself.
  if (path.find('%') == std::string_view::npos) return path == kFeedbackIntake;
  // Segments are decoded one at a time and joined again, so /v1/feedback/%69ntake becomes
  // /v1/feedback/intake and matches. A segment that does not decode is kept as written.
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    auto decoded = PercentDecode(seg);
    out += decoded ? *decoded : std::string(seg);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out == kFeedbackIntake;
}

// The route table matched as the API tree's router matches it.
const Router& RouteMatcher() {
  static const Router matcher = [] {
    Router r;
    // Routes are added in table order and without a handler: only Match is used, and its callers
    // take the result as an index into RouteTable().
    for (const auto& route : RouteTable()) {
      r.Handle(route.method, route.path, nullptr, route.serve_head);
    }
    return r;
  }();
  return matcher;
}

bool IsReadinessProbe(const http::Request& r) {
  return (r.path == "/readyz" || r.path == "/healthz") && (r.method == "GET" || r.method == "HEAD");
}

}  // namespace

http::BodyPlan FrontDoorBodyPlan(const http::Request& r) {
  // FrontDoor hands these paths to sign_in, so the route table does not decide their plan.
  if (r.path.starts_with("/v1/auth/")) return {};
  if (auto route = RouteMatcher().Match(r.method, r.path)) {
    return BodyPlanOf(RouteTable()[*route]);
  }
  return {};
}

http::Admitter FrontDoorAdmission(HeaderCredentials credentials) {
  using Standing = http::Admission::Standing;
  // The problem moves into the closure because it is written only later, when the admission's
  // writer is called.
  auto refused = [](ProblemResponse answer) {
    return http::Admission{
        Standing::kRefused, {}, [answer = std::move(answer)](http::ResponseWriter& w) {
          (void)WriteProblem(w, answer.problem);
        }};
  };
  return [credentials = std::move(credentials), refused](const http::Request& r) {
    auto route = RouteMatcher().Match(r.method, r.path);
    // Outside the operations (the console, sign-in) no body is read: an
    // operator's session still counts as one, anyone else is a stranger.
    if (!route) {
      // operator_session returns the refusal, so a set value means there is no valid session and
      // gives kAnonymous.
      return http::Admission{
          credentials.operator_session(r) ? Standing::kAnonymous : Standing::kOperator, {}, {}};
    }
    // The first header parameter with a check of its own settles the outcome, and the operator
    // session is then not looked at; other headers are passed over.
    for (const auto& param : RouteTable()[*route].params) {
      if (param.in != ParamIn::kHeader) continue;
      const auto* check = param.name == "X-Vyr-Feedback-Token"  ? &credentials.feedback
                          : param.name == "X-Vyr-Control-Token" ? &credentials.control
                                                                : nullptr;
      if (check == nullptr) continue;
      auto tenant = (*check)(r.headers.Get(param.name));
      if (!tenant) return refused(std::move(tenant.error()));
      return http::Admission{Standing::kBounded, "tenant " + *tenant, {}};
    }
    // Reached when the operation names no token header. Here a missing session is a refusal, not
    // the anonymous standing given above.
    if (auto refusal = credentials.operator_session(r)) return refused(std::move(*refusal));
    return http::Admission{Standing::kOperator, {}, {}};
  };
}

http::Handler FrontDoor(Operations& ops, FrontDoorOptions options) {
  // HandlerWithOptions keeps only a reference to the dispatcher. The lambda returned below
  // captures this shared pointer, though its body never uses it, to keep that reference valid.
  auto dispatcher = std::make_shared<Dispatcher>(ops, std::move(options.middlewares));
  http::Handler api = HandlerWithOptions(*dispatcher);
  http::Handler sign_in = options.sign_in;
  http::Handler console = options.console;
  return [dispatcher, api, sign_in, console](http::ResponseWriter& w, http::Request& r) {
    const std::string& p = r.path;
    if (!IsCleanPath(p)) {
      WriteRedirect(w, r, CleanPath(p));
      return;
    }
    // A subtree's bare name redirects into the subtree.
    if (p == "/v1" || p == "/v1/auth") {
      WriteRedirect(w, r, p + "/");
      return;
    }
    // Sign-in and the intake are tested before the general /v1/ prefix, which would otherwise
    // claim both.
    if (p.starts_with("/v1/auth/")) {
      if (sign_in) {
        sign_in(w, r);
      } else {
        WriteNotFound(w);
      }
      return;
    }
    if (IsFeedbackIntake(p)) {
      // Set before api runs, because the limit must stand when the body is read.
      r.body->SetLimit(kFeedbackBodyLimit);
      api(w, r);
      return;
    }
    if (p.starts_with("/v1/") || p == "/healthz" || p == "/livez" || p == "/readyz") {
      api(w, r);
      return;
    }
    if (console) {
      console(w, r);
    } else {
      WriteNotFound(w);
    }
  };
}

bool AnswersAtOnce(const http::Request& r) {
  return r.path == "/livez" && (r.method == "GET" || r.method == "HEAD");
}

std::function<bool(const http::Request&)> DirectRequests(
    std::shared_ptr<const http::HandlerLoad> load) {
  return [load = std::move(load)](const http::Request& r) {
    // Without a load only the liveness probe qualifies. Stalled is asked anew for each readiness
    // probe, so the choice follows the handlers' present state.
    return AnswersAtOnce(r) || (load && IsReadinessProbe(r) && load->Stalled());
  };
}

}  // namespace steerd::api
