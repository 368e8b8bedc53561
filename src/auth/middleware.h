#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/dispatch.h"
#include "api/problem.h"
#include "auth/signed.h"
#include "http/message.h"

namespace steerd::auth {

// Who may call an operation.
enum class AccessClass {
  kPublic,        // no operator session; the operation checks its own credential
  kAnyPrincipal,  // any signed-in operator
  kRole,          // a signed-in operator holding at least the role named
};

struct OperationAccess {
  AccessClass access = AccessClass::kAnyPrincipal;
  std::string_view role;  // kRole only
};

// The fixed class of an operation of the route table. A name the tables do
// not know needs a principal and no role.
OperationAccess AccessOf(std::string_view operation);

// The settings of operator authentication.
struct AuthSettings {
  // Compared byte for byte with "oidc"; anything else is development mode, in
  // which every guarded operation runs as "dev" with role admin.
  std::string mode;
  // The key of every signed value; empty outside mode "oidc", so then nothing
  // verifies.
  std::string session_secret;
  // The wall clock in Unix seconds; empty means the system clock.
  std::function<int64_t()> now_unix;
};

// The token of an "Authorization: Bearer <token>" header (the scheme in any
// letter case, the token trimmed), or empty.
std::string BearerToken(const http::Request& r);

// Whether a request comes from a page of this same site: its Origin names the
// host the request was sent to, or, with no Origin, Sec-Fetch-Site says
// "same-origin".
bool SameOrigin(const http::Request& r);

// Finds and checks operator sessions.
class Authenticator {
 public:
  explicit Authenticator(AuthSettings settings);

  bool Enforced() const;
  const std::string& Secret() const { return settings_.session_secret; }
  int64_t NowUnix() const;

  struct Found {
    SessionClaims session;
    bool from_cookie = false;
  };
  // The request's valid session: the first steerd_session cookie when it
  // verifies, else the bearer token when that does. Looks at the request in
  // every mode.
  std::optional<Found> SessionFromRequest(const http::Request& r) const;

  // The caller of a guarded request: the session's principal in mode "oidc"
  // (the 401 problem without one, and 403 for a cookie-borne session on an
  // unsafe method from another origin); "dev" with role admin otherwise.
  struct Outcome {
    std::string actor;
    std::string role;
    std::optional<api::ProblemResponse> refusal;
  };
  Outcome Authenticate(const http::Request& r) const;

 private:
  AuthSettings settings_;
};

// The one middleware around every operation: public operations pass with no
// principal; the others need one, and those with a role need that role.
api::StrictMiddlewareFunc AuthMiddleware(std::shared_ptr<const Authenticator> auth);

// The answers of this layer.
api::ProblemResponse UnauthorizedProblem();
api::ProblemResponse CrossOriginProblem();

}  // namespace steerd::auth
