#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/client.h"

namespace steerd::oidc {

// What a provider's discovery document says about it (OpenID Connect
// Discovery 1.0), as far as the sign-in uses it.
struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string device_authorization_endpoint;  // may be empty
  std::string userinfo_endpoint;              // may be empty
  std::string jwks_uri;
  // "id_token_signing_alg_values_supported"; may be empty.
  std::vector<std::string> id_token_signing_algs;
};

// The discovery document's address: the issuer without trailing "/" followed
// by "/.well-known/openid-configuration".
std::string DiscoveryUrl(std::string_view issuer);

// Fetches and reads the issuer's discovery document. Its "issuer" must equal
// the given issuer exactly, unless issuer_from_config is set (for multi-tenant
// providers whose document names a pattern): then the given issuer is taken as
// the provider's. The authorization, token and key-set endpoints must be
// named.
Result<ProviderMetadata> Discover(const Context& ctx, const httpclient::Client& http,
                                  std::string_view issuer, bool issuer_from_config = false);

}  // namespace steerd::oidc
