#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/client.h"
#include "jose/jwk.h"

namespace steerd::oidc {

// A provider's published key set, fetched on first use and kept. A key id the
// cached set does not know makes it fetch the set once more, so a provider's
// key rotation is picked up at the first token signed with the new key.
// Safe to share between threads; concurrent fetches wait for one another.
class RemoteKeySet {
 public:
  RemoteKeySet(httpclient::Client http, std::string jwks_uri);

  // The keys that may have signed a token with this key id (every key when
  // the id is empty). Fetches the set when nothing is cached or no cached key
  // matches; fails when the fetch fails or when even the fresh set has no
  // match.
  Result<std::vector<jose::Jwk>> KeysFor(const Context& ctx, std::string_view kid);

  // How many times the set was fetched (successfully or not).
  int Fetches() const;

 private:
  std::vector<jose::Jwk> Matching(std::string_view kid) const;

  httpclient::Client http_;
  std::string jwks_uri_;
  mutable std::mutex mu_;
  bool have_keys_ = false;
  std::vector<jose::Jwk> keys_;
  int fetches_ = 0;
};

}  // namespace steerd::oidc
