#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/file.h"
#include "core/context.h"
#include "core/error.h"

namespace steerd::auth {

// The authentication mode that asks for operator sessions; any other mode is
// development mode.
inline constexpr std::string_view kAuthModeOidc = "oidc";

// Operator sign-in settings; all empty unless the mode is "oidc".
struct AuthConfig {
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;
  std::vector<std::string> scopes;
  std::set<std::string, std::less<>> allow;  // operator user names, exact
  std::string session_secret;                // key of every signed value (bytes)
};

// Splits at ",", trims each name, keeps the non-empty ones.
std::set<std::string, std::less<>> ParseAllowlist(std::string_view text);

// Loads the stored session secret, storing the configured one (or a random
// one when none is configured) first when nothing is stored yet.
using SessionSecretLoader =
    std::function<Result<std::string>(const Context& ctx, std::string_view configured)>;

// The sign-in settings of the [auth] section. Outside mode "oidc" they are
// empty and the secret is neither read nor made. Fails with the loader's
// error, or with "auth=oidc requires: ..." naming what is missing.
Result<AuthConfig> ResolveAuthConfig(const Context& ctx, const config::Auth& section,
                                     const SessionSecretLoader& load_secret);

}  // namespace steerd::auth
