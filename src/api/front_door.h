#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/dispatch.h"
#include "api/limits.h"
#include "api/operations.h"
#include "api/problem.h"
#include "http/load.h"
#include "http/message.h"

namespace steerd::api {

struct FrontDoorOptions {
  // Wrapped around every operation; the last one runs first.
  std::vector<StrictMiddlewareFunc> middlewares;
  // The sign-in endpoints under "/v1/auth/"; absent, those paths get 404.
  http::Handler sign_in;
  // Everything outside "/v1/" and the probes; absent, those paths get 404.
  http::Handler console;
};

// The one handler of the API listeners: the API tree for "/v1/" and the three
// probes, the feedback intake behind its body limit, the sign-in endpoints
// and the console. The operations object must outlive the handler.
http::Handler FrontDoor(Operations& ops, FrontDoorOptions options = {});

// How the front door reads a request's body, from its header alone: as the
// operation the request reaches declares (a JSON record, the feedback form,
// a pushed archive streamed to its spool), and not at all where nothing
// reads it; and whether that operation runs long (BodyPlanOf).
http::BodyPlan FrontDoorBodyPlan(const http::Request& r);

// The checks of the credentials a request carries in its header, each
// without blocking (a signature, no database): what remains of each (the
// tenant's row, the operator's role) stays with the operation.
struct HeaderCredentials {
  // The operator session an operation needs: nothing when the request has
  // one that counts, else the answer that refuses it.
  std::function<std::optional<ProblemResponse>(const http::Request&)> operator_session;
  // The tenant a feedback or a control token is genuine for, else the answer
  // that refuses it.
  std::function<std::expected<std::string, ProblemResponse>(std::string_view token)> feedback;
  std::function<std::expected<std::string, ProblemResponse>(std::string_view token)> control;
};

// Admits a request by the credential its operation takes: a tenant's token
// for the operations that name one in a header, an operator session for
// every other. One without a valid credential is refused with the answer
// its operation would give (the server answers it at once when it has a
// body to read or runs long, and leaves any other to its handler, as a
// stranger's). A request outside the operations counts as an operator's
// with a valid operator session and as a stranger's without.
http::Admitter FrontDoorAdmission(HeaderCredentials credentials);

// The requests the front door answers at once, without touching the database
// or anything else that may block: the liveness probe. The server runs them
// on its I/O tasks so that they never wait behind busy handlers.
bool AnswersAtOnce(const http::Request& r);

// The same, and the readiness probes while the handlers are stalled: they
// then fail from the handlers' load alone, without waiting for a handler.
std::function<bool(const http::Request&)> DirectRequests(
    std::shared_ptr<const http::HandlerLoad> load);

}  // namespace steerd::api
