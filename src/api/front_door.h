#pragma once

#include <vector>

#include "api/dispatch.h"
#include "api/operations.h"
#include "http/message.h"

namespace steerd::api {

// The body limit of the feedback intake: 5 MiB and 128 KiB.
inline constexpr uint64_t kFeedbackBodyLimit = 5'373'952;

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

// The requests the front door answers at once, without touching the database
// or anything else that may block: the liveness probe. The server runs them
// on its I/O tasks so that they never wait behind busy handlers.
bool AnswersAtOnce(const http::Request& r);

}  // namespace steerd::api
