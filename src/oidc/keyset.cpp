/*
 * Serves signing keys from a cached set and fetches the set again when the wanted id is not in it.
 * The mutex guards the keys, the flag and the counter, but is not held during a fetch.
 */
#include "oidc/keyset.h"

#include <fmt/core.h>

#include "core/quote.h"
#include "oidc/fetch.h"

namespace steerd::oidc {

RemoteKeySet::RemoteKeySet(httpclient::Client http, std::string jwks_uri)
    : http_(std::move(http)), jwks_uri_(std::move(jwks_uri)) {}

// The caller must hold mu_. The keys are copied out, so they stay valid when another thread
// replaces the set.
std::vector<jose::Jwk> RemoteKeySet::Matching(std::string_view kid) const {
  std::vector<jose::Jwk> out;
  for (const auto& k : keys_) {
    if (kid.empty() || k.kid == kid) out.push_back(k);
  }
  return out;
}

Result<std::vector<jose::Jwk>> RemoteKeySet::KeysFor(const Context& ctx, std::string_view kid) {
  {
    std::lock_guard lock(mu_);
    if (have_keys_) {
      if (auto found = Matching(kid); !found.empty()) return found;
    }
    // Counted before the request, so failed fetches are included.
    ++fetches_;
  }
  // Fetched without the lock, so that a slow provider holds up only the
  // requests that need its keys now.
  auto body = FetchJson(ctx, http_, jwks_uri_);
  if (!body) return Wrap(body.error(), "fetch key set");
  auto keys = jose::ParseJwkSet(*body);
  if (!keys) return Wrap(keys.error(), "fetch key set");
  std::lock_guard lock(mu_);
  // Replaces the whole set, so withdrawn keys drop out; a failed fetch has returned earlier and
  // leaves the old keys in place. With concurrent fetches the last to finish wins.
  keys_ = std::move(*keys);
  have_keys_ = true;
  auto found = Matching(kid);
  if (found.empty()) {
    if (kid.empty()) return Fail("the provider's key set has no RSA signing key");
    return Fail(fmt::format("no key in the provider's key set has id {}", Quote(kid)));
  }
  return found;
}

int RemoteKeySet::Fetches() const {
  std::lock_guard lock(mu_);
  return fetches_;
}

}  // namespace steerd::oidc
