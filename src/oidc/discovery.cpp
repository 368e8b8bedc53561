/*
 * Fetches a provider's discovery document, copies out the endpoints the sign-in needs and settles
 * which issuer later token checks compare against.
 */
#include "oidc/discovery.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "core/quote.h"
#include "oidc/fetch.h"

namespace steerd::oidc {

// Dropping every trailing "/" keeps a double slash out of the path. Only the address is
// normalised: Discover still compares the issuer with its slashes, so a configured issuer with an
// extra "/" fails there.
std::string DiscoveryUrl(std::string_view issuer) {
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  return std::string(issuer) + "/.well-known/openid-configuration";
}

Result<ProviderMetadata> Discover(const Context& ctx, const httpclient::Client& http,
                                  std::string_view issuer, bool issuer_from_config) {
  if (issuer.empty()) return Fail("no issuer URL configured");
  auto body = FetchJson(ctx, http, DiscoveryUrl(issuer));
  if (!body) return std::unexpected(body.error());
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail("discovery document is not a JSON object");

  ProviderMetadata meta;
  struct Field {
    const char* key;
    std::string* dst;
    bool required;
  };
  // Each entry points into meta, so the loop below fills the result directly; a new endpoint needs
  // just a member and a row.
  const Field fields[] = {
      {"issuer", &meta.issuer, true},
      {"authorization_endpoint", &meta.authorization_endpoint, true},
      {"token_endpoint", &meta.token_endpoint, true},
      {"jwks_uri", &meta.jwks_uri, true},
      {"device_authorization_endpoint", &meta.device_authorization_endpoint, false},
      {"userinfo_endpoint", &meta.userinfo_endpoint, false},
  };
  for (const auto& f : fields) {
    auto it = doc.find(f.key);
    if (it != doc.end() && it->is_string()) *f.dst = it->get<std::string>();
    // A value that is not a text was not copied, so it counts as missing here, as does an empty
    // text.
    if (f.required && f.dst->empty()) {
      return Fail(fmt::format("discovery document names no {}", f.key));
    }
  }
  if (auto algs = doc.find("id_token_signing_alg_values_supported");
      algs != doc.end() && algs->is_array()) {
    for (const auto& a : *algs) {
      // Entries that are not texts are skipped. If none remain, the verifier falls back to
      // accepting RS256.
      if (a.is_string()) meta.id_token_signing_algs.push_back(a.get<std::string>());
    }
  }
  // Even in this case the document must have named some issuer, since the required fields were
  // checked above.
  if (issuer_from_config) {
    meta.issuer = std::string(issuer);
  } else if (meta.issuer != issuer) {
    return Fail(
        fmt::format("issuer did not match the issuer returned by provider, expected {} got {}",
                    Quote(issuer), Quote(meta.issuer)));
  }
  return meta;
}

}  // namespace steerd::oidc
