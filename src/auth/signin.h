#pragma once

#include <functional>
#include <memory>
#include <string>

#include "auth/config.h"
#include "auth/middleware.h"
#include "core/context.h"
#include "core/error.h"
#include "http/message.h"
#include "oidc/client.h"

namespace steerd::auth {

// Makes the OpenID Connect client of the identity provider (discovery).
using OidcClientFactory =
    std::function<Result<oidc::Client>(const Context& ctx, const AuthConfig& config)>;

// Discovery of the configured issuer; a failure reads "oidc discovery: ...".
Result<oidc::Client> DiscoverOidcClient(const Context& ctx, const AuthConfig& config);

struct SignInOptions {
  AuthConfig config;
  // The session checks shared with the operations (mode, secret, clock).
  std::shared_ptr<const Authenticator> auth;
  // Empty means DiscoverOidcClient.
  OidcClientFactory new_provider;
};

// The operator sign-in endpoints under "/v1/auth/": login, cli, callback,
// logout and me. The provider's client is made at the first login that needs
// it and kept for the life of the handler; a failed discovery is tried again
// by the next request.
http::Handler SignInHandler(SignInOptions options);

// What the front door needs of operator authentication for one mode and its
// settings: the middleware around every operation and the sign-in endpoints,
// sharing one authenticator.
struct OperatorAuth {
  std::shared_ptr<const Authenticator> authenticator;
  api::StrictMiddlewareFunc middleware;
  http::Handler sign_in;
};
OperatorAuth BuildOperatorAuth(std::string mode, AuthConfig config,
                               OidcClientFactory new_provider = nullptr);

}  // namespace steerd::auth
