#include "api/front_door.h"

#include <memory>

#include "api/router.h"

namespace steerd::api {

http::Handler FrontDoor(Operations& ops, FrontDoorOptions options) {
  auto dispatcher = std::make_shared<Dispatcher>(ops, std::move(options.middlewares));
  http::Handler api = HandlerWithOptions(*dispatcher);
  http::Handler sign_in = options.sign_in;
  http::Handler console = options.console;
  return [dispatcher, api, sign_in, console](http::ResponseWriter& w, http::Request& r) {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      WriteRedirect(w, r, clean);
      return;
    }
    const std::string& p = r.path;
    // A subtree's bare name redirects into the subtree.
    if (p == "/v1" || p == "/v1/auth") {
      WriteRedirect(w, r, p + "/");
      return;
    }
    if (p.starts_with("/v1/auth/")) {
      if (sign_in) {
        sign_in(w, r);
      } else {
        WriteNotFound(w);
      }
      return;
    }
    if (p == "/v1/feedback/intake") {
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

}  // namespace steerd::api
