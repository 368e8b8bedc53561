#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/store.h"
#include "core/context.h"
#include "core/error.h"

namespace steerd::broker {

// Where the upstream providers live. Production uses the defaults; tests
// point them at fake providers on loopback.
struct ProviderEndpoints {
  // The Microsoft identity platform: the multi-tenant issuer is this base
  // followed by "/common/v2.0", and a directory's tokens name the base, the
  // directory id and "/v2.0".
  std::string microsoft_login_base = "https://login.microsoftonline.com";
  std::string google_issuer = "https://accounts.google.com";
  // A PEM file of authorities to trust for the providers instead of the
  // system's; empty: the system's.
  std::string ca_file;

  std::string MicrosoftIssuer() const { return microsoft_login_base + "/common/v2.0"; }
};

// What the endpoints need of one upstream provider.
class ProviderClient {
 public:
  virtual ~ProviderClient() = default;
  // Where to send the browser, with the broker's correlation value, PKCE
  // challenge and nonce.
  virtual std::string AuthCodeURL(const std::string& state, const std::string& challenge,
                                  const std::string& nonce) const = 0;
  // Redeems the provider's code and returns the verified identity.
  virtual Result<Identity> Exchange(const Context& ctx, const std::string& code,
                                    const std::string& verifier,
                                    const std::string& nonce) const = 0;
};

struct ProviderSettings {
  std::string provider;  // "microsoft" or "google"
  std::string issuer;    // the URL discovery starts from
  std::string client_id;
  std::string client_secret;
  std::string callback_url;
  std::vector<std::string> scopes;  // empty: openid, profile, email
  // For "microsoft": the base its tokens' issuers must start with.
  std::string microsoft_login_base;
  std::string ca_file;
};

// Discovers the provider and builds its client.
Result<std::shared_ptr<ProviderClient>> NewOIDCProviderClient(const Context& ctx,
                                                              ProviderSettings settings);

// Whether a Microsoft ID token's issuer is the base, the token's own
// directory id ("tid") and "/v2.0": a token of one directory cannot pass for
// another's.
bool ValidMicrosoftIssuer(std::string_view login_base, std::string_view issuer,
                          std::string_view tid);

// The identity of a verified ID token's claims (a JSON object text), with the
// provider's rules for when the e-mail counts as verified.
Result<Identity> IdentityFromClaims(std::string_view provider, std::string_view subject,
                                    std::string_view claims_json);

}  // namespace steerd::broker
